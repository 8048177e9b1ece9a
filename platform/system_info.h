// SystemInfo facility: version record, architecture and rights of the machine
// the program runs on.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace Kestrane::Platform {

struct OsVersion {
  uint32_t major = 10, minor = 0, build = 19045;
  uint32_t servicePackMajor = 0, servicePackMinor = 0;
  uint16_t suiteMask = 0x100;  // VER_SUITE_SINGLEUSERTS
  uint8_t productType = 1;     // VER_NT_WORKSTATION
  WString csdVersion;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual OsVersion Version() = 0;
  virtual bool Is64BitOs() = 0;
  // True for a 32-bit program on a 64-bit system.
  virtual bool IsWow64Process() = 0;
  virtual bool IsAdministrator() = 0;
};

}  // namespace Kestrane::Platform
