#include "tools/tavrelctl/machine_command.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/emulated_platform.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "resources/cfca_certificates.h"

namespace Kestrane::Tools {

using namespace Platform;

int MachineInit(const std::string& folder, const std::string& profileName, bool noAdmin,
                const std::string& binDir, std::ostream& out, std::ostream& err) {
  MachineProfile profile;
  if (!Machine::BuiltinProfile(profileName, &profile)) {
    err << "tavrelctl: unknown profile \"" << profileName
        << "\" (known: " << Machine::ProfileNames() << ")\n";
    return 1;
  }
  if (noAdmin) profile.admin = false;
  std::string error;
  auto machine = Machine::Create(folder, profile, &error);
  if (!machine) {
    err << "tavrelctl: " << error << "\n";
    return 1;
  }
  if (!binDir.empty() && !machine->InstallProgramLinks(binDir, &error))
    err << "tavrelctl: " << error << "\n";
  out << "machine " << machine->folder() << " made from profile " << profile.name
      << (profile.admin ? "" : " (user without administrator rights)") << "\n";
  return 0;
}

namespace {

// "clock: 2026-12-13T01:10:00Z (offset +3600 s from the host)": the machine's
// time and how far time synchronisation (or anything else) moved it.
std::string ClockLine(Machine& machine) {
  auto clock = CreateEmulatedClock(machine.statePath("clock.json"));
  const auto host = std::chrono::system_clock::now();
  const auto now = clock->Now();
  const auto offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - host).count();
  const long long offset = std::llround(static_cast<double>(offsetMs) / 1000.0);
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  tm utc{};
  char text[64] = "?";
  if (::gmtime_r(&secs, &utc)) ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string("clock: ") + text + " (offset " + (offset >= 0 ? "+" : "") +
         std::to_string(offset) + " s from the host)";
}

}  // namespace

int MachineInfo(const std::string& folder, std::ostream& out, std::ostream& err) {
  std::string error;
  auto machine = Machine::Open(folder, &error);
  if (!machine) {
    err << "tavrelctl: " << error << "\n";
    return 1;
  }
  const MachineProfile& p = machine->profile();
  const OsVersion& v = p.version;
  out << "folder: " << machine->folder() << "\n"
      << "format: " << Machine::kFormat << "\n"
      << "profile: " << p.name << "\n"
      << "windows: " << v.major << "." << v.minor << "." << v.build
      << (v.csdVersion.empty() ? "" : " " + WideToUtf8(v.csdVersion)) << "\n"
      << "architecture: " << (p.os64 ? "64-bit" : "32-bit")
      << (p.os64 && p.assistant32 ? " (the assistant runs as a 32-bit program)" : "") << "\n"
      << "administrator: " << (p.admin ? "yes" : "no") << "\n"
      << "user: " << p.userName << "\n"
      << "program folder: " << WideToUtf8(machine->programFolder()) << "\n"
      << "drive C: " << machine->drivePath('C') << "\n"
      << "cfca certificates: "
      << (Resources::kCfcaCertificatesAreStandIns
              ? "stand-ins made for this build, not the authority's published files"
              : "carried from resources/cfca (no stand-ins)")
      << "\n"
      << ClockLine(*machine) << "\n";
  return 0;
}

int MachineReboot(const std::string& folder, std::ostream& out, std::ostream& err) {
  std::string error;
  std::shared_ptr<Machine> machine(Machine::Open(folder, &error));
  std::unique_ptr<EmulatedPlatform> platform;
  // The moves are the system's work at the start, not the user's: a user
  // without rights still gets the moves an administrator scheduled.
  if (machine) platform = CreateEmulatedPlatform(machine, ProcessKind::System, "tavrelctl", &error);
  if (!platform) {
    err << "tavrelctl: " << error << "\n";
    return 1;
  }
  std::vector<std::string> log;
  int32_t e = ApplyPendingFileMoves(platform->files(), &log);
  for (const auto& line : log) out << line << "\n";
  if (e) {
    err << "tavrelctl: the pending file moves could not be cleared (error " << e << ")\n";
    return 1;
  }
  if (int32_t e2 = RestartServiceRuns(platform->registry(), machine->statePath("services.db"))) {
    err << "tavrelctl: the services could not be restarted (error " << e2 << ")\n";
    return 1;
  }
  out << "machine restarted; " << log.size() << " pending file operation(s) done\n";
  return 0;
}

}  // namespace Kestrane::Tools
