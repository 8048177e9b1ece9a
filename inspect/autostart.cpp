#include "inspect/autostart.h"

#include <memory>

#include "platform/platform.h"
#include "platform/registry.h"

namespace Kestrane::System {

using namespace Platform;

WString AutostartValueName(WStringView commandLine) {
  WString name(commandLine);
  if (size_t p = name.rfind(u'\\'); p != WString::npos) name.erase(0, p + 1);
  if (size_t p = name.rfind(u'/'); p != WString::npos) name.erase(0, p + 1);
  if (size_t p = name.find(u'.'); p != WString::npos) name.erase(p);
  return name;
}

bool SetAutostart(const char16_t* commandLine, const char16_t* extra, bool enable) {
  if (!commandLine) return false;
  const WString name = AutostartValueName(commandLine);
  Registry& registry = Kestrane::Platform::Platform::Current().registry();
  if (enable) {
    WString data = commandLine;
    if (extra) data += WString(u" ") + extra;
    std::unique_ptr<RegistryKey> key;
    if (registry.CreateKey(Hive::CurrentUser, kRunKey, KEY_SET_VALUE, &key)) return false;
    // The size counts the characters only, without the terminating zero.
    return key->SetValue(name, REG_SZ, reinterpret_cast<const uint8_t*>(data.data()),
                         static_cast<uint32_t>(2 * data.size())) == ERROR_SUCCESS;
  }
  std::unique_ptr<RegistryKey> key;
  if (registry.OpenKey(Hive::CurrentUser, kRunKey, KEY_SET_VALUE, &key)) return false;
  return key->DeleteValue(name) == ERROR_SUCCESS;
}

}  // namespace Kestrane::System
