// Factories of the Win32 back ends: each facility answered by the platform's
// own calls in the running process.
#pragma once

#include <memory>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http_transport.h"
#include "platform/modules.h"
#include "platform/processes.h"
#include "platform/registry.h"

namespace Kestrane::Platform {

// advapi32's registry; a view flag in an access mask goes to the platform
// as it stands.
std::unique_ptr<Registry> CreateWin32Registry();
// GetSystemTime / SetSystemTime (with the process's system-time privilege
// enabled first, as a program that sets the clock must) and GetTickCount.
std::unique_ptr<Clock> CreateWin32Clock();
// kernel32's files: paths are the platform's own, so MapPath answers the
// full path in UTF-8.
std::unique_ptr<Files> CreateWin32Files();
std::unique_ptr<Environment> CreateWin32Environment();
std::unique_ptr<Modules> CreateWin32Modules();
// CreateProcessW, ShellExecuteExW, named mutexes and the toolhelp process list.
std::unique_ptr<Processes> CreateWin32Processes();
// WinHTTP, synchronous; the proxy is the platform's own default.
std::unique_ptr<HttpTransport> CreateWin32HttpTransport();

// Whether the process runs under Wine (ntdll exports wine_get_version).
bool RunningUnderWine();

}  // namespace Kestrane::Platform
