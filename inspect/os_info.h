// Which Windows, which browsers: the facts the pages, the check engine and the
// component installer ask about the machine. Nothing is cached; every call
// reads afresh.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace Kestrane::System {

using Platform::WString;
using Platform::WStringView;

// "Microsoft " + name, edition, service pack, build and bitness, in the
// program's Chinese wording. "Error" when the version cannot be read,
// "未知版本的Windows" for systems older than Windows 2000.
WString GetOsDisplayName();
// The registry product name mentions "Windows 10" (any case).
bool IsWindows10ByProductName();
// Each out-parameter may be null; written only when the version was read.
bool IsVistaOrLater(uint32_t* major, uint32_t* minor, uint32_t* build);
bool Is64BitWindows();
bool IsWow64();

// Switch the calling thread's WOW64 file-system redirection off and back on.
// The previous state is kept in one program-wide slot between the two. Both
// answer 0 when the program does not run under WOW64, nonzero when done.
int32_t DisableWow64Redirection();
int32_t RevertWow64Redirection();

WString GetIeVersion();
// iexplore.exe: the App Paths entry when its file exists, else the one under
// %ProgramFiles% when that exists, else the App Paths text as read.
WString GetIePath();
// Opens the URL in Internet Explorer as the desktop user. An HRESULT:
// 0x80070002 without a browser path, E_FAIL when the start failed.
int32_t OpenInIe(WStringView url);

WString GetChromeVersion();
WString GetFirefoxVersion();

inline constexpr int32_t kHresultFileNotFound = static_cast<int32_t>(0x80070002);
inline constexpr int32_t kHresultFail = static_cast<int32_t>(0x80004005);

}  // namespace Kestrane::System
