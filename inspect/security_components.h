// Bindings to the optional security components installed beside the
// program: the keyboard-hook scanner, the screen-capture protection and the
// malware scanner. A missing library or export is never an error: the calls
// answer fixed codes and the program runs on.
//
// Each library is looked for in its common-files folder first, then by its
// bare name through the search path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Kestrane::System::Security {

using Platform::WString;

// The program's copy of one entry of the hook scanner's list.
struct HookInfo {
  WString path;
  WString cert;
  int32_t type = 0;
  int32_t verify = 0;
};

inline constexpr int32_t kComponentDone = 1;
inline constexpr int32_t kHookScannerNotInstalled = 0;
// The malware scanner is there but no caller token could be made (this
// system's OpenSSL has no single DES): it is not called.
inline constexpr int32_t kCallerTokenUnavailable = -1;
inline constexpr int32_t kComponentMissing = -2;
inline constexpr int32_t kHookScannerOn64BitWindows = -3;

// Loads the hook scanner for this call only, installs it, reads its list
// into `list` (appended in order), uninstalls it and frees it: 1 when done
// (an empty list too), 0 when it would not install (or its list could not be
// copied for want of memory), -2 without "Install", -3 on 64-bit Windows,
// where it is never loaded.
int32_t ListKeyboardHooks(std::vector<HookInfo>& list);

// Through the program-wide screen-protection binding: -2 when "SwitchProtect"
// is missing (or the bindings were not made), else 1 once it was called.
int32_t SwitchScreenProtection(bool on);

// Through the program-wide malware-scanner binding: -2 when
// "AntiTrojan_GetProgramWorkStatus" is missing (or the bindings were not
// made), -1 when no caller token could be made, else the scanner's answer
// to the caller token, unchanged.
int32_t GetMalwareScannerStatus();

// The program-wide bindings (screen protection, malware scanner). Made by
// main once the machine is open and the platform current, freed before the
// platform goes; never static objects, whose construction would come before
// any platform. Creating again replaces them.
void CreateSecurityComponents();
void DestroySecurityComponents();

// Both for one scope.
class SecurityComponentsScope {
 public:
  SecurityComponentsScope() { CreateSecurityComponents(); }
  ~SecurityComponentsScope() { DestroySecurityComponents(); }
  SecurityComponentsScope(const SecurityComponentsScope&) = delete;
  SecurityComponentsScope& operator=(const SecurityComponentsScope&) = delete;
};

// The 16-byte caller token for a tick count: one DES-ECB block of the tick
// (little-endian), the marker and a zero byte under the fixed key, then eight
// zero bytes. False when this system's OpenSSL offers no single DES.
bool BuildCallerToken(uint32_t tickCount, std::array<uint8_t, 16>* token);

}  // namespace Kestrane::System::Security
