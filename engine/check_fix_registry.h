// The two handlers that work on the registry: registry rules ("registry")
// and in-process COM add-ons of the browser ("clsid").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/check_fix.h"
#include "platform/registry.h"

namespace Kestrane::Assistant {

// A rule names a key ("ROOT\sub\key"), a value "name", a "type" (reg_dword,
// reg_sz, reg_binary; anything else only asks that the value exist), the
// required "value" and for reg_dword a "mask" of the bits that matter.
// A user policy that locks a setting: a DWORD value under a key of
// HKEY_CURRENT_USER, nonzero = locked (a missing key or value, another type
// or zero = not locked). The key is opened for reading, creating subkeys and
// setting values, as the policy handlers always have.
bool IsPolicyLocked(Platform::WStringView key, Platform::WStringView value);
// Deletes a set lock value: 2 when done or not locked, -2 when the deletion
// fails.
int32_t LiftPolicyLock(Platform::WStringView key, Platform::WStringView value);

class CheckFixRegistry final : public ICheckFix {
 public:
  // Refuses a check while the registry tools are disabled by policy.
  int32_t BeginCheck() override;
  int32_t CheckEntry(ConfigEntry& rule) override;
  // Lifts that policy before repairing.
  int32_t BeginFix() override;
  int32_t FixEntry(ConfigEntry& rule) override;
};

// An entry names a class id; the server's file must match the entry's
// version or digests, and the add-on must not be switched off in the
// browser's add-on settings.
class CheckFixCOM final : public ICheckFix {
 public:
  int32_t CheckEntry(ConfigEntry& entry) override;
  // Switches a switched-off add-on on again; nothing else is repaired here.
  int32_t FixEntry(ConfigEntry& entry) override;
};

// Hex digit pairs to bytes, stopping at the first pair that is not two hex
// digits; a lone trailing character is ignored.
std::vector<uint8_t> DecodeBinaryText(std::string_view text);

// The root and subkey a rule's key text names; false without a backslash.
bool SplitRuleKey(std::string_view text, Platform::Hive* hive, WString* subkey);

}  // namespace Kestrane::Assistant
