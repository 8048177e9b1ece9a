// Starting programs, and the tray program's command line.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace Kestrane::Assistant {

using Platform::WString;
using Platform::WStringView;

// Command lines are copied into a buffer of this many characters.
inline constexpr size_t kCommandLineBuffer = 520;

// Starts a command line; waits for it when asked. Answers its exit code (259,
// still running, counts as 0; 0 when not waiting and it still runs), or -1
// when it could not be started. `asDesktopUser` starts it with the desktop
// shell's token, on systems newer than major version 5 only. `started` (may
// be null) tells a start that failed from a program that ended with -1.
int32_t RunCommand(WStringView commandLine, bool hidden, bool wait, bool asDesktopUser,
                   bool* started = nullptr);

// Shell-executes a file with parameters. Answers the exit code when waiting,
// otherwise -1. `started` as for RunCommand.
int32_t RunShell(WStringView file, WStringView parameters, bool hidden, bool wait,
                 bool* started = nullptr);

// The tray program's command line for the program at `programPath`:
// "<folder>\OSTSysTray.exe" <name> 103 102 128 <last>.
WString TrayCommandLine(WStringView programPath, int last);

// Reads a command number as _wtoi does: leading blanks, an optional sign and
// the leading decimal digits; 0 when there are none.
int32_t ParseCommandNumber(WStringView text);

}  // namespace Kestrane::Assistant
