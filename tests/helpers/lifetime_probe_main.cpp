// A program built like the assistant, whose page host is replaced by signals:
// SIGUSR1 restarts it, SIGTERM ends it. It reports what happens to
// state/probe.log of its machine, one JSON line per event.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/assistant_app.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/message_loop.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace {

using namespace Kestrane;

// Set in main before the first Report and only read afterwards.
std::string g_log;

// Opens, appends and closes the log once per event, so lines from successive instances of the
// probe are all kept in order. An open failure or short write drops the event silently.
// Report("ended", ",\"outcome\":\"ran\"") writes {"pid":N,"event":"ended","outcome":"ran"}; extra
// must begin with a comma.
void Report(const std::string& event, const std::string& extra = "") {
  std::string line =
      "{\"pid\":" + std::to_string(getpid()) + ",\"event\":\"" + event + "\"" + extra + "}\n";
  int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

sigset_t g_signals;

// Its watcher thread turns signals into RestartSelf and ShutDown calls posted to the queue that
// created the host, so they run on that loop's thread. SIGUSR2 only stops the watcher.
class SignalHost final : public Assistant::PageHostWindow {
 public:
  SignalHost() : main_(Platform::MessageLoop::CurrentQueue()), set_(g_signals) {
    watcher_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0) {
        if (sig == SIGUSR2) return;
        if (sig == SIGUSR1) Platform::MessageLoop::Post(main_, [] { Assistant::RestartSelf(); });
        if (sig == SIGTERM) Platform::MessageLoop::Post(main_, [] { Assistant::ShutDown(); });
      }
    });
  }
  // SIGUSR2 goes straight to the watcher so its sigwait returns. The join must come before the
  // thread object is destroyed, since destroying a joinable std::thread terminates the process.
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
  // Blocked before any thread exists, so only the watcher takes them.
  sigemptyset(&g_signals);
  sigaddset(&g_signals, SIGUSR1);
  sigaddset(&g_signals, SIGTERM);
  sigaddset(&g_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
  const fs::path self = fs::canonical("/proc/self/exe");
  std::string error;
  std::shared_ptr<Platform::Machine> machine(
      Platform::Machine::Open(Platform::Machine::DefaultFolder(), &error));
  if (!machine) {
    std::fprintf(stderr, "lifetime_probe: %s\n", error.c_str());
    return 1;
  }
  g_log = machine->statePath("probe.log");
  Platform::InstallOwnLink(*machine, "lifetime_probe", self.string(), &error);
  auto platform = Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Assistant,
                                                   "lifetime_probe", &error);
  if (!platform) return 1;
  Platform::DialogsOptions dialogs;
  dialogs.scriptedOnly = true;
  dialogs.observer = [](const Platform::DialogRequest& r, int) {
    Report("dialog", ",\"text\":\"" + Platform::WideToUtf8(r.text) + "\"");
  };
  platform->SetDialogs(Platform::CreateDialogs(dialogs));
  Platform::Platform::SetCurrent(platform.get());

  // The command line is rebuilt Windows-style: the quoted module file name, then each argument
  // quoted, separated by spaces.
  Platform::WString commandLine = Platform::QuoteArgument(platform->files().ModuleFileName());
  for (int i = 1; i < argc; ++i)
    commandLine += u" " + Platform::QuoteArgument(Platform::Utf8ToWide(argv[i]));

  Report("start");
  Assistant::CAssistantApp::Outcome outcome;
  {
    Assistant::CAssistantApp app;
    Assistant::StartupHooks hooks;
    hooks.bindKeyAssist = [] { return 0; };
    hooks.createPageHost = [](const Assistant::PageHostParams&) {
      auto host = std::make_unique<SignalHost>();
      Report("running");
      return host;
    };
    app.SetHooks(hooks);
    outcome = app.InitInstance(commandLine);
  }
  // Indexed by the outcome's integer value, so the order must follow the enum: outcome 2 logs
  // "second-instance".
  const char* names[] = {"ran", "host-not-created", "second-instance", "bad-command-line"};
  Report("ended", ",\"outcome\":\"" + std::string(names[static_cast<int>(outcome)]) + "\"");
  Platform::Platform::SetCurrent(nullptr);
  return 0;
}
