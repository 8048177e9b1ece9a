#include "app/settings.h"

#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/registry.h"

namespace Kestrane::Assistant {

using namespace Platform;

WString SettingsStore::SectionPath(WStringView section) const {
  return u"Software\\" + maker_ + u"\\" + application_ + u"\\" + WString(section);
}

int32_t SettingsStore::GetInt(WStringView section, WStringView key, int32_t defaultValue) const {
  std::unique_ptr<RegistryKey> k;
  if (Kestrane::Platform::Platform::Current().registry().OpenKey(
          Hive::CurrentUser, SectionPath(section), KEY_READ, &k))
    return defaultValue;
  uint32_t type = 0, value = 0, size = sizeof value;
  if (k->QueryValue(key, &type, reinterpret_cast<uint8_t*>(&value), &size) || type != REG_DWORD ||
      size != sizeof value)
    return defaultValue;
  return static_cast<int32_t>(value);
}

WString SettingsStore::GetString(WStringView section, WStringView key,
                                 WStringView defaultValue) const {
  std::unique_ptr<RegistryKey> k;
  if (Kestrane::Platform::Platform::Current().registry().OpenKey(
          Hive::CurrentUser, SectionPath(section), KEY_READ, &k))
    return WString(defaultValue);
  WString value;
  uint32_t type = 0;
  if (RegReadString(*k, key, &value, &type) || type != REG_SZ) return WString(defaultValue);
  return value;
}

bool SettingsStore::WriteInt(WStringView section, WStringView key, int32_t value) const {
  std::unique_ptr<RegistryKey> k;
  if (Kestrane::Platform::Platform::Current().registry().CreateKey(
          Hive::CurrentUser, SectionPath(section), KEY_WRITE, &k))
    return false;
  return RegWriteDword(*k, key, static_cast<uint32_t>(value)) == ERROR_SUCCESS;
}

bool SettingsStore::WriteString(WStringView section, WStringView key, WStringView value) const {
  std::unique_ptr<RegistryKey> k;
  if (Kestrane::Platform::Platform::Current().registry().CreateKey(
          Hive::CurrentUser, SectionPath(section), KEY_WRITE, &k))
    return false;
  return RegWriteString(*k, key, value, REG_SZ) == ERROR_SUCCESS;
}

namespace {
std::mutex g_mu;
std::unique_ptr<SettingsStore> g_store;
}  // namespace

SettingsStore& Settings() {
  std::lock_guard lock(g_mu);
  if (!g_store) g_store = std::make_unique<SettingsStore>(u"Kestrane", u"tavrel_assistant");
  return *g_store;
}

void SetSettings(WString maker, WString application) {
  std::lock_guard lock(g_mu);
  g_store = std::make_unique<SettingsStore>(std::move(maker), std::move(application));
}

}  // namespace Kestrane::Assistant
