// The CFCA authority certificates ("cfca"): the seven must be in the user's
// view of the system stores; the program carries copies of them to install.
// Groups of this kind carry no entries: the work is in BeginCheck/BeginFix.
#pragma once

#include <cstdint>
#include <span>

#include "engine/check_fix.h"
#include "platform/types.h"

namespace Kestrane::Assistant {

inline constexpr int32_t kHresultFail = static_cast<int32_t>(0x80004005);   // E_FAIL
inline constexpr int32_t kHresultAbort = static_cast<int32_t>(0x80004004);  // E_ABORT

// Which subject attribute must equal the name; AnySubject takes whatever
// the subject search finds.
enum class CertMatchMode { Organization, CommonName, AnySubject };

// 0 when the user's view of `store` holds a certificate whose subject text
// contains `name` and whose attribute of `mode` is exactly `name`; E_FAIL
// when none does or the store does not open.
int32_t FindCertByName(Platform::WStringView name, Platform::WStringView store, CertMatchMode mode);
// Adds the DER certificate to the user's `store`, replacing a copy: 0 added,
// E_ABORT when the user said No to the platform's question (ERROR_CANCELLED),
// E_FAIL otherwise.
int32_t AddCertToStore(std::span<const uint8_t> der, Platform::WStringView store);

// The seven certificates in the order they are checked.
struct CfcaCertificate {
  const char16_t* name;
  const char16_t* store;
  CertMatchMode mode;
  const char* file;  // the carried copy (resources/cfca/)
};
std::span<const CfcaCertificate> CfcaCertificates();
// The carried copy's bytes; empty when the program lacks it.
std::span<const uint8_t> CfcaCertificateBytes(const CfcaCertificate& certificate);

class CheckFixCFCA final : public ICheckFix {
 public:
  // 2 when all seven are present; -2 at the first one missing.
  int32_t BeginCheck() override;
  int32_t CheckEntry(ConfigEntry&) override { return kCheckCannot; }
  // Installs the missing ones, roots first: 2, -4 when a root is declined,
  // -2 on any other failure (the rest are then not installed).
  int32_t BeginFix() override;
  int32_t FixEntry(ConfigEntry&) override { return kCheckCannot; }
};

}  // namespace Kestrane::Assistant
