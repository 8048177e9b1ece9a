#!/bin/sh
# Makes stand-ins for the seven CFCA authority certificates the program
# carries, for builds that do not have the authority's published files: the
# same subjects and issuers, CA extensions, each signed by its issuer's key.
# The keys live only in a temporary folder that is removed at the end, so
# nobody can issue anything under the stand-ins afterwards.
#
# Usage: tools/cfca_standins/make-standins.sh [OUTPUT_FOLDER]
# (default: resources/cfca). Writes the seven DER files and stand-ins.sha256,
# the list by which the build knows that it carries stand-ins.
set -eu

out=${1:-$(dirname "$0")/../../resources/cfca}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
umask 077

cat > "$work/ca.cnf" <<'CNF'
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

# file, subject, issuer file ("" for a self-signed root)
make() {
  file=$1 subject=$2 issuer=$3
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$file.key" 2>/dev/null
  if [ -z "$issuer" ]; then
    openssl req -new -x509 -utf8 -key "$work/$file.key" -subj "$subject" -days 7300 \
      -sha256 -set_serial "0x$(openssl rand -hex 8)" -extensions ca_ext \
      -config "$work/ca.cnf" -out "$work/$file.pem"
  else
    openssl req -new -utf8 -key "$work/$file.key" -subj "$subject" -config "$work/ca.cnf" \
      -out "$work/$file.csr"
    openssl x509 -req -in "$work/$file.csr" -CA "$work/$issuer.pem" -CAkey "$work/$issuer.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days 7300 -sha256 -extfile "$work/ca.cnf" \
      -extensions ca_ext -out "$work/$file.pem" 2>/dev/null
  fi
  openssl x509 -in "$work/$file.pem" -outform DER -out "$out/$file.der"
}

make cfca_root_ca "/C=CN/O=CFCA Root CA" ""
make cfca_policy_ca "/C=CN/O=CFCA Policy CA" cfca_root_ca
make cfca_operation_ca "/C=CN/O=CFCA Operation CA" cfca_policy_ca
make cfca_operation_ca1 "/C=CN/O=CFCA Operation CA1" cfca_root_ca
make cfca_operation_ca2 "/C=CN/O=CFCA Operation CA2" cfca_root_ca
make cfca_cs_ca "/C=CN/O=CFCA CS CA" ""
make cfca_cs_oca11 "/C=CN/O=China Financial Certification Authority/CN=CFCA CS OCA11" cfca_cs_ca

# Each one must verify up to its root before the keys go.
for chain in "cfca_policy_ca" "cfca_operation_ca1" "cfca_operation_ca2"; do
  openssl verify -CAfile "$work/cfca_root_ca.pem" "$work/$chain.pem" >/dev/null
done
openssl verify -CAfile "$work/cfca_root_ca.pem" -untrusted "$work/cfca_policy_ca.pem" \
  "$work/cfca_operation_ca.pem" >/dev/null
openssl verify -CAfile "$work/cfca_cs_ca.pem" "$work/cfca_cs_oca11.pem" >/dev/null

(cd "$out" && sha256sum cfca_root_ca.der cfca_policy_ca.der cfca_operation_ca.der \
  cfca_operation_ca1.der cfca_operation_ca2.der cfca_cs_oca11.der cfca_cs_ca.der) \
  > "$out/stand-ins.sha256"
chmod 644 "$out"/*.der "$out/stand-ins.sha256"
echo "stand-ins written to $out; their keys are destroyed"
