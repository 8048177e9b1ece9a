// X.509 decoding for the certificate facility, through OpenSSL.
#include "platform/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "platform/openssl_holders.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

bool ToTimePoint(const ASN1_TIME* t, std::chrono::system_clock::time_point* out) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  int64_t secs = ::timegm(&tm);
  // The clock counts nanoseconds and ends in 2262; certificates run to 9999
  // ("no expiry"). A time beyond its range reads as its first or last second
  // rather than overflowing.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  constexpr int64_t kLast =
      std::chrono::duration_cast<seconds>(system_clock::duration::max()).count();
  constexpr int64_t kFirst =
      std::chrono::duration_cast<seconds>(system_clock::duration::min()).count();
  *out = system_clock::time_point(seconds(std::clamp(secs, kFirst, kLast)));
  return true;
}

// The certificate of DER bytes; null when they are not exactly one, or its
// validity times do not read. Every call of this file decides alike, so no
// text is ever given for bytes the decoder refuses.
Ssl::X509Ptr ParseOne(const uint8_t* data, size_t size, CertificateInfo* times = nullptr) {
  if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX)) return nullptr;
  const unsigned char* p = data;
  Ssl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert || p != data + size) return nullptr;
  CertificateInfo scratch;
  if (!times) times = &scratch;
  if (!ToTimePoint(X509_get0_notBefore(cert.get()), &times->notBefore) ||
      !ToTimePoint(X509_get0_notAfter(cert.get()), &times->notAfter))
    return nullptr;
  return cert;
}

// An attribute's value as UTF-16, whatever string type encodes it; a value
// that does not decode reads as empty, as it would not display either.
WString EntryValue(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0 || !utf8) return WString();
  WString value = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(utf8), n));
  OPENSSL_free(utf8);
  return value;
}

bool EntryHasOid(const X509_NAME_ENTRY* entry, std::string_view oid) {
  char text[128];
  int n = OBJ_obj2txt(text, sizeof text, X509_NAME_ENTRY_get_object(entry), 1);
  return n > 0 && static_cast<size_t>(n) < sizeof text && std::string_view(text, n) == oid;
}

WString FirstAttribute(const X509_NAME* name, std::string_view oid) {
  for (int i = 0, count = X509_NAME_entry_count(name); i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (EntryHasOid(entry, oid)) return EntryValue(entry);
  }
  return WString();
}

bool NeedsQuotes(WStringView v) {
  if (v.empty()) return false;
  if (v.front() == u' ' || v.back() == u' ') return true;
  return v.find_first_of(u",+=\"\n<>#;") != WStringView::npos;
}

WString SimpleText(const X509_NAME* name) {
  WString text;
  int previousSet = -1;
  for (int i = 0, count = X509_NAME_entry_count(name); i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) text += set == previousSet ? u" + " : u", ";
    previousSet = set;
    WString value = EntryValue(entry);
    if (!NeedsQuotes(value)) {
      text += value;
      continue;
    }
    text += u'"';
    for (char16_t c : value) {
      if (c == u'"') text += u'"';
      text += c;
    }
    text += u'"';
  }
  return text;
}

}  // namespace

WString SubjectSimpleText(const uint8_t* data, size_t size) {
  Ssl::X509Ptr cert = ParseOne(data, size);
  return cert ? SimpleText(X509_get_subject_name(cert.get())) : WString();
}

WString SubjectAttribute(const uint8_t* data, size_t size, std::string_view oid) {
  Ssl::X509Ptr cert = ParseOne(data, size);
  return cert ? FirstAttribute(X509_get_subject_name(cert.get()), oid) : WString();
}

WString SubjectDisplayName(const uint8_t* data, size_t size) {
  Ssl::X509Ptr cert = ParseOne(data, size);
  if (!cert) return WString();
  const X509_NAME* name = X509_get_subject_name(cert.get());
  for (std::string_view oid : {kOidCommonName, std::string_view("2.5.4.11"), kOidOrganization}) {
    WString value = FirstAttribute(name, oid);
    if (!value.empty()) return value;
  }
  return SimpleText(name);
}

int32_t DecodeCertificate(const uint8_t* data, size_t size, CertificateInfo* out) {
  // Trailing bytes mean the value is not one certificate.
  CertificateInfo info;
  Ssl::X509Ptr cert = ParseOne(data, size, &info);
  if (!cert) return CRYPT_E_ASN1_BADTAG;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (X509_digest(cert.get(), EVP_sha1(), digest, &digestLen) != 1) return CRYPT_E_ASN1_BADTAG;
  info.sha1Thumbprint = HexEncode(std::span<const uint8_t>(digest, digestLen), HexCase::Upper);
  Ssl::BioPtr bio(BIO_new(BIO_s_mem()));
  // RFC 2253 escaping, but characters beyond ASCII stay UTF-8 text, as a
  // person reads them, rather than \XX escapes of their bytes.
  if (bio && X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0,
                                XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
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
