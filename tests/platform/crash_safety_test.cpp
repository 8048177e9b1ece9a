// Writers of the emulated PC killed with SIGKILL at random points: the
// registry database stays sound and keeps every acknowledged write, and a
// rewritten file (as a hosts repair writes it) is always one whole text, and
// a restart's delayed moves leave every file whole, old or new, and finish
// on the next restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using Clock = std::chrono::steady_clock;

// A helper program whose standard output (one acknowledged number a line)
// is read while it runs, and that is killed with SIGKILL.
class KilledChild {
 public:
  KilledChild(const std::vector<std::string>& argv, const std::string& machineFolder) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      setenv("TAVREL_MACHINE", machineFolder.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~KilledChild() {
    KillAndReap();
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // Reads what has come until `until`; false at the end of the output.
  bool ReadUntil(Clock::time_point until) {
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return false;
      }
      Take(std::string_view(buf, n));
    }
    return false;
  }

  // Reads until `count` acknowledgements have come, the output ended or
  // `until` passed.
  void ReadUntilAcks(size_t count, Clock::time_point until) {
    while (fd_ >= 0 && acks_.size() < count && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
      Take(std::string_view(buf, n));
    }
  }

  // Kills the child, then reads every acknowledgement it wrote before.
  void KillAndReap() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exitedByItself_ = WIFEXITED(status);
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    while (ReadUntil(Clock::now() + std::chrono::seconds(5))) {
    }
  }

  const std::vector<long>& acks() const { return acks_; }
  bool exitedByItself() const { return exitedByItself_; }
  int exitCode() const { return exitCode_; }

 private:
  void Take(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        // Only numbers are acknowledgements; programs may say more.
        if (!line_.empty() && line_.find_first_not_of("0123456789") == std::string::npos)
          acks_.push_back(std::stol(line_));
        line_.clear();
      } else {
        line_ += c;
      }
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string line_;
  std::vector<long> acks_;
  bool exitedByItself_ = false;
  int exitCode_ = -1;
};

std::mt19937 SeededRandom() {
  const unsigned seed = std::random_device{}();
  std::printf("random seed %u\n", seed);
  return std::mt19937(seed);
}

