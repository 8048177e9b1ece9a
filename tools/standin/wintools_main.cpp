// Stands in for the system programs installers are run with: cmd.exe,
// regsvr32.exe and msiexec.exe. It takes its part from its own file name,
// records the start as the other stand-ins do, and works on the emulated PC
// of $TAVREL_MACHINE through the platform, as the real programs work on
// Windows. Started from SysWOW64 it is a 32-bit program, with that view of
// the registry and the file system.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tools/standin/standin_log.h"
#include "tools/standin/wintools.h"

namespace Kestrane::Tools {

using namespace Platform;

namespace {

// A 32-bit program on a 64-bit system sees the environment WOW64 gives it,
// whatever its parent's bitness; a 64-bit one the native values.
void FitEnvironmentToBitness(Environment& env, const MachineProfile& profile, bool wow64) {
  if (!profile.os64) return;
  env.Set(u"PROCESSOR_ARCHITECTURE", wow64 ? u"x86" : u"AMD64");
  env.Set(u"PROCESSOR_ARCHITEW6432", wow64 ? u"AMD64" : u"");
  env.Set(u"ProgramFiles", wow64 ? u"C:\\Program Files (x86)" : u"C:\\Program Files");
  env.Set(u"CommonProgramFiles",
          wow64 ? u"C:\\Program Files (x86)\\Common Files" : u"C:\\Program Files\\Common Files");
}

// The command line as the platform started us with it, when it matches our
// arguments; else one built from them (started from elsewhere).
WString CommandLine(int argc, char** argv) {
  std::vector<WString> args;
  for (int i = 1; i < argc; ++i) args.push_back(W(argv[i]));
  if (const char* raw = std::getenv("TAVREL_COMMAND_LINE"); raw && *raw) {
    WString line = W(raw);
    std::vector<WString> split = SplitCommandLine(line);
    if (!split.empty() && std::equal(split.begin() + 1, split.end(), args.begin(), args.end()))
      return line;
  }
  WString line = QuoteArgument(W(argc > 0 ? argv[0] : ""));
  for (const auto& a : args) line += u" " + QuoteArgument(a);
  return line;
}

}  // namespace

}  // namespace Kestrane::Tools

int main(int argc, char** argv) {
  using namespace Kestrane;
  Tools::RecordStandinStart(argc, argv);
  const std::string part = Tools::StandinProgramName(argc > 0 ? argv[0] : nullptr);
  const char* folder = std::getenv("TAVREL_MACHINE");
  std::error_code ec;
  if (!folder || !*folder || !std::filesystem::exists(std::string(folder) + "/machine.json", ec)) {
    std::cerr << part << ": not started on an emulated PC (TAVREL_MACHINE names no machine)\n";
    return 1;
  }
  std::string error;
  std::shared_ptr<Platform::Machine> machine(Platform::Machine::Open(folder, &error));
  // Redirection sends a 32-bit program to the SysWOW64 copy of a system program.
  std::filesystem::path self(argc > 0 ? argv[0] : "");
  const bool wow64 =
      machine && machine->profile().os64 &&
      Platform::EqualsNoCase(Platform::W(self.parent_path().filename().string()), u"SysWOW64");
  std::unique_ptr<Platform::EmulatedPlatform> pc;
  if (machine)
    pc = Platform::CreateEmulatedPlatform(
        machine, wow64 ? Platform::ProcessKind::Wow64 : Platform::ProcessKind::Native, part,
        &error);
  if (!pc) {
    std::cerr << part << ": " << error << "\n";
    return 1;
  }
  Platform::Platform::SetCurrent(pc.get());
  Tools::FitEnvironmentToBitness(pc->environment(), machine->profile(), wow64);
  const Platform::WString line = Tools::CommandLine(argc, argv);
  int code;
  if (part == "cmd") {
    code = Tools::RunCmd(*pc, line, std::cout, std::cerr);
  } else if (part == "regsvr32") {
    code = Tools::RunRegsvr32(*pc, line, std::cerr);
  } else if (part == "msiexec") {
    code = Tools::RunMsiexec(*pc, line, std::cerr);
  } else {
    std::cerr << part << ": not a program this stand-in knows (cmd, regsvr32, msiexec)\n";
    code = 1;
  }
  std::cout.flush();
  Platform::Platform::SetCurrent(nullptr);
  return Platform::ReportExitCode(static_cast<uint32_t>(code));
}
