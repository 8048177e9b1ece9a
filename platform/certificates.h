// Certificates facility: the system certificate stores of the current user
// and the machine, certificate decoding, and the CSPs installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

// Errors of the certificate and CSP calls, as the platform numbers them.
enum : int32_t {
  CRYPT_E_NOT_FOUND = static_cast<int32_t>(0x80092004),
  CRYPT_E_ASN1_BADTAG = static_cast<int32_t>(0x8009310B),
  NTE_KEYSET_NOT_DEF = static_cast<int32_t>(0x80090019),
  NTE_PROV_TYPE_NO_MATCH = static_cast<int32_t>(0x8009001B),
};

// CryptAcquireContext's provider type and flag the callers use.
constexpr uint32_t PROV_RSA_FULL = 1;
constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;

enum class StoreLocation { CurrentUser, LocalMachine };

// What the platform's decoder gives of a certificate (CertCreateCertificateContext).
struct CertificateInfo {
  std::vector<uint8_t> encoded;                               // the DER bytes as given
  std::chrono::system_clock::time_point notBefore, notAfter;  // UTC
  std::string sha1Thumbprint;                                 // upper-case hex, 40 characters
  std::string subject;                                        // one line, RFC 2253 order
};

// Decodes a DER X.509 certificate; CRYPT_E_ASN1_BADTAG when the bytes are not
// exactly one certificate.
int32_t DecodeCertificate(const uint8_t* data, size_t size, CertificateInfo* out);

// FILETIME value (100-ns intervals since 1601-01-01 UTC) of a time point.
uint64_t ToFileTime(std::chrono::system_clock::time_point t);

class Certificates {
 public:
  virtual ~Certificates() = default;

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
