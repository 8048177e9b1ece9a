#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/emulated/backends.h"
#include "platform/emulated/emulated_platform.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-clock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = (dir_ / "clock.json").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  void WriteFile(const std::string& content) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
  }
  std::string ReadFile() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Sets `target` through `setter` and checks that `reader` answers it: the
  // host time that passed between the two is the only difference allowed
  // (plus the millisecond the stored offset is truncated to).
  void ExpectSetAndSeen(Clock& setter, Clock& reader, SysClock::time_point target) {
    auto before = SysClock::now();
    ASSERT_EQ(setter.SetNow(target), ERROR_SUCCESS);
    auto seen = reader.Now();
    auto after = SysClock::now();
    EXPECT_GE(seen, target - 1ms);
    EXPECT_LE(seen, target + (after - before) + 1ms);
  }

  void ExpectHostTime(Clock& clock) {
    auto before = SysClock::now();
    auto seen = clock.Now();
    auto after = SysClock::now();
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, after);
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(ClockTest, MissingFileIsHostTime) {
  auto clock = CreateEmulatedClock(file_);
  ExpectHostTime(*clock);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ClockTest, TimeSetByOneProgramIsSeenAtOnceByAnother) {
  auto a = CreateEmulatedClock(file_);
  auto b = CreateEmulatedClock(file_);
  ExpectHostTime(*b);  // b has read (and remembers) the missing file

  ExpectSetAndSeen(*a, *b, SysClock::now() + 24h * 400);
  ExpectSetAndSeen(*b, *a, SysClock::now() - 24h * 30);
  // Quick successive sets of offsets with the same number of digits: the
  // documents have equal sizes and may share a modification time.
  for (int i = 0; i < 20; ++i) {
    Clock& setter = i % 2 ? *a : *b;
    Clock& reader = i % 2 ? *b : *a;
    ExpectSetAndSeen(setter, reader, SysClock::now() + 1000h + std::chrono::hours(i));
  }
}

TEST_F(ClockTest, OffsetPersistsAsJsonDocumentWithNoTemporaryFilesLeft) {
  auto target = SysClock::now() + 36h;
  {
    auto clock = CreateEmulatedClock(file_);
    ASSERT_EQ(clock->SetNow(target), ERROR_SUCCESS);
  }
  auto doc = nlohmann::json::parse(ReadFile());
  ASSERT_TRUE(doc.contains("offset_ms"));
  auto offset = doc["offset_ms"].get<int64_t>();
  EXPECT_GT(offset, (36h - 1min) / 1ms);
  EXPECT_LE(offset, 36h / 1ms);

  auto reopened = CreateEmulatedClock(file_);
  auto seen = reopened->Now();
  EXPECT_GE(seen, target - 1min);
  EXPECT_LE(seen, SysClock::now() + 36h);

  for (auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "clock.json") << "left behind: " << entry.path();
  }
}

TEST_F(ClockTest, DocumentEditedInPlaceIsSeen) {
  auto clock = CreateEmulatedClock(file_);
  WriteFile(R"({"offset_ms": 5000})");
  auto before = SysClock::now();
  auto seen = clock->Now();
  EXPECT_GE(seen, before + 5s);
  EXPECT_LE(seen, SysClock::now() + 5s);

  WriteFile(R"({"offset_ms": -9000})");
  before = SysClock::now();
  seen = clock->Now();
  EXPECT_GE(seen, before - 9s);
  EXPECT_LE(seen, SysClock::now() - 9s);
}

TEST_F(ClockTest, DamagedDocumentReadsAsHostTimeAndSetNowRepairsIt) {
  const char* damaged[] = {
      "",
      "not json",
      R"({"offset_ms": 12)",
      "[5000]",
      R"({"offset": 5000})",
      R"({"offset_ms": "5000"})",
      R"({"offset_ms": 1e300})",
      R"({"offset_ms": 18446744073709551615})",
  };
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    WriteFile(content);
    auto clock = CreateEmulatedClock(file_);
    ExpectHostTime(*clock);
    EXPECT_EQ(ReadFile(), content);  // a reader leaves it alone
    ExpectSetAndSeen(*clock, *clock, SysClock::now() + 2h);
    EXPECT_NO_THROW((void)nlohmann::json::parse(ReadFile()).at("offset_ms").get<int64_t>());
  }
}

