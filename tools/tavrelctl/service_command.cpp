#include "tools/tavrelctl/service_command.h"

#include <CLI/CLI.hpp>
#include <array>
#include <optional>
#include <ostream>

#include "platform/emulated/backends.h"
#include "platform/services.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using namespace Platform;

struct Named {
  uint32_t value;
  const char* name;
};
constexpr std::array<Named, 7> kStates = {{{SERVICE_STOPPED, "stopped"},
                                           {SERVICE_START_PENDING, "start-pending"},
                                           {SERVICE_STOP_PENDING, "stop-pending"},
                                           {SERVICE_RUNNING, "running"},
                                           {SERVICE_CONTINUE_PENDING, "continue-pending"},
                                           {SERVICE_PAUSE_PENDING, "pause-pending"},
                                           {SERVICE_PAUSED, "paused"}}};
constexpr std::array<Named, 5> kStarts = {{{SERVICE_BOOT_START, "boot"},
                                           {SERVICE_SYSTEM_START, "system"},
                                           {SERVICE_AUTO_START, "auto"},
                                           {SERVICE_DEMAND_START, "demand"},
                                           {SERVICE_DISABLED, "disabled"}}};

template <size_t N>
std::string NameOf(const std::array<Named, N>& table, uint32_t value) {
  for (const auto& n : table)
    if (n.value == value) return n.name;
  return std::to_string(value);
}

template <size_t N>
uint32_t ValueOf(const std::array<Named, N>& table, const std::string& name) {
  for (const auto& n : table)
    if (name == n.name) return n.value;
  return 0;
}

template <size_t N>
std::vector<std::string> Names(const std::array<Named, N>& table) {
  std::vector<std::string> out;
  for (const auto& n : table) out.push_back(n.name);
  return out;
}

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

std::string StepsText(int32_t steps) {
  return steps == kServiceNever ? "never" : std::to_string(steps);
}

// "never" or a count of queries.
bool ParseSteps(const std::string& text, int32_t* steps) {
  if (text == "never") {
    *steps = kServiceNever;
    return true;
  }
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *steps = std::stoi(text);
  return true;
}

std::string Why(int32_t e) {
  switch (e) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "no such service";
    case ERROR_INVALID_NAME:
      return "not a service name (empty, a path separator, or longer than 256 characters)";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    default:
      return "failed";
  }
}

int Fail(std::ostream& err, const std::string& what, const std::string& name, int32_t e) {
  err << "tavrelctl service: cannot " << what << " " << name << ": " << Why(e) << " (error " << e
      << ")\n";
  return 1;
}

void Show(std::ostream& out, const ServiceRecord& r) {
  out << WideToUtf8(r.name) << " " << NameOf(kStates, r.run.state) << " "
      << NameOf(kStarts, r.start) << " " << r.run.checkPoint << " " << r.run.waitHint << " \""
      << WideToUtf8(r.displayName) << "\"\n";
}

}  // namespace

