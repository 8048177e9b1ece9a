// The "service" handler and StartServiceAndWait on fresh emulated PCs, with
// services scripted to stall, fail or take a few check points. Wait hints
// are kept small, so each wait lasts the one-second floor.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "engine/check_fix.h"
#include "engine/check_fix_service.h"
#include "platform/emulated/backends.h"
#include "platform/services.h"
#include "platform/text.h"
#include "platform/zones.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;
using Clock = std::chrono::steady_clock;

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
// Every sleep lasts at least a second: a wait shorter than that slept not once.
constexpr double kNoSleep = 0.999;

std::string StateFile(Testing::TestMachine& m) { return m.machine()->statePath("services.db"); }

ServiceRecord Record(Testing::TestMachine& m, WStringView name) {
  ServiceRecord r;
  EXPECT_EQ(ReadServiceRecord(m.platform().registry(), StateFile(m), name, &r), 0);
  return r;
}

std::unique_ptr<Service> Open(WStringView name) {
  std::unique_ptr<ServiceManager> manager;
  EXPECT_EQ(Platform::Platform::Current().services().OpenManager(SC_MANAGER_ALL_ACCESS, &manager),
            0);
  std::unique_ptr<Service> service;
  if (manager) EXPECT_EQ(manager->OpenService(name, SERVICE_ALL_ACCESS, &service), 0);
  return service;
}

struct Case {
  const char* name;
  const char* service;
  std::optional<ServiceRunState> script;
  int32_t check;                  // CheckEntry before the repair
  int32_t wait;                   // StartServiceAndWait
  uint32_t stateAfter;            // after it
  double minSeconds, maxSeconds;  // how long it waited
};

ServiceRunState Script(void (*edit)(ServiceRunState&)) {
  ServiceRunState run;
  edit(run);
  return run;
}

const Case kCases[] = {
    {"running: nothing to do", "Dnscache", std::nullopt, 2, 1, SERVICE_RUNNING, 0, kNoSleep},
    {"stopped: started at once", "W32Time", std::nullopt, -2, 0, SERVICE_RUNNING, 0, kNoSleep},
    {"starts after a few check points, each resetting the stall timer", "W32Time",
     Script([](ServiceRunState& r) {
       r.startSteps = 4;
       r.startWaitHint = 0;
     }),
     -2, 0, SERVICE_RUNNING, 3, 8},
    {"already start-pending: not started again", "W32Time", Script([](ServiceRunState& r) {
       r.state = SERVICE_START_PENDING;
       r.steps = kServiceNever;
       r.waitHint = 0;
       r.startError = ERROR_SERVICE_REQUEST_TIMEOUT;
     }),
     -2, 1, SERVICE_START_PENDING, 0, kNoSleep},
    {"never leaves stop-pending", "W32Time", Script([](ServiceRunState& r) {
       r.state = SERVICE_STOP_PENDING;
       r.steps = kServiceNever;
       r.waitHint = 0;
     }),
     -2, Platform::HResultFromWin32(ERROR_TIMEOUT), SERVICE_STOP_PENDING, 1, 4},
    {"a stall shorter than the wait hint is waited out", "W32Time", Script([](ServiceRunState& r) {
       r.state = SERVICE_STOP_PENDING;
       r.steps = kServiceNever;
       r.waitHint = 1500;
     }),
     -2, Platform::HResultFromWin32(ERROR_TIMEOUT), SERVICE_STOP_PENDING, 2, 5},
    {"a stop that ends, then the start", "W32Time", Script([](ServiceRunState& r) {
       r.state = SERVICE_STOP_PENDING;
       r.steps = 3;  // the check before takes one
       r.waitHint = 0;
     }),
     -2, 0, SERVICE_RUNNING, 1, 4},
    {"fails on its way up", "W32Time", Script([](ServiceRunState& r) {
       r.startSteps = 2;
       r.startWaitHint = 0;
       r.startFails = true;
     }),
     -2, kEFail, SERVICE_STOPPED, 1, 4},
    {"stays start-pending past its hint", "W32Time", Script([](ServiceRunState& r) {
       r.startSteps = kServiceNever;
       r.startWaitHint = 0;
     }),
     -2, kEFail, SERVICE_START_PENDING, 1, 4},
    {"the start is refused", "W32Time",
     Script([](ServiceRunState& r) { r.startError = ERROR_SERVICE_REQUEST_TIMEOUT; }), -2,
     Platform::HResultFromWin32(ERROR_SERVICE_REQUEST_TIMEOUT), SERVICE_STOPPED, 0, kNoSleep},
    {"disabled", "RemoteRegistry", std::nullopt, -2,
     Platform::HResultFromWin32(ERROR_SERVICE_DISABLED), SERVICE_STOPPED, 0, kNoSleep},
};

TEST(ServiceHandler, StartServiceAndWaitFollowsTheServicesProgress) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Testing::TestMachine m;
    m.MakeCurrent();
    const WString name = Utf8ToWide(c.service);
    if (c.script)
      ASSERT_EQ(StageServiceRun(m.platform().registry(), StateFile(m), name, *c.script), 0);
    ConfigEntry entry;
    entry.text = c.service;
    CheckFixService handler;
    EXPECT_EQ(handler.CheckEntry(entry), c.check);
    auto service = Open(name);
    ASSERT_TRUE(service);
    const auto begin = Clock::now();
    EXPECT_EQ(StartServiceAndWait(*service), c.wait);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    EXPECT_EQ(Record(m, name).run.state, c.stateAfter);
  }
}

TEST(ServiceHandler, TheRepairAnswersByWhatTheWaitFound) {
  for (const auto& c : kCases) {
    if (c.maxSeconds > 5) continue;  // the same waits as above
    SCOPED_TRACE(c.name);
    Testing::TestMachine m;
    m.MakeCurrent();
    const WString name = Utf8ToWide(c.service);
    if (c.script)
      ASSERT_EQ(StageServiceRun(m.platform().registry(), StateFile(m), name, *c.script), 0);
    ConfigGroup group;
    group.type = "service";
    group.entries.push_back(ConfigEntry{0, c.service, {}});
    EXPECT_EQ(CheckGroup(group, true), c.check);
    const int32_t fixed = c.wait >= 0 ? 2 : -2;
    EXPECT_EQ(RepairGroup(group), fixed);
    EXPECT_EQ(group.entries[0].lastResult, fixed);
    // A started service now checks in order.
    if (Record(m, name).run.state == SERVICE_RUNNING) EXPECT_EQ(CheckGroup(group, true), 2);
  }
}

TEST(ServiceHandler, MissingServicesAndUsersWithoutRightsFail) {
  struct Row {
    const char* name;
    const char* profile;
    const char* service;
  };
  const Row rows[] = {
      {"a service nobody registered", "win10-x64", "NoSuchService"},
      {"an empty name", "win10-x64", ""},
      {"a running service, for a user without rights", "win10-x64-user", "Dnscache"},
      {"a stopped service, for a user without rights", "win10-x64-user", "W32Time"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Testing::TestMachine m(r.profile);
    m.MakeCurrent();
    ConfigEntry entry;
    entry.text = r.service;
    ICheckFix* handler = FindHandler("service");
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->CheckEntry(entry), -2);
    EXPECT_EQ(handler->FixEntry(entry), -2);
    if (std::string(r.service) == "W32Time")
      EXPECT_EQ(Record(m, u"W32Time").run.state, SERVICE_STOPPED) << "started without rights";
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
