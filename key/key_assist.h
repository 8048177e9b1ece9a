// The key-assist library bound at run time: its nine exports in one
// process-wide table, set all together or not at all.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace Kestrane::Model {

// A FILETIME as the library stores it: low, then high 32-bit word.
struct KeyFileTime {
  uint32_t low = 0;
  uint32_t high = 0;
};

struct KeyAssistFunctions {
  int32_t (*Initialize)() = nullptr;
  int32_t (*Finalize)() = nullptr;
  int32_t (*CheckKeyExists)() = nullptr;
  int32_t (*CheckKeyLock)() = nullptr;
  int32_t (*CheckKeyCertValid)(KeyFileTime* notBefore, KeyFileTime* notAfter,
                               int32_t* count) = nullptr;
  int32_t (*CheckKeyCertReg)() = nullptr;
  int32_t (*CheckSoftwareEnv)() = nullptr;
  int32_t (*GetKeySerialNumber)(char* buffer, uint32_t* length) = nullptr;
  int32_t (*ChangeUserPin)(const char* oldPin, uint32_t oldLength, const char* newPin,
                           uint32_t newLength) = nullptr;

  bool bound() const { return Initialize != nullptr; }
};

// Loads "keyassist2k.dll" by its bare name and binds the nine exports: 0 when
// all were found, 1 otherwise (then the table is cleared; a library that does
// not load leaves it as it was). The library is never freed.
int32_t BindKeyAssist();

// A copy of the table as the last binding left it.
KeyAssistFunctions BoundKeyAssist();

// The library keeps one token object without a lock, and the page's report
// (user-interface thread) and PIN change (the bridge's worker) may overlap:
// every piece of library work holds this.
std::recursive_mutex& KeyAssistLock();

// A FILETIME (UTC) as the PC's local time, "%d/%02d/%02d %02d:%02d:%02d".
Platform::WString FormatLocalFileTime(KeyFileTime time);

}  // namespace Kestrane::Model
