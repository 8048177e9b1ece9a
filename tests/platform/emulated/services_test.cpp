// Services facility of the emulated PC: records in the registry, run states
// and their scripts in the machine folder, the manager's error numbers.
#include "platform/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

// Opens the manager and then the named service, reporting each failure with EXPECT so the helper
// can still return a value; on any failure it returns null, which every caller checks with
// ASSERT_TRUE before using the handle.
std::unique_ptr<Service> OpenOrFail(Platform::Platform& p, WStringView name,
                                    uint32_t access = SERVICE_ALL_ACCESS) {
  std::unique_ptr<ServiceManager> manager;
  EXPECT_EQ(p.services().OpenManager(SC_MANAGER_ALL_ACCESS, &manager), 0);
  std::unique_ptr<Service> service;
  // Skipped when the manager did not open, so the service stays null instead of the call going
  // through a null manager.
  if (manager) EXPECT_EQ(manager->OpenService(name, access, &service), 0) << WideToUtf8(name);
  return service;
}

SERVICE_STATUS_PROCESS Query(Service& service) {
  // Zero-filled so that a refused query leaves every field at zero rather than at leftover stack
  // bytes.
  SERVICE_STATUS_PROCESS s{};
  EXPECT_EQ(service.QueryStatus(&s), 0);
  return s;
}

// The run-state store sits in the machine folder under this name. The record reads take it
// alongside the registry, so staged or changed run states are seen on top of what the registry
// holds.
std::string StateFile(const TestMachine& m) { return m.machine()->statePath("services.db"); }

// Writes a run state for the named service before any handle is opened, so the test's first Start
// or query already sees it.
void Stage(TestMachine& m, WStringView name, const ServiceRunState& run) {
  ASSERT_EQ(StageServiceRun(m.platform().registry(), StateFile(m), name, run), 0);
}

TEST(Services, AFreshMachineHasTheUsualServicesAsItsStartLeavesThem) {
  TestMachine m;
  struct Expected {
    const char16_t* name;
    uint32_t state, type, start;
  };
  // Names match without regard to case, so the upper-case spelling must reach the same running
  // record. The state column follows the start type: the auto-start services run, and the
  // demand-start and disabled ones are stopped.
  const Expected table[] = {
      {u"Dnscache", SERVICE_RUNNING, SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START},
      {u"DNSCACHE", SERVICE_RUNNING, SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START},
      {u"Spooler", SERVICE_RUNNING, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
       SERVICE_AUTO_START},
      {u"wuauserv", SERVICE_STOPPED, SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START},
      {u"W32Time", SERVICE_STOPPED, SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START},
      {u"RemoteRegistry", SERVICE_STOPPED, SERVICE_WIN32_SHARE_PROCESS, SERVICE_DISABLED},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(WideToUtf8(e.name));
    auto service = OpenOrFail(m.platform(), e.name);
    ASSERT_TRUE(service);
    SERVICE_STATUS_PROCESS s = Query(*service);
    EXPECT_EQ(s.currentState, e.state);
    EXPECT_EQ(s.serviceType, e.type);
    EXPECT_EQ(s.checkPoint, 0u);
    // A process id and accepted controls are present exactly when the service is running, and are
    // zero for a stopped one.
    EXPECT_EQ(s.processId != 0, e.state == SERVICE_RUNNING);
    EXPECT_EQ(s.controlsAccepted != 0, e.state == SERVICE_RUNNING);
    ServiceRecord r;
    // The start type is not part of the status record, so it is read from the service record
    // instead.
    ASSERT_EQ(ReadServiceRecord(m.platform().registry(), StateFile(m), e.name, &r), 0);
    EXPECT_EQ(r.start, e.start);
    EXPECT_FALSE(r.displayName.empty());
    EXPECT_FALSE(r.imagePath.empty());
  }
  // Looking did not make the store: nothing changed.
  EXPECT_FALSE(std::filesystem::exists(StateFile(m)));
}

