// What the exports of both key-assist libraries do, on the library's one
// CP11Wrapper. Each answers the export's code.
#pragma once

#include <cstdint>

#include "keyassist/common/key_device.h"
#include "keyassist/common/p11_wrapper.h"

namespace Kestrane::Platform {
class Platform;
class Modules;
}  // namespace Kestrane::Platform

namespace Kestrane::KeyAssist {

// A FILETIME as the exports store it: low, then high 32-bit word.
struct FileTime {
  uint32_t low;
  uint32_t high;
};

// The emulated PC named by $TAVREL_MACHINE, opened by the library itself on
// first use and made the library's current platform; null when it cannot be
// opened (asked again at the next use).
Platform::Platform* LibraryPlatform();
Platform::Modules* LibraryModules();

// Reads the Vexa2000's configuration file, sets the texts from the module
// table and loads the module: 0 or -1.
int32_t InitializeFromConfig(CP11Wrapper& wrapper);
// Sets the Vexa3000's fixed configuration and loads its module unless it is
// loaded: true when it is.
bool EnsureFixedModule(CP11Wrapper& wrapper);

int32_t CheckSoftwareEnv(CP11Wrapper& wrapper);
int32_t CheckKeyExists(CP11Wrapper& wrapper, KeyModel model);
int32_t CheckKeyLock(CP11Wrapper& wrapper);
int32_t CheckKeyCertValid(CP11Wrapper& wrapper, FileTime* notBefore, FileTime* notAfter,
                          uint32_t* count);
int32_t CheckKeyCertReg(CP11Wrapper& wrapper);
int32_t GetKeySerialNumber(CP11Wrapper& wrapper, char* buffer, uint32_t* length);
int32_t ChangeUserPin(CP11Wrapper& wrapper, const char* oldPin, uint32_t oldLength,
                      const char* newPin, uint32_t newLength);

}  // namespace Kestrane::KeyAssist
