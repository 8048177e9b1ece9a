// Processes facility: starting programs from Windows command lines,
// shell-execute, waiting, exit codes, the desktop user's token, named mutexes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // WAIT_OBJECT_0 when the process ended, WAIT_TIMEOUT otherwise.
  virtual uint32_t Wait(uint32_t timeoutMs) = 0;
  // STILL_ACTIVE while it runs.
  virtual uint32_t ExitCode() = 0;
  virtual uint32_t ProcessId() = 0;
};

// A token of the user who owns the desktop (the shell's process token).
class UserToken {
 public:
  virtual ~UserToken() = default;
};

class MutexHandle {
 public:
  virtual ~MutexHandle() = default;  // CloseHandle
};

struct StartOptions {
  int showWindow = SW_SHOWNORMAL;  // SW_HIDE for a hidden start
  bool useShowWindow = false;      // STARTF_USESHOWWINDOW
};

// One entry of a process snapshot: its id and its executable's file name
// (no folder), as PROCESSENTRY32W's th32ProcessID and szExeFile.
struct ProcessEntry {
  uint32_t processId = 0;
  WString exeFile;
};

struct ShellExecuteRequest {
  WString file;
  WString parameters;
  WString verb;  // empty: the default verb
  int show = SW_SHOWNORMAL;
  bool wantProcess = false;  // SEE_MASK_NOCLOSEPROCESS
};

class Processes {
 public:
  virtual ~Processes() = default;

  // CreateProcessW with no application name: the program is the first
  // argument of the command line, split by the platform's rules. A program
  // that is not a runnable image answers ERROR_BAD_EXE_FORMAT.
  virtual int32_t Start(WStringView commandLine, const StartOptions& options,
                        std::unique_ptr<ProcessHandle>* out) = 0;

  // The steps of starting a program as the desktop user.
  virtual int32_t EnablePrivilege(WStringView name) = 0;
  virtual int32_t OpenShellToken(std::unique_ptr<UserToken>* out) = 0;
  virtual int32_t StartWithToken(UserToken& token, WStringView commandLine,
                                 std::unique_ptr<ProcessHandle>* out) = 0;

  // ShellExecuteExW. With wantProcess the handle is answered when a process
  // was started (a URL opened in a running browser may give none).
  virtual int32_t ShellExecute(const ShellExecuteRequest& request,
                               std::unique_ptr<ProcessHandle>* out) = 0;

  // CreateMutexW with initial ownership; *alreadyExists as GetLastError() ==
  // ERROR_ALREADY_EXISTS would tell. The handle is held until destroyed.
  virtual int32_t CreateMutex(WStringView name, std::unique_ptr<MutexHandle>* out,
                              bool* alreadyExists) = 0;
  // OpenMutexW: a handle when a mutex of that name exists (some process
  // holds it), ERROR_FILE_NOT_FOUND otherwise. Never creates one.
  virtual int32_t OpenMutex(WStringView name, std::unique_ptr<MutexHandle>* out) = 0;

  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked with Process32W: the
  // processes running now.
  virtual int32_t SnapshotProcesses(std::vector<ProcessEntry>* out) = 0;
};

// CommandLineToArgvW's splitting rules.
std::vector<WString> SplitCommandLine(WStringView commandLine);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
WString QuoteArgument(WStringView argument);

}  // namespace Kestrane::Platform
