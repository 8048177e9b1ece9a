// Which token software belongs to a key: module file, CSP, the registration
// tool's mutex prefix and, for the Vexa2000, the answer its drive gives.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Kestrane::KeyAssist {

struct ModuleRow {
  std::string_view moduleFile;
  std::string_view cspName;
  std::string_view mutexPrefix;
  std::array<uint8_t, 2> answer;
};

// The Vexa2000's variants, one per issuing bank, in search order.
extern const std::array<ModuleRow, 10> kVexa2000Modules;
// The row whose module file equals `moduleName` exactly (case matters), or null.
const ModuleRow* FindModuleRow(std::string_view moduleName);

// The Vexa3000's one configuration.
inline constexpr std::string_view kVexa3000Module = "OSTBBANK_TN_ETOKEY.dll";
inline constexpr std::string_view kVexa3000Csp = "OSTBBANK_TN_ETOKEY-V2 CSP v1.0";
inline constexpr std::string_view kVexa3000MutexPrefix = "C66E2A1E-02A3-4392-A636-FEE97CD8CFF4";

// The Vexa2000's configuration file in the current folder, its section and key.
inline constexpr std::string_view kConfigFile = "BankP11Cfg.ini";
inline constexpr std::string_view kConfigSection = "Assist";
inline constexpr std::string_view kConfigKey = "P11Name";
// The buffer the module name is read into.
constexpr size_t kModuleNameCapacity = 260;

// Suffix of the registration tool's single-instance mutex.
inline constexpr std::string_view kRegistrationMutexSuffix = "_certreg_single_instance";

}  // namespace Kestrane::KeyAssist
