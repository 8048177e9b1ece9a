#include "app/process_helpers.h"

#include <memory>

#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

using namespace Platform;

int32_t RunCommand(WStringView commandLine, bool hidden, bool wait, bool asDesktopUser,
                   bool* started) {
  if (started) *started = false;
  if (commandLine.size() >= kCommandLineBuffer) return -1;
  auto& platform = Kestrane::Platform::Platform::Current();
  StartOptions options;
  if (hidden) {
    options.useShowWindow = true;
    options.showWindow = SW_HIDE;
  }
  if (platform.systemInfo().Version().major <= 5) asDesktopUser = false;

  std::unique_ptr<ProcessHandle> process;
  Processes& processes = platform.processes();
  if (!asDesktopUser) {
    if (processes.Start(commandLine, options, &process)) return -1;
  } else {
    // No fallback to the plain start: a command meant for the desktop user
    // must not run with the program's raised rights.
    std::unique_ptr<UserToken> token;
    if (processes.EnablePrivilege(u"SeIncreaseQuotaPrivilege")) return -1;
    if (processes.OpenShellToken(&token)) return -1;
    if (processes.StartWithToken(*token, commandLine, &process)) return -1;
  }
  if (started) *started = true;
  if (wait) process->Wait(INFINITE);
  uint32_t code = process->ExitCode();
  if (code == STILL_ACTIVE) code = 0;
  return static_cast<int32_t>(code);
}

int32_t RunShell(WStringView file, WStringView parameters, bool hidden, bool wait, bool* started) {
  if (started) *started = false;
  ShellExecuteRequest request;
  request.file = WString(file);
  request.parameters = WString(parameters);
  request.show = hidden ? SW_HIDE : SW_SHOW;
  request.wantProcess = wait;
  std::unique_ptr<ProcessHandle> process;
  if (Kestrane::Platform::Platform::Current().processes().ShellExecute(request, &process))
    return -1;
  if (started) *started = true;
  if (!wait || !process) return -1;
  process->Wait(INFINITE);
  return static_cast<int32_t>(process->ExitCode());
}

WString TrayCommandLine(WStringView programPath, int last) {
  WString line(programPath);
  size_t slash = line.rfind(u'\\');
  line.insert(slash == WString::npos ? 0 : slash + 1, u"OSTSysTray.exe\" ");
  line.insert(0, u"\"");
  line += last ? u" 103 102 128 1" : u" 103 102 128 0";
  return line;
}

int32_t ParseCommandNumber(WStringView text) { return Platform::ReadDecimalInt32(text); }

}  // namespace Kestrane::Assistant
