// Certificates facility: the system certificate stores of the current user
// and the machine, certificate decoding, and the CSPs installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

// Errors of the certificate and CSP calls, as the platform numbers them.
enum : int32_t {
  CRYPT_E_NOT_FOUND = static_cast<int32_t>(0x80092004),
  CRYPT_E_ASN1_BADTAG = static_cast<int32_t>(0x8009310B),
  NTE_KEYSET_NOT_DEF = static_cast<int32_t>(0x80090019),
  NTE_PROV_TYPE_NO_MATCH = static_cast<int32_t>(0x8009001B),
  // The user said No to the confirmation before an add to the user's "ROOT":
  // ERROR_CANCELLED (1223) as the HRESULT GetLastError then gives.
  ERROR_CANCELLED = 1223,
  HRESULT_ERROR_CANCELLED = static_cast<int32_t>(0x800704C7),
};

// Subject attribute types by OID.
inline constexpr std::string_view kOidCommonName = "2.5.4.3";
inline constexpr std::string_view kOidOrganization = "2.5.4.10";

// CryptAcquireContext's provider type and flag the callers use.
constexpr uint32_t PROV_RSA_FULL = 1;
constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;

enum class StoreLocation { CurrentUser, LocalMachine };

// What the platform's decoder gives of a certificate (CertCreateCertificateContext).
struct CertificateInfo {
  std::vector<uint8_t> encoded;  // the DER bytes as given
  // UTC; a time beyond the clock's range (after 2262, such as 9999's "no
  // expiry") reads as the clock's last second.
  std::chrono::system_clock::time_point notBefore, notAfter;
  std::string sha1Thumbprint;  // upper-case hex, 40 characters
  std::string subject;         // one line, RFC 2253 order, UTF-8 (not escaped beyond RFC 2253)
};

// Decodes a DER X.509 certificate; CRYPT_E_ASN1_BADTAG when the bytes are not
// exactly one certificate.
int32_t DecodeCertificate(const uint8_t* data, size_t size, CertificateInfo* out);

// CertNameToStrW(CERT_SIMPLE_NAME_STR) of the subject, the text
// CERT_FIND_SUBJECT_STR_W searches: the attribute values in their encoded
// order, ", " between RDNs and " + " inside one, a value in double quotes
// (inner quotes doubled) when it holds a separator or blanks at its ends.
// Empty when the bytes are not a certificate.
WString SubjectSimpleText(const uint8_t* data, size_t size);
// CertGetNameStringW(CERT_NAME_ATTR_TYPE, oid): the value of the subject's
// first attribute of that OID (dotted text), empty when there is none.
WString SubjectAttribute(const uint8_t* data, size_t size, std::string_view oid);
// The name the platform shows for a certificate (CERT_NAME_SIMPLE_DISPLAY_TYPE):
// the common name, else the organizational unit, else the organization,
// else the whole simple text.
WString SubjectDisplayName(const uint8_t* data, size_t size);

// FILETIME value (100-ns intervals since 1601-01-01 UTC) of a time point.
uint64_t ToFileTime(std::chrono::system_clock::time_point t);

// A system store as a program opens it for its user (CertOpenSystemStoreW):
// the user's own store, and for "ROOT" and "CA" the machine's too, since the
// platform's logical stores of the user take in the machine's. Its content
// is read when it is opened, as a store handle's is.
class SystemStore {
 public:
  virtual ~SystemStore() = default;
  // CertFindCertificateInStore(CERT_FIND_SUBJECT_STR_W): the first
  // certificate at or after `*position` whose SubjectSimpleText contains
  // `text`, ignoring case. Its bytes go to `out` and `*position` moves past
  // it, so the next call goes on after this hit; start from 0.
  // CRYPT_E_NOT_FOUND when no further certificate matches.
  virtual int32_t FindBySubject(WStringView text, size_t* position, std::vector<uint8_t>* out) = 0;
  // CertAddEncodedCertificateToStore(CERT_STORE_ADD_REPLACE_EXISTING) into
  // the user's own store. An add to "ROOT" first asks the user, naming the
  // certificate's subject and thumbprint; No answers HRESULT_ERROR_CANCELLED
  // and adds nothing.
  virtual int32_t Add(const uint8_t* data, size_t size) = 0;
};

class Certificates {
 public:
  virtual ~Certificates() = default;

  // A store as a running program sees it (above). Only this path asks before
  // adding a root: the calls below work on one location's own store, as
  // an administrator's tool does, so staging stores never prompts.
  virtual int32_t OpenSystemStore(WStringView store, std::unique_ptr<SystemStore>* out) = 0;

  // CertOpenStore on a system store ("MY", "CA", "ROOT") and
  // CertEnumCertificatesInStore: the encoded bytes of each certificate, in
  // the store's order. A store that was never written is empty.
  virtual int32_t EnumCertificates(StoreLocation location, WStringView store,
                                   std::vector<std::vector<uint8_t>>* out) = 0;
  // CertAddEncodedCertificateToStore, replacing a certificate with the same
  // thumbprint. Bytes that do not decode answer CRYPT_E_ASN1_BADTAG.
  virtual int32_t AddCertificate(StoreLocation location, WStringView store, const uint8_t* data,
                                 size_t size) = 0;
  // CertDeleteCertificateFromStore by SHA-1 thumbprint (hex, any case);
  // CRYPT_E_NOT_FOUND when the store has no such certificate.
  virtual int32_t DeleteCertificate(StoreLocation location, WStringView store,
                                    const std::string& sha1Thumbprint) = 0;

  // CryptAcquireContextA with no container, then CryptReleaseContext: 0 when
  // the provider of that name and type is installed.
  virtual int32_t AcquireContext(std::string_view provider, uint32_t provType, uint32_t flags) = 0;
};

}  // namespace Kestrane::Platform
