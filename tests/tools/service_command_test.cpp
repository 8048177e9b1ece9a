// `tavrelctl service`: services listed, added and scripted from the command
// line, seen by the programs of the emulated PC.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/emulated/backends.h"
#include "platform/services.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

// Builds the command line "tavrelctl --machine <folder> service <args...>" by putting the prefix
// in front of the caller's words. The vector is taken by value, so the caller's list is left as it
// was. It then runs the built program for real and returns its result.
RunResult Ctl(const std::string& machine, std::vector<std::string> args) {
  args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine, "service"});
  return RunProgram(args);
}

// The words of each service's line of `list`, by name.
std::map<std::string, std::vector<std::string>> Listed(const std::string& machine) {
  // A failing list is recorded as a non-fatal expectation. The parse below still runs, so a failed
  // list yields an empty map, and the callers' lookups then fail as well.
  RunResult r = Ctl(machine, {"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    // Keeps at most five words: name, state, start type, and then the two numbers that the tests
    // below match to the check point and the wait hint (after "--check-point 3 --wait-hint 250"
    // they read "3" and "250"). Any further words on the line are dropped.
    for (std::string s; w.size() < 5 && words >> s;) w.push_back(s);
    // Blank lines are skipped. When two lines start with the same word, the later one replaces the
    // earlier.
    if (!w.empty()) out[w[0]] = w;
  }
  return out;
}

// Opens the service manager with connect rights and then the named service with query-status
// rights, and returns one status read. Each failing step is only an expectation, so a missing
// service comes back as the zero-initialised struct with currentState 0. The tests treat each call
// as one query, and scripted services move one step per query.
SERVICE_STATUS_PROCESS Query(Platform::Platform& p, WStringView name) {
  std::unique_ptr<ServiceManager> manager;
  std::unique_ptr<Service> service;
  SERVICE_STATUS_PROCESS s{};
  EXPECT_EQ(p.services().OpenManager(SC_MANAGER_CONNECT, &manager), 0);
  if (manager) EXPECT_EQ(manager->OpenService(name, SERVICE_QUERY_STATUS, &service), 0);
  if (service) EXPECT_EQ(service->QueryStatus(&s), 0);
  return s;
}

TEST(ServiceCommand, ListsAddsAndScriptsServicesThatProgramsThenSee) {
  TestMachine m;
  auto listed = Listed(m.folder());
  EXPECT_EQ(listed["Dnscache"],
            (std::vector<std::string>{"Dnscache", "running", "auto", "0", "0"}));
  EXPECT_EQ(listed["W32Time"],
            (std::vector<std::string>{"W32Time", "stopped", "demand", "0", "0"}));
  // Only the start type is pinned here; the other words of this service's line are left open.
  EXPECT_EQ(listed["RemoteRegistry"][2], "disabled");

  RunResult r = Ctl(m.folder(), {"add", "BankGuard", "--display", "网银安全", "--start", "auto",
                                 "--state", "stopped"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Listed(m.folder())["BankGuard"],
            (std::vector<std::string>{"BankGuard", "stopped", "auto", "0", "0"}));
  // The display name comes back in the command's output in double quotes, exactly as given.
  EXPECT_NE(r.out.find("\"网银安全\""), std::string::npos) << r.out;
  // The lower-case name still finds "BankGuard", so lookups by programs on the emulated PC do not
  // depend on case.
  EXPECT_EQ(Query(m.platform(), u"bankguard").currentState, SERVICE_STOPPED);

  // A stop that never ends, seen the same way by every query.
  r = Ctl(m.folder(), {"set", "W32Time", "--state", "stop-pending", "--check-point", "3",
                       "--wait-hint", "250"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two queries give the same answer, so a stop-pending state with no steps scripted never moves
  // by itself.
  for (int i = 0; i < 2; ++i) {
    SERVICE_STATUS_PROCESS s = Query(m.platform(), u"W32Time");
    EXPECT_EQ(s.currentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(s.checkPoint, 3u);
    EXPECT_EQ(s.waitHint, 250u);
  }
  EXPECT_EQ(Listed(m.folder())["W32Time"],
            (std::vector<std::string>{"W32Time", "stop-pending", "demand", "3", "250"}));

  // A stop that ends in two queries, then a start that fails after two.
  r = Ctl(m.folder(), {"set", "W32Time", "--steps", "2", "--start-steps", "2", "--start-fails",
                       "--start-wait-hint", "40"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With "--steps 2" the first query is one step: the check point goes from the scripted 3 to 4.
  // The second query in the next line then finds the stop finished.
  EXPECT_EQ(Query(m.platform(), u"W32Time").checkPoint, 4u);
  EXPECT_EQ(Query(m.platform(), u"W32Time").currentState, SERVICE_STOPPED);
  {
    std::unique_ptr<ServiceManager> manager;
    std::unique_ptr<Service> service;
    ASSERT_EQ(m.platform().services().OpenManager(SC_MANAGER_ALL_ACCESS, &manager), 0);
    ASSERT_EQ(manager->OpenService(u"W32Time", SERVICE_ALL_ACCESS, &service), 0);
    // Start itself returns 0. The scripted failure appears only through queries: the first reports
    // START_PENDING with the wait hint of 40, and the second reports STOPPED with a
    // service-specific exit code.
    ASSERT_EQ(service->Start(), 0);
  }
  SERVICE_STATUS_PROCESS s = Query(m.platform(), u"W32Time");
  EXPECT_EQ(s.currentState, SERVICE_START_PENDING);
  EXPECT_EQ(s.waitHint, 40u);
  s = Query(m.platform(), u"W32Time");
  EXPECT_EQ(s.currentState, SERVICE_STOPPED);
  EXPECT_EQ(s.win32ExitCode, static_cast<uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));

  // Switched off: the start type follows.
  ASSERT_EQ(Ctl(m.folder(), {"set", "W32Time", "--start", "disabled", "--start-succeeds"}).exitCode,
            0);
  // The start type word is now "disabled" in the listing.
  EXPECT_EQ(Listed(m.folder())["W32Time"][2], "disabled");
}

TEST(ServiceCommand, AMachineWithoutRightsIsStillStagedByThePcItself) {
  // This machine profile runs programs without administrative rights. The add made from outside
  // still reaches the services that programs on it see.
  TestMachine m("win10-x64-user");
  RunResult r = Ctl(m.folder(), {"add", "BankGuard", "--state", "running"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Query(m.platform(), u"BankGuard").currentState, SERVICE_RUNNING);
}

// W32Time is left stop-pending and Dnscache is stopped by hand. After the reboot, W32Time reads
// stopped and Dnscache reads running again. The "--start-fails" script on W32Time outlives the
// reboot, so a Start followed by one query already shows the service-specific error.
TEST(ServiceCommand, TheRestartLeavesServicesAsTheStartDoesAndKeepsTheirScripts) {
  TestMachine m;
  ASSERT_EQ(
      Ctl(m.folder(), {"set", "W32Time", "--state", "stop-pending", "--start-fails"}).exitCode, 0);
  ASSERT_EQ(Ctl(m.folder(), {"set", "Dnscache", "--state", "stopped"}).exitCode, 0);
  RunResult r = RunProgram({BinDir() + "/tavrelctl", "--machine", m.folder(), "machine", "reboot"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto listed = Listed(m.folder());
  EXPECT_EQ(listed["W32Time"][1], "stopped");
  EXPECT_EQ(listed["Dnscache"][1], "running");
  std::unique_ptr<ServiceManager> manager;
  std::unique_ptr<Service> service;
  ASSERT_EQ(m.platform().services().OpenManager(SC_MANAGER_ALL_ACCESS, &manager), 0);
  ASSERT_EQ(manager->OpenService(u"W32Time", SERVICE_ALL_ACCESS, &service), 0);
  ASSERT_EQ(service->Start(), 0);
  EXPECT_EQ(Query(m.platform(), u"W32Time").win32ExitCode,
            static_cast<uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
}

TEST(ServiceCommand, MistakesAnswerOneWithAReason) {
  TestMachine m;
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // An empty expected text matches any stderr, because find("") returns 0. The last two cases
  // therefore only require some message and exit code 1.
  const Case table[] = {
      {{"add", "Dnscache"}, "already exists"},
      {{"add", "a\\b"}, "not a service name"},
      {{"set", "NoSuch", "--state", "running"}, "no such service"},
      {{"set", "W32Time", "--state", "sleeping"}, "sleeping"},
      {{"set", "W32Time", "--steps", "soon"}, "count or never"},
      {{"set", "W32Time", "--start-fails", "--start-succeeds"}, "excludes"},
      {{"add", "X", "--start", "sometimes"}, "sometimes"},
      {{"list", "extra"}, "extra"},
      {{"restart", "W32Time"}, ""},
      {{}, ""},
  };
  for (const auto& c : table) {
    std::string shown;
    // Joins the words into the trace label, so a failing case names its command line.
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = Ctl(m.folder(), c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // Nothing of it was kept.
  EXPECT_EQ(Listed(m.folder())["W32Time"],
            (std::vector<std::string>{"W32Time", "stopped", "demand", "0", "0"}));
  EXPECT_EQ(Listed(m.folder()).count("X"), 0u);
}

}  // namespace
}  // namespace Kestrane::Testing
