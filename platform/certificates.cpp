// X.509 decoding for the certificate facility, through OpenSSL.
#include "platform/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "platform/openssl_holders.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

bool ToTimePoint(const ASN1_TIME* t, std::chrono::system_clock::time_point* out) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  time_t secs = ::timegm(&tm);
  *out = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  return true;
}

}  // namespace

int32_t DecodeCertificate(const uint8_t* data, size_t size, CertificateInfo* out) {
  if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX)) return CRYPT_E_ASN1_BADTAG;
  const unsigned char* p = data;
  Ssl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  // Trailing bytes mean the value is not one certificate.
  if (!cert || p != data + size) return CRYPT_E_ASN1_BADTAG;
  CertificateInfo info;
  if (!ToTimePoint(X509_get0_notBefore(cert.get()), &info.notBefore) ||
      !ToTimePoint(X509_get0_notAfter(cert.get()), &info.notAfter))
    return CRYPT_E_ASN1_BADTAG;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (X509_digest(cert.get(), EVP_sha1(), digest, &digestLen) != 1) return CRYPT_E_ASN1_BADTAG;
  info.sha1Thumbprint = HexEncode(std::span<const uint8_t>(digest, digestLen), HexCase::Upper);
  Ssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio &&
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) >= 0) {
    char* text = nullptr;
    long n = BIO_get_mem_data(bio.get(), &text);
    if (text && n > 0) info.subject.assign(text, static_cast<size_t>(n));
  }
  info.encoded.assign(data, data + size);
  *out = std::move(info);
  return ERROR_SUCCESS;
}

uint64_t ToFileTime(std::chrono::system_clock::time_point t) {
  // 1601-01-01 to 1970-01-01 in 100-ns intervals.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  int64_t ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          t.time_since_epoch())
          .count();
  int64_t v = ticks + kEpochDelta;
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

}  // namespace Kestrane::Platform
