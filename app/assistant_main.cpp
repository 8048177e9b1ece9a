// The program's entry: opens the emulated PC, then builds the application
// object and runs its start-up routine.
#include <cstdio>
#include <cstdlib>

#include "app/assistant_app.h"
#include "bridge/callc_handler.h"
#include "bridge/cbs_dialog.h"
#include "bridge/method_routes.h"
#include "bridge/routes_key.h"
#include "inspect/security_components.h"
#include "net/connectivity.h"
#include "platform/browser.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/host_process.h"
#include "platform/message_loop.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/version_record.h"

TAVREL_VERSION_RECORD("Tavrel网银助手", "Tavrel online-banking assistant");

namespace {

using namespace Kestrane;

// An interrupt or termination request closes the window of pages, which
// ends the main loop the normal way, so the end of start-up (tray program,
// clean-up) still runs.
void OnStopRequest(Platform::QueueRef main) {
  Platform::MessageLoop::Post(main, [] {
    Assistant::CAssistantApp* app = Assistant::CAssistantApp::Current();
    if (app && app->Host())
      app->Host()->DestroyWindow();
    else
      Assistant::ShutDown();
  });
}

// Chromium shows the pages: $TAVREL_BROWSER names it ("none" for no window,
// the address is then printed), else Debian's.
std::string BrowserProgram() {
  const char* chosen = std::getenv("TAVREL_BROWSER");
  if (chosen) return std::string(chosen) == "none" ? std::string() : std::string(chosen);
  return Platform::InstalledBrowserProgram();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so that only the host's watcher takes them.
  Platform::BlockStopRequests();
  const std::string self = Platform::RunningProgramPath();
  // "tavrel_assistant.exe" on the drive gives the same.
  const std::string programName = Platform::RunningProgramName();
  const std::string programFolder = self.substr(0, self.find_last_of('/'));

  std::string error;
  auto machine = std::shared_ptr<Platform::Machine>(
      Platform::Machine::Open(Platform::Machine::DefaultFolder(), &error));
  if (!machine) {
    std::fprintf(stderr, "tavrel_assistant: %s\n", error.c_str());
    return 1;
  }
  if (!machine->InstallProgramLinks(programFolder, &error) ||
      !Platform::InstallOwnLink(*machine, programName, self, &error))
    std::fprintf(stderr, "tavrel_assistant: %s\n", error.c_str());
  auto platform = Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Assistant,
                                                   programName, &error);
  if (!platform) {
    std::fprintf(stderr, "tavrel_assistant: %s\n", error.c_str());
    return 1;
  }
  Platform::Platform::SetCurrent(platform.get());

  Platform::WString commandLine = Platform::QuoteArgument(platform->files().ModuleFileName());
  for (int i = 1; i < argc; ++i)
    commandLine += u" " + Platform::QuoteArgument(Platform::Utf8ToWide(argv[i]));

  {
    Platform::StopRequestWatcher signals(
        [main = Platform::MessageLoop::CurrentQueue()] { OnStopRequest(main); });
    // The screen protection and the malware scanner, for the program's life.
    System::Security::SecurityComponentsScope components;
    Assistant::CAssistantApp app;
    Assistant::StartupHooks hooks;
    UI::PageHostEnvironment env;
    env.browser = BrowserProgram();
    env.headless = !Platform::HasDisplay();
    env.profileDir =
        machine->folder() + "/browser/profile-" + std::to_string(Platform::RunningProcessId());
    env.announce = [](const std::string& address) {
      std::fprintf(stdout, "tavrel_assistant: page at %s\n", address.c_str());
      std::fflush(stdout);
    };
    hooks.createPageHost =
        [env](
            const Assistant::PageHostParams& params) -> std::unique_ptr<Assistant::PageHostWindow> {
      Assistant::PageHostParams record = params;
      record.callHandler = reinterpret_cast<void*>(&UI::CallcHandler);
      return UI::CBSDialog::Create(record, env);
    };
    hooks.recordSupportLibrary = [&app](Platform::WStringView library) {
      Model::TN_1& key = app.KeyModels().Tn1();
      key.LoadSupportFrom(library);
      key.UnloadSupport();
    };
    hooks.startKeyWatcher = [] { UI::StartKeyWatcher(); };
    UI::ConnectEngineReports();
    app.SetHooks(std::move(hooks));
    app.InitInstance(commandLine);
  }
  // A probe or loader given up on may still be ending its cancelled transfer.
  Network::WaitForBoundedWork(std::chrono::seconds(5));
  Platform::Platform::SetCurrent(nullptr);
  return 0;
}