// Permissions do not bind root, and CI runs as root: there the write is made
// by a child in a user namespace of its own, which maps no user, so that root
// keeps no right over the folder beyond its owner's bits. Answers false (with
// `why`) when the child could not be set up.
bool SetNowUnprivileged(Clock& clock, SysClock::time_point t, int32_t* result, std::string* why) {
  if (::geteuid() != 0) {
    *result = clock.SetNow(t);
    return true;
  }
  int answer[2];
  if (::pipe(answer) != 0) return *why = "pipe failed", false;
  pid_t pid = ::fork();
  if (pid < 0) return *why = "fork failed", false;
  if (pid == 0) {
    ::close(answer[0]);
    // A forked child is single-threaded, as a new user namespace needs.
    int32_t e = ::unshare(CLONE_NEWUSER) == 0 ? clock.SetNow(t) : -1;
    [[maybe_unused]] ssize_t n = ::write(answer[1], &e, sizeof e);
    ::_exit(0);
  }
  ::close(answer[1]);
  int32_t e = -1;
  ssize_t n = ::read(answer[0], &e, sizeof e);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != ssize_t(sizeof e) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return *why = "the child ended with status " + std::to_string(status), false;
  if (e == -1) return *why = "no user namespace: unshare(CLONE_NEWUSER) failed", false;
  *result = e;
  return true;
}

TEST_F(ClockTest, SetNowAnswersWin32ErrorsWhenTheFolderCannotBeWritten) {
  auto missing = CreateEmulatedClock((dir_ / "no-such-folder" / "clock.json").string());
  EXPECT_EQ(missing->SetNow(SysClock::now()), ERROR_PATH_NOT_FOUND);

  auto target = SysClock::now() + 5h;
  auto clock = CreateEmulatedClock(file_);
  ASSERT_EQ(clock->SetNow(target), ERROR_SUCCESS);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  int32_t denied = -1;
  std::string why;
  if (!SetNowUnprivileged(*clock, SysClock::now() - 5h, &denied, &why)) {
    // CI must walk this path; elsewhere a machine without namespaces may skip it.
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(denied, ERROR_ACCESS_DENIED);
  // The time stays what was last written.
  EXPECT_GE(clock->Now(), target - 1ms);
}

TEST_F(ClockTest, AUserWithoutTheTimePrivilegeCannotSetIt) {
  auto target = SysClock::now() + 5h;
  auto setter = CreateEmulatedClock(file_);
  ASSERT_EQ(setter->SetNow(target), ERROR_SUCCESS);
  auto refused = CreateEmulatedClock(file_, /*maySet=*/false);
  EXPECT_EQ(refused->SetNow(SysClock::now() - 5h), ERROR_PRIVILEGE_NOT_HELD);
  // It still reads the time others set, and what they set stays.
  EXPECT_GE(refused->Now(), target - 1ms);

  // On a machine the privilege follows the user's administrator rights;
  // the system's own programs always hold it.
  MachineProfile profile;
  ASSERT_TRUE(Machine::BuiltinProfile("win10-x64", &profile));
  profile.admin = false;
  Testing::TestMachine user(profile);
  EXPECT_EQ(user.platform().clock().SetNow(target), ERROR_PRIVILEGE_NOT_HELD);
  std::string error;
  auto system = CreateEmulatedPlatform(user.machine(), ProcessKind::System, "tavrelctl", &error);
  ASSERT_TRUE(system) << error;
  ASSERT_EQ(system->clock().SetNow(target), ERROR_SUCCESS);
  EXPECT_GE(user.platform().clock().Now(), target - 1ms);
  Testing::TestMachine admin;
  EXPECT_EQ(admin.platform().clock().SetNow(target), ERROR_SUCCESS);
}

TEST_F(ClockTest, TickCountIsSteadyMillisecondsTruncatedTo32Bits) {
  auto clock = CreateEmulatedClock(file_);
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = ms();
  uint32_t tick = clock->TickCount();
  int64_t after = ms();
  // Unsigned arithmetic makes this hold across the wrap as well.
  EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)),
            static_cast<uint32_t>(after - before));
  // Setting the wall clock does not move the tick count.
  ASSERT_EQ(clock->SetNow(SysClock::now() + 1000h), ERROR_SUCCESS);
  EXPECT_LT(static_cast<uint32_t>(clock->TickCount() - tick), 1000u * 3600u);
}

}  // namespace
}  // namespace Kestrane::Platform
