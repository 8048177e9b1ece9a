#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/emulated/backends.h"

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

TEST_F(ClockTest, SetNowAnswersWin32ErrorsWhenTheFolderCannotBeWritten) {
  auto missing = CreateEmulatedClock((dir_ / "no-such-folder" / "clock.json").string());
  EXPECT_EQ(missing->SetNow(SysClock::now()), ERROR_PATH_NOT_FOUND);

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  auto target = SysClock::now() + 5h;
  auto clock = CreateEmulatedClock(file_);
  ASSERT_EQ(clock->SetNow(target), ERROR_SUCCESS);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(clock->SetNow(SysClock::now() - 5h), ERROR_ACCESS_DENIED);
  // The time stays what was last written.
  EXPECT_GE(clock->Now(), target - 1ms);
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
