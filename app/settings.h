// The settings store: named integer and string values of one section of the
// program's per-user profile, HKCU\Software\<maker>\<application>\<section>.
// An integer and a string are distinct kinds: a value stored with the other
// kind reads as the caller's default. Booleans are integers, true -1.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace Kestrane::Assistant {

using Platform::WString;
using Platform::WStringView;

inline constexpr char16_t kSettingsSection[] = u"Settings";

class SettingsStore {
 public:
  // SetRegistryKey and the application name (the program file name without
  // extension).
  SettingsStore(WString maker, WString application)
      : maker_(std::move(maker)), application_(std::move(application)) {}

  int32_t GetInt(WStringView section, WStringView key, int32_t defaultValue) const;
  WString GetString(WStringView section, WStringView key, WStringView defaultValue) const;
  // Answer whether the value was written; the key is created on first write.
  bool WriteInt(WStringView section, WStringView key, int32_t value) const;
  bool WriteString(WStringView section, WStringView key, WStringView value) const;

  // The section's key path below HKCU.
  WString SectionPath(WStringView section) const;

 private:
  WString maker_;
  WString application_;
};

// The store of the running program, set up by the application object.
SettingsStore& Settings();
void SetSettings(WString maker, WString application);

}  // namespace Kestrane::Assistant
