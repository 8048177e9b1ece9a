// The single running instance and the restart, with real processes of a
// program built like the assistant.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "support/test_support.h"

// The process environment, copied into each probe's own environment block.
extern char** environ;

namespace Kestrane::Assistant {
namespace {

using namespace Platform;
using nlohmann::json;

// Unlike the assistant test's reader, this stops at a line without a newline, since live probe
// processes may be writing it.
std::vector<json> Lines(const std::string& path) {
  std::vector<json> out;
  std::string text = Testing::ReadHostFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    auto j = json::parse(text.substr(pos, end - pos), nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
    pos = end + 1;
  }
  return out;
}

class LifetimeTest : public ::testing::Test {
 protected:
  // Stores closechose 1 for lifetime_probe so that ending an instance starts the tray program.
  void SetUp() override {
    // Restarted instances outlive their parents; they become ours to reap.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    machine_.InstallPrograms();
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(machine_.platform().registry().CreateKey(
                  Hive::CurrentUser, u"Software\\Kestrane\\lifetime_probe\\Settings",
                  KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegWriteDword(*key, u"closechose", 1), ERROR_SUCCESS);
  }

  // Kills every probe pid ever logged and every logged tray program, reaps all dead children
  // without blocking (the subreaper makes orphans ours), then fails the test on any sanitizer
  // report in probe.err.
  void TearDown() override {
    for (pid_t pid : Pids()) ::kill(pid, SIGKILL);
    for (const auto& s : Lines(machine_.folder() + "/state/standins.log"))
      ::kill(s["pid"].get<int>(), SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    Testing::FailOnSanitizerReport("lifetime_probe", 0, Testing::ReadHostFile(ErrorsFile()));
  }

  // The instances' standard error, restarted ones included (they inherit it),
  // kept for the sanitizers' reports.
  std::string ErrorsFile() const { return machine_.folder() + "/probe.err"; }

  // Spawns lifetime_probe pointed at this machine's folder, with the linger setting at 60000 ms so
  // the tray program it starts stays alive through the checks.
  pid_t Start() {
    std::vector<std::string> env = {"TAVREL_MACHINE=" + machine_.folder(),
                                    "TAVREL_STANDIN_LINGER_MS=60000"};
    // The test's own TAVREL_ variables are dropped so they cannot override the two set above.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TAVREL_", 7) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = Testing::BinDir() + "/lifetime_probe";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opens descriptor 2 in append mode, so every instance, restarted ones included, adds to the
    // same file.
    posix_spawn_file_actions_addopen(&fa, 2, ErrorsFile().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  std::vector<json> Events() { return Lines(machine_.folder() + "/state/probe.log"); }
  // Rereads the whole log on each call, so it sees events written since the last one.
  bool Has(int pid, const std::string& event) {
    for (const auto& e : Events())
      if (e["pid"] == pid && e["event"] == event) return true;
    return false;
  }
  std::vector<pid_t> Pids() {
    std::vector<pid_t> out;
    for (const auto& e : Events()) out.push_back(e["pid"].get<int>());
    return out;
  }
  // The instance that runs now, other than `except`.
  pid_t Running(pid_t except) {
    for (const auto& e : Events())
      if (e["event"] == "running" && e["pid"] != except && !Has(e["pid"], "ended"))
        return e["pid"].get<int>();
    return 0;
  }
  // The outcome logged with the pid's "ended" event, or "" while it has not ended.
  std::string Outcome(int pid) {
    for (const auto& e : Events())
      if (e["pid"] == pid && e["event"] == "ended") return e["outcome"];
    return "";
  }

  Testing::TestMachine machine_;
};

TEST_F(LifetimeTest, SecondInstanceEndsSilentlyAndRestartHandsTheMutexOn) {
  pid_t first = Start();
  ASSERT_TRUE(Testing::WaitFor([&] { return Has(first, "running"); }));

  pid_t second = Start();
  int status = 0;
  // The second instance ends by itself, so a blocking wait is enough.
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_EQ(Outcome(second), "second-instance");
  EXPECT_FALSE(Has(second, "running"));
  EXPECT_FALSE(Has(second, "dialog"));

  // Ending the first instance starts the lingering tray program while the
  // mutex is still held; the program must not keep it.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_EQ(Outcome(first), "ran");
  std::vector<json> standins;
  ASSERT_TRUE(Testing::WaitFor(
      [&] { return !(standins = Lines(machine_.folder() + "/state/standins.log")).empty(); }));
  // The tray program's pid, read from its log line.
  const int tray = standins[0]["pid"].get<int>();
  EXPECT_EQ(standins[0]["program"], "ostsystray");
  EXPECT_EQ(standins[0]["args"], json({"lifetime_probe.exe", "103", "102", "128", "1"}));

  // The third instance must reach running while the tray program is still alive, showing the
  // program does not keep the mutex.
  pid_t third = Start();
  ASSERT_TRUE(Testing::WaitFor([&] { return Has(third, "running") || Has(third, "ended"); }));
  EXPECT_TRUE(Has(third, "running")) << "outcome: " << Outcome(third);
  EXPECT_EQ(::kill(tray, 0), 0) << "the tray program still runs";

  // The restart: the same binary from the drive, on the same machine.
  ASSERT_EQ(::kill(third, SIGUSR1), 0);
  ASSERT_EQ(::waitpid(third, &status, 0), third);
  EXPECT_EQ(Outcome(third), "ran");
  pid_t restarted = 0;
  // The restarted instance is the one running pid other than the third.
  ASSERT_TRUE(Testing::WaitFor([&] { return (restarted = Running(third)) != 0; }));
  EXPECT_NE(restarted, first);
  ASSERT_EQ(::kill(restarted, SIGTERM), 0);
  ASSERT_TRUE(Testing::WaitFor([&] { return Has(restarted, "ended"); }));
  EXPECT_EQ(Outcome(restarted), "ran");
}

}  // namespace
}  // namespace Kestrane::Assistant
