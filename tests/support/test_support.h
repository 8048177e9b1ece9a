// Fixtures shared by the test programs: temporary folders and fresh machine
// folders with the platform of a program running on them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/emulated_platform.h"

namespace Kestrane::Testing {

// A temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder of the built programs (tavrel_assistant, tavrelctl, tavrel_standin
// and the helper programs of the tests).
std::string BinDir();

// A fresh machine folder and the platform of a program on it. Dialogs answer
// without showing anything (OK / No) unless a test sets its own.
class TestMachine {
 public:
  explicit TestMachine(const std::string& profile = "win10-x64",
                       Platform::ProcessKind kind = Platform::ProcessKind::Assistant,
                       const std::string& programName = "tavrel_assistant");
  explicit TestMachine(const Platform::MachineProfile& profile,
                       Platform::ProcessKind kind = Platform::ProcessKind::Assistant,
                       const std::string& programName = "tavrel_assistant");
  ~TestMachine();

  Platform::EmulatedPlatform& platform() { return *platform_; }
  const std::string& folder() const { return folder_; }
  std::shared_ptr<Platform::Machine> machine() const { return machine_; }
  // Host path of a Windows path on this machine.
  std::string HostPath(Platform::WStringView windowsPath);
  // Links the built programs into the drive.
  void InstallPrograms();
  // Makes this machine's platform the process's current one until destroyed.
  void MakeCurrent();
  // Writes the machine's policy for unsigned check-item documents. A
  // TestMachine starts with "off": its tests load documents of their own.
  void SetSignaturePolicy(const std::string& policy);

 private:
  void Init(const Platform::MachineProfile& profile, Platform::ProcessKind kind,
            const std::string& programName);
  TempDir dir_;
  std::string folder_;
  std::shared_ptr<Platform::Machine> machine_;
  std::unique_ptr<Platform::EmulatedPlatform> platform_;
  bool current_ = false;
};

// The machine's policy for unsigned check-item documents ("off", "warn",
// "require"), written as an administrator does: in the assistant's own
// registry view. A fresh machine requires signed documents; tests that load
// unsigned ones on purpose turn that off. Throws when it cannot be written.
void SetConfigSignaturePolicy(const std::string& machineFolder, const std::string& policy);

// The exit code the test run gives the sanitizers (ASAN_OPTIONS / UBSAN_OPTIONS
// exitcode=86): none of our programs ends with it, so a report can never pass
// for a program's own error exit.
constexpr int kSanitizerExitCode = 86;

// The first line of a sanitizer report in a program's output, "" when there
// is none.
std::string SanitizerReport(const std::string& output);
// Fails the running test when `output` of the child `who` holds a sanitizer
// report or its exit code is the sanitizers'; answers whether it did.
bool FailOnSanitizerReport(const std::string& who, int exitCode, const std::string& output);

// Runs a program to its end, with `input` on its standard input. A child that
// printed a sanitizer report fails the calling test, whatever its exit code.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::vector<std::string>& extraEnv = {});

// Installers, packages and libraries of the emulated PC are shell scripts
// that change the PC through this build's tavrelctl. The script:
//   #!/bin/sh
//   set -e                      (the first failing line ends it, failing)
//   TAVRELCTL='<bin>/tavrelctl' (absolute, for the machine of $TAVREL_MACHINE)
//   REGVIEW=/reg:32 or /reg:64  (the registry view of the program running it:
//                               32-bit under a 32-bit parent on a 64-bit PC)
//   <lines>
// It gets its arguments as usual: "/i" or "/x" then the properties from
// msiexec, "DllRegisterServer" / "DllUnregisterServer" / "DllInstall 1|0
// CMDLINE" from regsvr32 (a library exports what its text names), and the
// Windows environment as variables. msiexec reads "# msi NAME=VALUE" lines
// (ProductCode, ProductName, ProductVersion, Manufacturer, Template) and
// registers the product itself. Example, a package that registers a COM
// server and drops a file:
//   WriteInstallerScript(machine.HostPath(u"C:\\Users\\Public\\setup.msi"), {
//       "# msi ProductCode={8A6E2F1C-3B4D-4E5F-9A0B-1C2D3E4F5A6B}",
//       "case \"$1\" in",
//       "/i) \"$TAVRELCTL\" reg add 'HKLM\\SOFTWARE\\Classes\\CLSID\\{...}\\InprocServer32'"
//       " /ve /d 'C:\\X\\x.dll' /f $REGVIEW",
//       "    \"$TAVRELCTL\" file put 'C:\\X\\x.dll' --text x ;;",
//       "/x) \"$TAVRELCTL\" file delete 'C:\\X\\x.dll' ;;",
//       "esac"});
// InstallerScriptText gives the text (to serve from a test server);
// WriteInstallerScript writes it at a host path, its folders made.
std::string InstallerScriptText(const std::vector<std::string>& lines);
void WriteInstallerScript(const std::string& hostPath, const std::vector<std::string>& lines);

// Reads a whole host file ("" when missing).
std::string ReadHostFile(const std::string& path);
// Waits until pred() holds, up to `seconds`; answers pred().
bool WaitFor(const std::function<bool()>& pred, double seconds = 20);

}  // namespace Kestrane::Testing
