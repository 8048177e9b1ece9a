// What the program relies on of the platform's clock, held by every back end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/types.h"
#include "platform_under_test.h"

namespace Kestrane::Platform {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class ClockConformance : public ::testing::Test {
 protected:
  Clock& clock() { return platform_->clock(); }
  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
};

TEST_F(ClockConformance, NowIsTheWallClock) {
  // The C++ library's clock and the platform's may differ by their grain.
  auto before = SysClock::now();
  auto seen = clock().Now();
  auto after = SysClock::now();
  EXPECT_GE(seen, before - 20ms);
  EXPECT_LE(seen, after + 20ms);
}

TEST_F(ClockConformance, TickCountCountsMilliseconds) {
  uint32_t first = clock().TickCount();
  std::this_thread::sleep_for(200ms);
  uint32_t passed = clock().TickCount() - first;  // wraps as the platform's does
  EXPECT_GE(passed, 180u);
  EXPECT_LT(passed, 5000u);
}

TEST_F(ClockConformance, SettingTheTimeItAlreadyIsSucceeds) {
  ASSERT_EQ(clock().SetNow(SysClock::now()), ERROR_SUCCESS);
  EXPECT_LE(std::chrono::abs(clock().Now() - SysClock::now()), 1s);
}

TEST_F(ClockConformance, SetTimeIsSeenAndCanBeSetBack) {
  const auto target = SysClock::now() + 3h;
  int32_t rc = clock().SetNow(target);
  if (platform_->IsWine()) {
    // Wine never moves its host's clock: a change of more than half a second
    // is refused as if the privilege were missing.
    EXPECT_EQ(rc, ERROR_PRIVILEGE_NOT_HELD) << "Wine now sets the time: this mark can go";
    return;
  }
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_LE(std::chrono::abs(clock().Now() - target), 2s);
  ASSERT_EQ(clock().SetNow(SysClock::now()), ERROR_SUCCESS);
  EXPECT_LE(std::chrono::abs(clock().Now() - SysClock::now()), 2s);
}

}  // namespace
}  // namespace Kestrane::Platform