TEST(Services, OpeningAnswersThePlatformsErrors) {
  struct Case {
    const char* name;
    const char* profile;
    uint32_t managerAccess;
    std::u16string service;
    uint32_t serviceAccess;
    int32_t managerError, serviceError;
  };
  // Each row gives the manager's error and, when the manager opens, the service's error. The -1 is
  // never compared, because a refused manager ends its row. The 257-character name is longer than
  // the manager accepts, and the backslash would reach a subkey, so both are invalid names rather
  // than missing services.
  const Case table[] = {
      {"all access", "win10-x64", SC_MANAGER_ALL_ACCESS, u"W32Time", SERVICE_ALL_ACCESS, 0, 0},
      {"a name nobody registered", "win10-x64", SC_MANAGER_ALL_ACCESS, u"NoSuchService",
       SERVICE_ALL_ACCESS, 0, ERROR_SERVICE_DOES_NOT_EXIST},
      {"an empty name", "win10-x64", SC_MANAGER_ALL_ACCESS, u"", SERVICE_ALL_ACCESS, 0,
       ERROR_INVALID_NAME},
      {"a name reaching into a service's key", "win10-x64", SC_MANAGER_ALL_ACCESS,
       u"Dnscache\\Parameters", SERVICE_ALL_ACCESS, 0, ERROR_INVALID_NAME},
      {"a name beyond the manager's limit", "win10-x64", SC_MANAGER_ALL_ACCESS,
       std::u16string(257, u'a'), SERVICE_ALL_ACCESS, 0, ERROR_INVALID_NAME},
      {"a key without Type and Start", "win10-x64", SC_MANAGER_ALL_ACCESS, u"NotAService",
       SERVICE_ALL_ACCESS, 0, ERROR_SERVICE_DOES_NOT_EXIST},
      {"a user asking the manager for all access", "win10-x64-user", SC_MANAGER_ALL_ACCESS,
       u"W32Time", SERVICE_ALL_ACCESS, ERROR_ACCESS_DENIED, -1},
      {"a user asking a service for all access", "win10-x64-user", SC_MANAGER_CONNECT, u"W32Time",
       SERVICE_ALL_ACCESS, 0, ERROR_ACCESS_DENIED},
      {"a user asking to start", "win10-x64-user", SC_MANAGER_CONNECT, u"W32Time", SERVICE_START, 0,
       ERROR_ACCESS_DENIED},
      {"a user asking for the status", "win10-x64-user", SC_MANAGER_CONNECT, u"W32Time",
       SERVICE_QUERY_STATUS, 0, 0},
      {"a user asking for a missing service", "win10-x64-user", SC_MANAGER_CONNECT, u"NoSuch",
       SERVICE_ALL_ACCESS, 0, ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // A fresh machine per row, so the key made below and the profile's rights do not carry over
    // between rows.
    TestMachine m(c.profile);
    {
      std::unique_ptr<RegistryKey> key;
      // Makes a key holding only a DisplayName, with neither Type nor Start, which the manager
      // must not count as a service. Under the user profile the create is refused, so there the
      // key is absent.
      ASSERT_EQ(m.platform().registry().CreateKey(
                    Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\NotAService",
                    KEY_ALL_ACCESS, &key),
                c.profile == std::string("win10-x64") ? 0 : ERROR_ACCESS_DENIED);
      if (key) ASSERT_EQ(RegWriteString(*key, u"DisplayName", u"Parameters only"), 0);
    }
    std::unique_ptr<ServiceManager> manager;
    ASSERT_EQ(m.platform().services().OpenManager(c.managerAccess, &manager), c.managerError);
    // A failed open must leave the out-pointer empty, and a successful one must fill it.
    EXPECT_EQ(manager == nullptr, c.managerError != 0);
    // With no manager there is nothing to open the service through.
    if (!manager) continue;
    std::unique_ptr<Service> service;
    EXPECT_EQ(manager->OpenService(c.service, c.serviceAccess, &service), c.serviceError);
    EXPECT_EQ(service == nullptr, c.serviceError != 0);
  }
}

TEST(Services, AHandleDoesOnlyWhatItWasOpenedFor) {
  TestMachine m;
  // Rights are fixed at open: a query-only handle cannot start, and a start-only handle cannot
  // query.
  auto queryOnly = OpenOrFail(m.platform(), u"W32Time", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(queryOnly);
  EXPECT_EQ(queryOnly->Start(), ERROR_ACCESS_DENIED);
  auto startOnly = OpenOrFail(m.platform(), u"W32Time", SERVICE_START);
  ASSERT_TRUE(startOnly);
  SERVICE_STATUS_PROCESS s{};
  EXPECT_EQ(startOnly->QueryStatus(&s), ERROR_ACCESS_DENIED);
  // The refused Start changed nothing, so the service is still stopped.
  EXPECT_EQ(Query(*queryOnly).currentState, SERVICE_STOPPED);
}

TEST(Services, StartAnswersByStateStartTypeAndScript) {
  struct Case {
    const char* name;
    const char16_t* service;
    ServiceRunState run;
    bool stage;
    int32_t startError;
    uint32_t stateAfter;
  };
  // A stop that never finishes still counts as running to the manager, so Start is refused with
  // ERROR_SERVICE_ALREADY_RUNNING and the state stays SERVICE_STOP_PENDING.
  ServiceRunState stopPending;
  stopPending.state = SERVICE_STOP_PENDING;
  stopPending.steps = kServiceNever;
  // A staged start error is what Start returns, and the service stays stopped.
  ServiceRunState refusing;
  refusing.startError = ERROR_SERVICE_REQUEST_TIMEOUT;
  // Zero start steps make Start land directly in SERVICE_RUNNING, with no pending phase.
  ServiceRunState immediate;
  immediate.startSteps = 0;
  // Unstaged rows use the fresh machine's own states. A stopped demand-start service moves to
  // SERVICE_START_PENDING on Start, and a disabled one is refused before its state changes.
  const Case table[] = {
      {"a stopped service", u"W32Time", {}, false, 0, SERVICE_START_PENDING},
      {"a running service", u"Dnscache", {}, false, ERROR_SERVICE_ALREADY_RUNNING, SERVICE_RUNNING},
      {"a service still stopping", u"W32Time", stopPending, true, ERROR_SERVICE_ALREADY_RUNNING,
       SERVICE_STOP_PENDING},
      {"a disabled service", u"RemoteRegistry", {}, false, ERROR_SERVICE_DISABLED, SERVICE_STOPPED},
      {"a program that never reaches the manager", u"W32Time", refusing, true,
       ERROR_SERVICE_REQUEST_TIMEOUT, SERVICE_STOPPED},
      {"a start without steps", u"W32Time", immediate, true, 0, SERVICE_RUNNING},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    if (c.stage) Stage(m, c.service, c.run);
    auto service = OpenOrFail(m.platform(), c.service);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->Start(), c.startError);
    ServiceRecord r;
    // Reads the state back through registry and store, so each row checks what Start left behind
    // and not only its return code.
    ASSERT_EQ(ReadServiceRecord(m.platform().registry(), StateFile(m), c.service, &r), 0);
    EXPECT_EQ(r.run.state, c.stateAfter);
  }
}

TEST(Services, ScriptsAdvanceOneStepPerQuery) {
  struct Seen {
    uint32_t state, checkPoint, waitHint, exitCode;
  };
  struct Case {
    const char* name;
    ServiceRunState run;
    bool start;  // the queries follow a start
    std::vector<Seen> queries;
  };
  // One step is taken per query. With N start steps, the first N-1 queries report pending with
  // check points 1, 2 and so on. The Nth query reports the end state with check point and wait
  // hint 0. Here 3 steps give check points 1 and 2, then running.
  ServiceRunState slowStart;
  slowStart.startSteps = 3;
  slowStart.startWaitHint = 500;
  // The two steps end on the second query in SERVICE_STOPPED, with ERROR_SERVICE_SPECIFIC_ERROR
  // and a service-specific code of 1.
  ServiceRunState failingStart;
  failingStart.startSteps = 2;
  failingStart.startWaitHint = 300;
  failingStart.startFails = true;
  // kServiceNever keeps the state pending on every query, and the check point does not move: it
  // stays 0 here and 4 in the stuck stop.
  ServiceRunState stuckStart;
  stuckStart.startSteps = kServiceNever;
  stuckStart.startWaitHint = 100;
  ServiceRunState stuckStop;
  stuckStop.state = SERVICE_STOP_PENDING;
  stuckStop.checkPoint = 4;
  stuckStop.waitHint = 50;
  stuckStop.steps = kServiceNever;
  // A staged check point is carried on: 5 with two steps becomes 6 on the first query, and the
  // second query ends stopped.
  ServiceRunState stopping;
  stopping.state = SERVICE_STOP_PENDING;
  stopping.checkPoint = 5;
  stopping.waitHint = 700;
  stopping.steps = 2;
  // One step means the first query already shows the end state, SERVICE_PAUSED.
  ServiceRunState pausing;
  pausing.state = SERVICE_PAUSE_PENDING;
  pausing.steps = 1;
  const Case table[] = {
      {"a start over a few check points",
       slowStart,
       true,
       {{SERVICE_START_PENDING, 1, 500, 0},
        {SERVICE_START_PENDING, 2, 500, 0},
        {SERVICE_RUNNING, 0, 0, 0},
        {SERVICE_RUNNING, 0, 0, 0}}},
      {"a start that fails",
       failingStart,
       true,
       {{SERVICE_START_PENDING, 1, 300, 0},
        {SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR},
        {SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR}}},
      {"a start that stays pending",
       stuckStart,
       true,
       {{SERVICE_START_PENDING, 0, 100, 0}, {SERVICE_START_PENDING, 0, 100, 0}}},
      {"a stop that never ends",
       stuckStop,
       false,
       {{SERVICE_STOP_PENDING, 4, 50, 0}, {SERVICE_STOP_PENDING, 4, 50, 0}}},
      {"a stop that ends",
       stopping,
       false,
       {{SERVICE_STOP_PENDING, 6, 700, 0}, {SERVICE_STOPPED, 0, 0, 0}}},
      {"a pause", pausing, false, {{SERVICE_PAUSED, 0, 0, 0}}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    Stage(m, u"W32Time", c.run);
    auto service = OpenOrFail(m.platform(), u"W32Time");
    ASSERT_TRUE(service);
    // Only the start rows call Start; the staged stop and pause rows advance from queries alone.
    if (c.start) ASSERT_EQ(service->Start(), 0);
    for (size_t i = 0; i < c.queries.size(); ++i) {
      SCOPED_TRACE("query " + std::to_string(i + 1));
      SERVICE_STATUS_PROCESS s = Query(*service);
      EXPECT_EQ(s.currentState, c.queries[i].state);
      EXPECT_EQ(s.checkPoint, c.queries[i].checkPoint);
      EXPECT_EQ(s.waitHint, c.queries[i].waitHint);
      EXPECT_EQ(s.win32ExitCode, c.queries[i].exitCode);
      // The service-specific code is 1 exactly when ERROR_SERVICE_SPECIFIC_ERROR is expected, and
      // 0 otherwise.
      EXPECT_EQ(s.serviceSpecificExitCode, c.queries[i].exitCode ? 1u : 0u);
    }
  }
}

TEST(Services, EveryProgramOnTheMachineSeesAndTakesTheSameSteps) {
  TestMachine m;
  ServiceRunState run;
  // Four start steps: three pending queries with check points 1 to 3, and running on the fourth.
  run.startSteps = 4;
  Stage(m, u"W32Time", run);
  std::string error;
  // A second emulated platform on the same machine folder, and so on the same store, acting as
  // another program.
  auto other = CreateEmulatedPlatform(m.machine(), ProcessKind::Native, "other", &error);
  ASSERT_TRUE(other) << error;
  auto mine = OpenOrFail(m.platform(), u"W32Time");
  // The lower-case name reaches the same service.
  auto theirs = OpenOrFail(*other, u"w32time");
  ASSERT_TRUE(mine && theirs);
  ASSERT_EQ(mine->Start(), 0);
  // The start begun through the first handle is visible to the second, whose own Start is refused
  // while the start is pending.
  EXPECT_EQ(theirs->Start(), ERROR_SERVICE_ALREADY_RUNNING);
  // Queries from either handle advance one shared count, so the check points climb 1, 2, 3 across
  // the two handles, and the fourth query sees running whichever handle makes it.
  EXPECT_EQ(Query(*theirs).checkPoint, 1u);
  EXPECT_EQ(Query(*mine).checkPoint, 2u);
  EXPECT_EQ(Query(*theirs).checkPoint, 3u);
  EXPECT_EQ(Query(*mine).currentState, SERVICE_RUNNING);
  EXPECT_EQ(Query(*theirs).currentState, SERVICE_RUNNING);
}

TEST(Services, AFolderWithoutTheStoreWorksAndGainsItOnTheFirstChange) {
  TestMachine m;
  // Opening and querying work while the store is absent; W32Time reports the stopped state of a
  // demand-start service.
  ASSERT_FALSE(std::filesystem::exists(StateFile(m)));
  auto service = OpenOrFail(m.platform(), u"W32Time");
  ASSERT_TRUE(service);
  EXPECT_EQ(Query(*service).currentState, SERVICE_STOPPED);
  ASSERT_EQ(service->Start(), 0);
  // The first Start is the first change, and it creates the store file.
  EXPECT_TRUE(std::filesystem::exists(StateFile(m)));
  EXPECT_EQ(Query(*service).currentState, SERVICE_RUNNING);
  // The store taken away: the machine's start decides again.
  service.reset();
  // The store file and its -wal and -shm companions are removed, with the error_code overload so
  // that a missing file sets ec instead of throwing. With them gone, the new platform's query
  // falls back to the registry, and the demand-start service is stopped again.
  std::string error;
  auto fresh = CreateEmulatedPlatform(m.machine(), ProcessKind::Native, "other", &error);
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(StateFile(m) + suffix, ec);
  auto again = OpenOrFail(*fresh, u"W32Time");
  ASSERT_TRUE(again);
  EXPECT_EQ(Query(*again).currentState, SERVICE_STOPPED);
}

TEST(Services, RecordsWrittenToTheRegistryAreServices) {
  TestMachine m;
  // A record written through the registry helpers is a service with no further step. Being
  // auto-start with no stored run state, it reports running, and the lower-case lookup finds it.
  ServiceRecord record;
  record.name = u"BankGuard";
  record.displayName = u"网银安全服务";
  record.imagePath = u"C:\\Program Files\\Bank\\guard.exe";
  record.start = SERVICE_AUTO_START;
  ASSERT_EQ(WriteServiceRecord(m.platform().registry(), record), 0);
  auto service = OpenOrFail(m.platform(), u"bankguard");
  ASSERT_TRUE(service);
  EXPECT_EQ(Query(*service).currentState, SERVICE_RUNNING);
  std::vector<ServiceRecord> all;
  ASSERT_EQ(ListServiceRecords(m.platform().registry(), StateFile(m), &all), 0);
  // The listing must carry the non-ASCII display name and the path unchanged.
  auto it = std::find_if(all.begin(), all.end(), [](auto& r) { return r.name == u"BankGuard"; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->displayName, u"网银安全服务");
  EXPECT_EQ(it->imagePath, u"C:\\Program Files\\Bank\\guard.exe");
  // Deleted: the manager no longer knows it, and an open handle cannot start it.
  auto w32time = OpenOrFail(m.platform(), u"W32Time");
  ASSERT_EQ(m.platform().registry().DeleteKey(Hive::LocalMachine,
                                              u"SYSTEM\\CurrentControlSet\\Services\\W32Time"),
            0);
  std::unique_ptr<ServiceManager> manager;
  ASSERT_EQ(m.platform().services().OpenManager(SC_MANAGER_ALL_ACCESS, &manager), 0);
  std::unique_ptr<Service> none;
  // Once the key is gone, new opens fail as for a name never registered, while the older handle's
  // Start answers ERROR_SERVICE_MARKED_FOR_DELETE.
  EXPECT_EQ(manager->OpenService(u"W32Time", SERVICE_ALL_ACCESS, &none),
            ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(w32time->Start(), ERROR_SERVICE_MARKED_FOR_DELETE);
}

}  // namespace
}  // namespace Kestrane::Testing
