// Starting with Windows: a value under the current user's Run key.
#pragma once

#include "platform/types.h"

namespace Kestrane::System {

inline constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value name for a command line: its base name, cut at the last "\",
// then the last "/", then from the first "." on.
Platform::WString AutostartValueName(Platform::WStringView commandLine);

// Registers the command line (plus a blank and `extra` when given) to start
// at log-on, or removes that registration. Answers whether the registry
// operation succeeded.
bool SetAutostart(const char16_t* commandLine, const char16_t* extra, bool enable);

}  // namespace Kestrane::System