TEST(CrashSafety, RegistryKeepsEveryAcknowledgedWriteOfTwoKilledWriters) {
  TestMachine machine;
  std::mt19937 random = SeededRandom();
  constexpr long kPerWriter = 500;
  const std::string writer = BinDir() + "/registry_writer";
  const char* names[2] = {"a", "b"};
  long next[2] = {0, 0};
  std::set<long> acked[2];
  int kills = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (next[0] < kPerWriter || next[1] < kPerWriter) {
    ASSERT_LT(Clock::now(), deadline)
        << "writers stopped advancing at " << next[0] << " and " << next[1] << " of " << kPerWriter;
    std::vector<std::unique_ptr<KilledChild>> children(2);
    for (int w = 0; w < 2; ++w) {
      if (next[w] >= kPerWriter) continue;
      children[w] = std::make_unique<KilledChild>(
          std::vector<std::string>{writer, names[w], std::to_string(next[w]),
                                   std::to_string(kPerWriter)},
          machine.folder());
      ASSERT_TRUE(children[w]->started());
    }
    // A random moment: before the first write, between writes or inside one.
    // It is paced by the writers' own acknowledgements, not by the clock
    // alone: on an idle machine 500 writes take less than the 150 ms a fixed
    // window would wait, and nothing would be killed.
    const size_t afterAcks = std::uniform_int_distribution<size_t>(0, 20)(random);
    const auto extra = std::chrono::microseconds(std::uniform_int_distribution<>(0, 300)(random));
    KilledChild* paced = children[0] ? children[0].get() : children[1].get();
    paced->ReadUntilAcks(afterAcks, Clock::now() + std::chrono::seconds(10));
    std::this_thread::sleep_for(extra);
    for (int w = 0; w < 2; ++w) {
      if (!children[w]) continue;
      children[w]->KillAndReap();
      if (children[w]->exitedByItself()) {
        EXPECT_EQ(children[w]->exitCode(), 0) << "writer " << names[w] << " failed";
      } else {
        ++kills;
      }
      for (long i : children[w]->acks()) {
        EXPECT_EQ(i, next[w]) << "acknowledged out of order";
        acked[w].insert(i);
        next[w] = i + 1;
      }
    }
  }
  std::printf("%d writers killed\n", kills);
  EXPECT_GT(kills, 2) << "the writers were never killed while writing";

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((machine.folder() + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  std::unique_ptr<Platform::RegistryKey> key;
  ASSERT_EQ(machine.platform()
                .registry()
                .Root(Platform::Hive::LocalMachine)
                ->OpenSubKey(u"SOFTWARE\\CrashSafety",
                             Platform::KEY_READ | Platform::KEY_WOW64_64KEY, &key),
            0);
  for (int w = 0; w < 2; ++w) {
    EXPECT_EQ(acked[w].size(), static_cast<size_t>(kPerWriter));
    for (long i : acked[w]) {
      uint32_t type = 0, value = 0, size = sizeof value;
      const std::string name = std::string(names[w]) + "-" + std::to_string(i);
      ASSERT_EQ(key->QueryValue(Platform::Utf8ToWide(name), &type,
                                reinterpret_cast<uint8_t*>(&value), &size),
                0)
          << name << " was acknowledged and is gone";
      EXPECT_EQ(type, Platform::REG_DWORD);
      EXPECT_EQ(value, static_cast<uint32_t>(i));
    }
  }
}

// Kept in step with the helper program's copy.
std::string RewriterText(int which, int lines) {
  std::string text = "# hosts, version " + std::to_string(which) + "\r\n";
  for (int i = 0; i < lines; ++i)
    text += "10.0." + std::to_string(which) + "." + std::to_string(i % 250) + " host" +
            std::to_string(i) + ".example\r\n";
  return text;
}

TEST(CrashSafety, RewrittenHostsFileIsAlwaysOneWholeText) {
  TestMachine machine;
  std::mt19937 random = SeededRandom();
  constexpr int kLines = 20000;  // about 600 KB: a write takes a while
  const std::string texts[3] = {RewriterText(0, kLines), RewriterText(1, kLines),
                                RewriterText(2, kLines)};
  const Platform::WString hosts = u"C:\\Windows\\System32\\drivers\\etc\\hosts";
  const std::string hostPath = machine.HostPath(hosts);
  ASSERT_EQ(machine.platform().files().WriteFile(hosts, texts[2]), 0);
  int before = 2, kills = 0;
  for (int round = 0; round < 40; ++round) {
    KilledChild child({BinDir() + "/file_rewriter", Platform::WideToUtf8(hosts), "1000000",
                       std::to_string(kLines)},
                      machine.folder());
    ASSERT_TRUE(child.started());
    child.ReadUntil(Clock::now() +
                    std::chrono::microseconds(std::uniform_int_distribution<>(0, 200000)(random)));
    child.KillAndReap();
    kills += !child.exitedByItself();
    const std::string now = ReadHostFile(hostPath);
    ASSERT_FALSE(now.empty()) << "round " << round << ": the file is empty";
    // The last acknowledged text, or the one being written at the kill.
    const int last = child.acks().empty() ? before : static_cast<int>(child.acks().back() % 3);
    const int writing = child.acks().empty() ? 0 : static_cast<int>((child.acks().back() + 1) % 3);
    ASSERT_TRUE(now == texts[last] || now == texts[writing])
        << "round " << round << ": " << now.size() << " bytes, neither the old nor the new text";
    before = now == texts[last] ? last : writing;
  }
  EXPECT_GT(kills, 30);
  std::string read;
  EXPECT_EQ(machine.platform().files().ReadFile(hosts, &read), 0);
  EXPECT_EQ(read, texts[before]);
}

TEST(CrashSafety, KilledRestartLeavesEveryMovedFileWholeAndTheNextOneFinishes) {
  TestMachine machine;
  std::mt19937 random = SeededRandom();
  auto& files = machine.platform().files();
  constexpr int kFiles = 150;
  auto text = [](const char* what, int i) {
    return std::string(what) + " " + std::to_string(i) + "\n" + std::string(20000, 'x');
  };
  auto src = [](int i) { return u"C:\\Staging\\new" + Platform::Utf8ToWide(std::to_string(i)); };
  auto dst = [](int i) { return u"C:\\App\\file" + Platform::Utf8ToWide(std::to_string(i)); };
  ASSERT_EQ(files.CreateDirectory(u"C:\\Staging"), 0);
  ASSERT_EQ(files.CreateDirectory(u"C:\\App"), 0);
  const std::string tavrelctl = BinDir() + "/tavrelctl";
  int interrupted = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(files.WriteFile(dst(i), text("old", i)), 0);
      ASSERT_EQ(files.WriteFile(src(i), text("new", i)), 0);
      ASSERT_EQ(files.MoveFile(
                    src(i), dst(i),
                    Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_DELAY_UNTIL_REBOOT),
                0);
    }
    {
      KilledChild reboot({tavrelctl, "--machine", machine.folder(), "machine", "reboot"},
                         machine.folder());
      ASSERT_TRUE(reboot.started());
      // The moves take a few milliseconds of the restart: the kill lands
      // among them, as soon as a random one of the first half is seen done
      // (a fixed delay finds them all done on an idle machine).
      const int watched = std::uniform_int_distribution<>(0, kFiles / 2)(random);
      const std::string watchedPath = machine.HostPath(dst(watched));
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (ReadHostFile(watchedPath) != text("new", watched) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      ASSERT_LT(Clock::now(), limit)
          << "the restart did not move file " << watched << " within 20 s";
      reboot.KillAndReap();
      interrupted += !reboot.exitedByItself();
    }
    // Each file is whole, old or new, and a new text not yet in place is
    // still where it was staged.
    int moved = 0;
    for (int i = 0; i < kFiles; ++i) {
      std::string now, staged;
      ASSERT_EQ(files.ReadFile(dst(i), &now), 0) << "file " << i << " is gone";
      const bool isNew = now == text("new", i);
      ASSERT_TRUE(isNew || now == text("old", i)) << "file " << i << ": " << now.size() << " bytes";
      if (!isNew) {
        ASSERT_EQ(files.ReadFile(src(i), &staged), 0) << "file " << i << "'s new text is lost";
        EXPECT_EQ(staged, text("new", i));
      }
      moved += isNew;
    }
    std::printf("round %d: %d of %d moved at the kill\n", round, moved, kFiles);
    const RunResult done =
        RunProgram({tavrelctl, "--machine", machine.folder(), "machine", "reboot"});
    ASSERT_EQ(done.exitCode, 0) << done.err;
    for (int i = 0; i < kFiles; ++i) {
      std::string now;
      ASSERT_EQ(files.ReadFile(dst(i), &now), 0);
      EXPECT_EQ(now, text("new", i)) << "file " << i;
      EXPECT_EQ(files.ReadFile(src(i), &now), Platform::ERROR_FILE_NOT_FOUND) << "file " << i;
    }
  }
  EXPECT_GT(interrupted, 0) << "no restart was killed while moving";
}

}  // namespace
}  // namespace Kestrane::Testing
