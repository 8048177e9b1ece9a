// The program's entry: opens the emulated PC, then builds the application
// object and runs its start-up routine.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/assistant_app.h"
#include "app/version_record.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/processes.h"
#include "platform/text.h"

TAVREL_VERSION_RECORD("Tavrel网银助手", "Tavrel online-banking assistant");

namespace {

using namespace Kestrane;

// Until the window of pages exists the program runs without one; an
// interrupt or termination request ends it the normal way, so the end of
// start-up (tray program, clean-up) still runs.
sigset_t g_signals;

class SignalHost final : public Assistant::PageHostWindow {
 public:
  SignalHost() : main_(Platform::MessageLoop::CurrentQueue()), set_(g_signals) {
    watcher_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0) {
        if (sig == SIGUSR2) return;
        Platform::MessageLoop::Post(main_, [] { Assistant::ShutDown(); });
      }
    });
    std::fprintf(stderr, "tavrel_assistant: running (pid %d); interrupt to end\n", static_cast<int>(getpid()));
  }
  ~SignalHost() override {
    pthread_kill(watcher_.native_handle(), SIGUSR2);
    watcher_.join();
  }

 private:
  Platform::QueueRef main_;
  sigset_t set_;
  std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Blocked before any thread exists, so that only the host's watcher takes them.
  sigemptyset(&g_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&g_signals, sig);
  pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  std::string programName = self.stem().string();  // "tavrel_assistant.exe" on the drive gives the same

  std::string error;
  auto machine = std::shared_ptr<Platform::Machine>(Platform::Machine::Open(Platform::Machine::DefaultFolder(), &error));
  if (!machine) {
    std::fprintf(stderr, "tavrel_assistant: %s\n", error.c_str());
    return 1;
  }
  if (!machine->InstallProgramLinks(self.parent_path().string(), &error) ||
      !Platform::InstallOwnLink(*machine, programName, self.string(), &error))
    std::fprintf(stderr, "tavrel_assistant: %s\n", error.c_str());
  auto platform = Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Assistant, programName, &error);
  if (!platform) {
    std::fprintf(stderr, "tavrel_assistant: %s\n", error.c_str());
    return 1;
  }
  Platform::Platform::SetCurrent(platform.get());

  Platform::WString commandLine = Platform::QuoteArgument(platform->files().ModuleFileName());
  for (int i = 1; i < argc; ++i) commandLine += u" " + Platform::QuoteArgument(Platform::Utf8ToWide(argv[i]));

  {
    Assistant::CAssistantApp app;
    Assistant::StartupHooks hooks;
    hooks.createPageHost = [](const Assistant::PageHostParams&) { return std::make_unique<SignalHost>(); };
    app.SetHooks(std::move(hooks));
    app.InitInstance(commandLine);
  }
  Platform::Platform::SetCurrent(nullptr);
  return 0;
}
