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
  uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
};

// Processor architectures of SYSTEM_INFO.
enum : uint16_t {
  PROCESSOR_ARCHITECTURE_INTEL = 0,
  PROCESSOR_ARCHITECTURE_IA64 = 6,
  PROCESSOR_ARCHITECTURE_AMD64 = 9,
};

// GetSystemMetrics index: nonzero on Windows Server 2003 R2.
constexpr int SM_SERVERR2 = 89;

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual OsVersion Version() = 0;
  virtual bool Is64BitOs() = 0;
  // True for a 32-bit program on a 64-bit system.
  virtual bool IsWow64Process() = 0;
  virtual bool IsAdministrator() = 0;

  // GetNativeSystemInfo: the machine's processor architecture.
  // ERROR_PROC_NOT_FOUND on systems without the function (before XP).
  virtual int32_t NativeArchitecture(uint16_t* architecture) {
    *architecture = Is64BitOs() ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
    return ERROR_SUCCESS;
  }
  // GetSystemInfo: the architecture as the calling program sees it (x86 for
  // a 32-bit program on a 64-bit system).
  virtual uint16_t ProcessArchitecture() {
    uint16_t native = PROCESSOR_ARCHITECTURE_INTEL;
    if (IsWow64Process() || NativeArchitecture(&native) != ERROR_SUCCESS)
      return PROCESSOR_ARCHITECTURE_INTEL;
    return native;
  }
  // GetProductInfo. ERROR_PROC_NOT_FOUND on systems that do not have the
  // function (before major version 6).
  virtual int32_t ProductInfo(uint32_t major, uint32_t minor, uint32_t spMajor, uint32_t spMinor,
                              uint32_t* productType) {
    return ERROR_PROC_NOT_FOUND;
  }
  // GetSystemMetrics.
  virtual int32_t SystemMetric(int index) { return 0; }
  // GetSystemDirectoryW: the same text for 32- and 64-bit programs; file
  // access below it is what WOW64 redirects.
  virtual WString SystemDirectory() { return u"C:\\Windows\\system32"; }
};

}  // namespace Kestrane::Platform
