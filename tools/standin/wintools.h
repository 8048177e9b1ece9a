// The system programs that installers are run with, as the emulated PC has
// them. Each takes its whole command line (program name first, as
// GetCommandLineW gives it), works on the emulated PC through `pc`, writes
// what the real program would print or show, and answers its exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "platform/emulated/emulated_platform.h"
#include "platform/types.h"

namespace Kestrane::Tools {

// cmd.exe [/Q] [/D] [/S] /C|/K COMMAND: runs COMMAND (its quotes handled as
// cmd's /? describes) and answers its exit code.
int RunCmd(Platform::EmulatedPlatform& pc, Platform::WStringView commandLine, std::ostream& out,
           std::ostream& err);
// regsvr32.exe [/s] [/u] [/n] [/i[:CMDLINE]] DLL...
int RunRegsvr32(Platform::EmulatedPlatform& pc, Platform::WStringView commandLine,
                std::ostream& err);
// msiexec.exe /i|/x PACKAGE|{PRODUCTCODE} [/q...] [/l... LOG] [PROPERTY=VALUE...]
int RunMsiexec(Platform::EmulatedPlatform& pc, Platform::WStringView commandLine,
               std::ostream& err);

// Shared by the programs.
// A path made absolute against the current directory and canonical.
Platform::WString AbsolutePath(Platform::Files& files, Platform::WStringView path);
// Whether a file (not a folder) is there.
bool IsFile(Platform::Files& files, Platform::WStringView path);
// Starts a command line on the emulated PC and waits for its end; answers
// the Win32 error of the start, the exit code in *exitCode.
int32_t RunAndWait(Platform::Processes& processes, Platform::WStringView commandLine,
                   uint32_t* exitCode);
// The command line without the program name (CommandLineToArgvW's rule for
// the first argument) and the blanks after it.
Platform::WStringView ArgumentsOf(Platform::WStringView commandLine);
std::string Narrow(Platform::WStringView text);

}  // namespace Kestrane::Tools