int RunServiceCommand(Registry& registry, const std::string& stateFile,
                      const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"the emulated PC's services", "tavrelctl service"};
  app.require_subcommand(1);
  auto* list = app.add_subcommand("list",
                                  "every service: name, state, start type, check point, "
                                  "wait hint, display name");

  std::string name, display, image, state, start, steps, startSteps;
  std::optional<uint32_t> checkPoint, waitHint, startWaitHint;
  std::optional<int32_t> startError;
  bool startFails = false, startSucceeds = false;
  auto stateCheck = CLI::IsMember(Names(kStates));
  auto startCheck = CLI::IsMember(std::vector<std::string>{"auto", "demand", "disabled"});

  auto* add = app.add_subcommand("add", "register a service");
  add->add_option("NAME", name, "the service's key name")->required();
  add->add_option("--display", display, "display name");
  add->add_option("--state", state, "its run state (default: as the machine's start leaves it)")
      ->check(stateCheck);
  add->add_option("--start", start, "start type (default: demand)")->check(startCheck);
  add->add_option("--image", image, "ImagePath");

  auto* set = app.add_subcommand("set", "change a service's record, run state or start script");
  set->add_option("NAME", name, "the service's key name")->required();
  set->add_option("--display", display, "display name");
  set->add_option("--start", start, "start type")->check(startCheck);
  set->add_option("--state", state,
                  "run state; check point and wait hint 0, a pending state stays (steps never)")
      ->check(stateCheck);
  set->add_option("--check-point", checkPoint, "check point");
  set->add_option("--wait-hint", waitHint, "wait hint in milliseconds");
  set->add_option("--steps", steps,
                  "queries until a pending state ends (each before it raises the check point), "
                  "or never");
  set->add_option("--start-steps", startSteps, "queries a start stays pending, or never");
  set->add_option("--start-wait-hint", startWaitHint, "wait hint while starting");
  auto* fails = set->add_flag("--start-fails", startFails,
                              "a start ends stopped with ERROR_SERVICE_SPECIFIC_ERROR");
  set->add_flag("--start-succeeds", startSucceeds, "a start ends running")->excludes(fails);
  set->add_option("--start-error", startError,
                  "what the start itself answers (e.g. 1053), 0 to accept starts again");

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 1;
  }

  if (list->parsed()) {
    std::vector<ServiceRecord> all;
    if (int32_t e = ListServiceRecords(registry, stateFile, &all)) {
      err << "tavrelctl service: cannot list the services (error " << e << ")\n";
      return 1;
    }
    for (const auto& r : all) Show(out, r);
    return 0;
  }

  int32_t stepsValue = 0, startStepsValue = 0;
  if (!steps.empty() && !ParseSteps(steps, &stepsValue)) {
    err << "tavrelctl service: --steps takes a count or never, not " << steps << "\n";
    return 1;
  }
  if (!startSteps.empty() && !ParseSteps(startSteps, &startStepsValue)) {
    err << "tavrelctl service: --start-steps takes a count or never, not " << startSteps << "\n";
    return 1;
  }
  const WString wide = Utf8ToWide(name);
  ServiceRecord record;
  int32_t found = ReadServiceRecord(registry, stateFile, wide, &record);

  if (add->parsed()) {
    if (found == ERROR_SUCCESS) {
      err << "tavrelctl service: " << name << " already exists (change it with set)\n";
      return 1;
    }
    if (found != ERROR_SERVICE_DOES_NOT_EXIST) return Fail(err, "add", name, found);
    record = ServiceRecord();
    record.name = wide;
    record.displayName = display.empty() ? wide : Utf8ToWide(display);
    record.imagePath = Utf8ToWide(image);
    if (!start.empty()) record.start = ValueOf(kStarts, start);
    if (int32_t e = WriteServiceRecord(registry, record)) return Fail(err, "add", name, e);
  } else {
    if (found) return Fail(err, "change", name, found);
    if (!display.empty() || !start.empty()) {
      if (!display.empty()) record.displayName = Utf8ToWide(display);
      if (!start.empty()) record.start = ValueOf(kStarts, start);
      if (int32_t e = WriteServiceRecord(registry, record)) return Fail(err, "change", name, e);
    }
  }
  // What the record alone leaves the run state at, for what follows.
  if (int32_t e = ReadServiceRecord(registry, stateFile, wide, &record))
    return Fail(err, "read", name, e);
  ServiceRunState& run = record.run;
  bool staged = false;
  if (!state.empty()) {
    run.state = ValueOf(kStates, state);
    run.checkPoint = 0;
    run.waitHint = 0;
    run.steps = IsPending(run.state) ? kServiceNever : 0;
    run.exitCode = 0;
    run.specificExitCode = 0;
    staged = true;
  }
  if (checkPoint) run.checkPoint = *checkPoint;
  if (waitHint) run.waitHint = *waitHint;
  if (!steps.empty()) run.steps = stepsValue;
  if (!startSteps.empty()) run.startSteps = startStepsValue;
  if (startWaitHint) run.startWaitHint = *startWaitHint;
  if (startFails) run.startFails = true;
  if (startSucceeds) run.startFails = false;
  if (startError) run.startError = *startError;
  staged = staged || checkPoint || waitHint || !steps.empty() || !startSteps.empty() ||
           startWaitHint || startFails || startSucceeds || startError;
  if (staged) {
    if (int32_t e = StageServiceRun(registry, stateFile, wide, run))
      return Fail(err, "change", name, e);
  }
  Show(out, record);
  if (IsPending(run.state)) out << "  steps " << StepsText(run.steps) << "\n";
  out << "  start: " << StepsText(run.startSteps) << " step(s), wait hint " << run.startWaitHint
      << ", "
      << (run.startError   ? "refused with error " + std::to_string(run.startError)
          : run.startFails ? "fails"
                           : "succeeds")
      << "\n";
  return 0;
}

}  // namespace Kestrane::Tools
