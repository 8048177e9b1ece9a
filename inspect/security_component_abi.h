// The calls of the three security components, as the program makes them and
// as the components (and the stand-ins built here) answer them. One header
// for both sides, so the two can never disagree on a shape.
//
// The hook scanner's list is owned by the component and read in place. The
// component was written for a 32-bit runtime whose narrow string object is
// 28 bytes (two texts at 0 and 28, the integers at 56 and 60). A 64-bit
// program cannot load a 32-bit library, so here the record is the 64-bit
// counterpart: the same fields in the same order, with this platform's
// narrow string object, and the component must be built against this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrane::System::Security {

struct HookerRecord {
  std::string path;  // UTF-8: the module that holds the hook
  std::string cert;  // UTF-8: certificate information of that module
  int32_t type;
  int32_t verify;
};
static_assert(offsetof(HookerRecord, path) == 0);
static_assert(offsetof(HookerRecord, cert) == sizeof(std::string));
static_assert(offsetof(HookerRecord, type) == 2 * sizeof(std::string));
static_assert(offsetof(HookerRecord, verify) == 2 * sizeof(std::string) + 4);

using HookerInfoList = std::vector<HookerRecord>;

// keyshield.dll
using InstallFn = int32_t (*)();  // nonzero: the hooks are watched
using GetHookerInfoListFn = const HookerInfoList* (*)();
using UnInstallFn = int32_t (*)();
// screenveil.dll
using SwitchProtectFn = int32_t (*)(int32_t on);  // on: 1 or 0
using IsProtectOnFn = int32_t (*)();
// Zorvex\MalScan.dll
using ShowTrojanScanWindowFn = int32_t (*)();
using CloseTrojanScanWindowFn = int32_t (*)();
// The token is kCallerTokenSize bytes (see security_components.h).
using GetProgramWorkStatusFn = int32_t (*)(const uint8_t* token);
using WindowsShowLanguageSetFn = int32_t (*)(int32_t language);

inline constexpr size_t kCallerTokenSize = 16;
// The fixed DES key the program and the scanner share, and the marker that
// follows the tick count in the plain block.
inline constexpr char kCallerTokenKey[] = "Kz7#tRv2";
inline constexpr char kCallerTokenMarker[] = "KAS";
static_assert(sizeof(kCallerTokenKey) == 9 && sizeof(kCallerTokenMarker) == 4);

}  // namespace Kestrane::System::Security
