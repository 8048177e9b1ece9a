// tavrelctl: drives and inspects the assistant and the emulated PC.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/assistant_app.h"
#include "app/settings.h"
#include "bridge/headless_host.h"
#include "bridge/routes_key.h"
#include "inspect/security_components.h"
#include "net/connectivity.h"
#include "platform/bounded_json.h"
#include "platform/com.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/text.h"
#include "tools/tavrelctl/cache_command.h"
#include "tools/tavrelctl/cert_command.h"
#include "tools/tavrelctl/check_command.h"
#include "tools/tavrelctl/config_command.h"
#include "tools/tavrelctl/file_command.h"
#include "tools/tavrelctl/machine_command.h"
#include "tools/tavrelctl/net_command.h"
#include "tools/tavrelctl/reg_command.h"
#include "tools/tavrelctl/security_command.h"
#include "tools/tavrelctl/service_command.h"
#include "tools/tavrelctl/signature_command.h"
#include "tools/tavrelctl/usb_command.h"
#include "tools/tavrelctl/zone_command.h"

namespace {

// Resolves the running binary through /proc/self/exe and returns its folder. If resolution fails,
// the path is empty and so is the result.
std::string BinDir() {
  std::error_code ec;
  return std::filesystem::canonical("/proc/self/exe", ec).parent_path().string();
}

// {"yes","no","ok"} gives "yes,no,ok". CLI11 admits only ok, yes or no, so no answer is empty and
// the empty test is true only before the first one.
std::string JoinAnswers(const std::vector<std::string>& answers) {
  std::string s;
  for (const auto& a : answers) s += (s.empty() ? "" : ",") + a;
  return s;
}

// The emulated PC of `folder` as a program of that kind sees it; nullptr
// after saying why on stderr.
std::unique_ptr<Kestrane::Platform::EmulatedPlatform> OpenPlatform(
    const std::string& folder, Kestrane::Platform::ProcessKind kind,
    const std::string& programName) {
  using namespace Kestrane;
  std::string error;
  // `error` is filled by whichever of the two steps fails, and that step's text is printed once.
  std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(folder, &error));
  std::unique_ptr<Platform::EmulatedPlatform> platform;
  if (m) platform = Platform::CreateEmulatedPlatform(m, kind, programName, &error);
  if (!platform) std::cerr << "tavrelctl: " << error << "\n";
  return platform;
}

}  // namespace

// Parses one command line and exports the machine folder and dialog answers for child programs. It
// then hands off to the first handler whose subcommand is marked parsed, each opening the machine
// the way that handler needs.
int main(int argc, char** argv) {
  using namespace Kestrane;
  CLI::App app{"tavrelctl: drive and inspect the Tavrel assistant and its emulated PC"};
  // With a value of 1, CLI11 requires exactly one top-level subcommand, neither none nor two.
  app.require_subcommand(1);
  std::string machineDir;
  std::vector<std::string> answers;
  app.add_option("--machine", machineDir,
                 "machine folder (default: $TAVREL_MACHINE, else $XDG_DATA_HOME/tavrel/machine)");
  // take_all keeps the values of every --answer occurrence in order, each checked against ok, yes
  // or no without regard to case.
  app.add_option("--answer", answers, "answer for the next dialog, in order: ok, yes or no")
      ->check(CLI::IsMember({"ok", "yes", "no"}, CLI::ignore_case))
      ->take_all();

  auto* machine = app.add_subcommand("machine", "make, describe or restart the emulated PC");
  machine->require_subcommand(1);
  std::string profile = "win10-x64";
  bool noAdmin = false;
  auto* init = machine->add_subcommand("init", "make a new machine folder");
  init->add_option("--profile", profile, "built-in profile: " + Platform::Machine::ProfileNames());
  init->add_flag("--no-admin", noAdmin, "the user has no administrator rights");
  auto* info = machine->add_subcommand("info", "describe the machine");
  auto* reboot =
      machine->add_subcommand("reboot", "restart the machine (carries out pending file moves)");

  auto* session = app.add_subcommand(
      "session",
      "drive the script bridge: one JSON array per input line, one event per output line");
  auto* call = app.add_subcommand(
      "call", "run one callc: METHOD (name or number) and up to four JSON arguments");
  // A prefix command leaves every later word unparsed for remaining(). This lets the inner
  // command's own options, such as --hub or --state, pass through CLI11 untouched.
  call->prefix_command();

  auto* net = app.add_subcommand(
      "net",
      "the emulated PC's network: off|on|map NAME|HOST[:PORT] 127.0.0.1:PORT|unmap ...|show");
  net->prefix_command();

  auto* reg = app.add_subcommand(
      "reg", "the registry, with reg.exe's syntax: query|add|delete|import|export");
  reg->prefix_command();

  auto* usb = app.add_subcommand("usb",
                                 "the emulated PC's USB devices: list | plug VID:PID [--hub PATH] "
                                 "| unplug VID:PID|PATH | hub add");
  usb->prefix_command();

  auto* cert = app.add_subcommand("cert",
                                  "the current user's certificate stores: list STORE | add STORE "
                                  "FILE | delete STORE FILE|THUMBPRINT");
  bool machineStore = false;
  // Given before the verb, the flag is taken by CLI11. Given after it, the flag stays in
  // remaining(). The handler below puts it back at the front, so RunCertCommand sees it either
  // way.
  cert->add_flag("--machine-store", machineStore,
                 "the machine's stores instead of the user's (also taken after the verb)");
  cert->prefix_command();

  auto* zone = app.add_subcommand("zone",
                                  "security zones: list | url URL | map [--machine] ZONE PATTERN | "
                                  "unmap [--machine] PATTERN | level ZONE [current|recommended] "
                                  "LEVEL | flags ZONE [+verify|-verify|NUMBER]");
  zone->prefix_command();
  auto* file = app.add_subcommand(
      "file",
      "what the emulated PC's file system refuses: attrib +R|-R PATH | lock [--exclusive] PATH "
      "| unlock PATH | show PATH | put PATH --from HOSTFILE|--text TEXT | delete PATH");
  file->prefix_command();
  auto* service = app.add_subcommand(
      "service",
      "the emulated PC's services and their scripted run states: list | add NAME [--display "
      "TEXT] [--state STATE] [--start auto|demand|disabled] | set NAME [options]");
  service->prefix_command();
  auto* security = app.add_subcommand(
      "security",
      "the emulated PC's Security Center, firewall and automatic updates: list | add "
      "antivirus|firewall NAME --state 0xHEX [--company TEXT] [--version TEXT] | delete "
      "antivirus|firewall NAME | set firewall on|off | set autoupdate LEVEL");
  security->prefix_command();
  auto* cache = app.add_subcommand(
      "cache",
      "the emulated PC's browser state: list | add URL [--type normal|cookie|history|ssl] | "
      "group add | set sslemptycache on|off|profile");
  cache->prefix_command();

  auto* check = app.add_subcommand(
      "check", "the check panel's check-all (and with --fix its fix-all) without a browser");
  Tools::CheckOptions checkOptions;
  check->add_flag("--fix", checkOptions.fix, "then repair what is not in order and install items");
  check->add_option("--config", checkOptions.config,
                    "the configuration of this run (URL, host file or path on the emulated "
                    "drive), in place of the machine's ConfigUrl; not stored");
  check->add_flag("--json", checkOptions.json, "print one JSON document instead of the table");
  // The check's own answers are kept apart from the global ones; the dispatch below puts the
  // global ones first.
  check
      ->add_option("--answer", checkOptions.answers,
                   "answer for the next question, in order: ok, yes or no")
      ->check(CLI::IsMember({"ok", "yes", "no"}, CLI::ignore_case))
      ->take_all();
  check->add_flag("--yes", checkOptions.yes, "answer yes to every question");

  auto* config = app.add_subcommand(
      "config",
      "the configuration workbench: lint FILE [--base URL] | try FILE --profiles LIST | keygen "
      "OUT | sign --key KEY FILE | verify FILE [--sig SIG] [--key PUB]");
  config->require_subcommand(1);
  std::string configFile, lintBase;
  std::vector<std::string> tryProfiles;
  bool tryJson = false;
  auto* lint = config->add_subcommand(
      "lint", "what is wrong with a check-item document, one finding a line with where it is");
  lint->add_option("FILE", configFile, "the document")->required();
  lint->add_option("--base", lintBase, "the URL the document will be served from");
  auto* tryRun = config->add_subcommand(
      "try", "check and fix with a document on fresh emulated PCs of the given profiles");
  tryRun->add_option("FILE", configFile, "the document (a host file or a URL)")->required();
  // The delimiter splits one value, so "--profiles a,b" gives {"a","b"}.
  tryRun
      ->add_option("--profiles", tryProfiles,
                   "profiles, comma-separated: " + Platform::Machine::ProfileNames())
      ->required()
      ->delimiter(',');
  tryRun->add_option("--base", lintBase,
                     "the URL the document will be served from (relative installers resolve "
                     "against it)");
  tryRun->add_flag("--json", tryJson, "one JSON document with each PC's two check documents");
  // Signed documents: the bank's keys and its documents' detached signatures.
  std::string keyFile, sigFile;
  // keyFile and configFile are shared by several config subcommands. That is sound only because
  // exactly one of them is parsed per run.
  std::optional<int64_t> signTime;
  auto* keygen =
      config->add_subcommand("keygen", "a new Ed25519 key: OUT (private, PEM) and OUT.pub");
  keygen->add_option("OUT", keyFile, "where the private key goes")->required();
  auto* sign = config->add_subcommand("sign", "sign a document: writes FILE.sig");
  sign->add_option("--key", keyFile, "the private key (PEM)")->required();
  sign->add_option("FILE", configFile, "the document")->required();
  sign->add_option("--time", signTime, "the signing time, seconds since 1970 (default: now)");
  auto* verify = config->add_subcommand(
      "verify",
      "check a document's signature: 0 good, 1 bad, missing or untrusted, 2 bad arguments");
  verify->add_option("FILE", configFile, "the document")->required();
  verify->add_option("--sig", sigFile, "the signature record (default: FILE.sig)");
  verify->add_option("--key", keyFile,
                     "a public key file (default: the emulated PC's trusted keys)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help answers 0; every mistake in the command answers 1 (check: 2, its
    // run could not start).
    int code = app.exit(e);
    // app.exit prints the help or the error message and returns CLI11's code. Errors inside check
    // or config, including sign and verify, are reported with check's could-not-start code.
    if (code != 0 && (check->parsed() || config->parsed())) return Tools::kCheckCouldNotStart;
    return code == 0 ? 0 : 1;
  }

  // Programs started from here see the same machine and answers.
  if (!machineDir.empty())
    setenv("TAVREL_MACHINE", std::filesystem::absolute(machineDir).c_str(), 1);
  // The machine folder is resolved only after this export, and programs started from here inherit
  // both variables.
  if (!answers.empty()) setenv("TAVREL_DIALOG_ANSWERS", JoinAnswers(answers).c_str(), 1);
  const std::string folder = Platform::Machine::DefaultFolder();

  if (init->parsed())
    return Tools::MachineInit(folder, profile, noAdmin, BinDir(), std::cout, std::cerr);
  if (info->parsed()) return Tools::MachineInfo(folder, std::cout, std::cerr);
  if (reboot->parsed()) return Tools::MachineReboot(folder, std::cout, std::cerr);
  if (session->parsed() || call->parsed()) {
    std::string input;
    // Builds one bridge line, ["callc", METHOD, ARG...], and feeds it to the headless session in
    // place of stdin.
    if (call->parsed()) {
      std::vector<std::string> words = call->remaining();
      if (words.empty()) {
        std::cerr << "tavrelctl: call needs a method name or number\n";
        return 1;
      }
      nlohmann::json line = nlohmann::json::array({"callc"});
      char* end = nullptr;
      // "12" becomes the number 12. "12x" stops strtol early and stays a string. The empty test
      // stops "" from passing as 0, because strtol leaves `end` on the terminator.
      long number = std::strtol(words[0].c_str(), &end, 10);
      if (!words[0].empty() && *end == '\0')
        line.push_back(number);
      else
        line.push_back(words[0]);
      for (size_t i = 1; i < words.size(); ++i) {
        // A discarded value marks text that is not JSON; the command stops at the first such
        // argument.
        nlohmann::json arg = Platform::ParseBoundedJson(words[i]);
        if (arg.is_discarded()) {
          // Its start only: the argument may be as long as the system allows.
          std::string shown = words[i];
          if (shown.size() > 64) {
            size_t cut = 64;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
            shown = shown.substr(0, cut) + "...";
          }
          std::cerr << "tavrelctl: argument " << i << " is not JSON: " << shown << "\n";
          return 1;
        }
        line.push_back(arg);
      }
      input = line.dump() + "\n";
    }
    // The bridge runs as the assistant does: its settings, its 32-bit view.
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Assistant, "tavrel_assistant");
    if (!platform) return 1;
    // The block below runs with this platform current. The current platform is cleared only after
    // the block's objects are destroyed and bounded work has finished.
    Platform::Platform::SetCurrent(platform.get());
    int code;
    {
      // The program-wide security components, as the assistant binds them.
      System::Security::SecurityComponentsScope components;
      Assistant::CAssistantApp assistant;
      Assistant::SetSettings(u"Kestrane", assistant.ApplicationName());
      // The start-up steps of the key support: the library bound (the page
      // learns a failure from check_dll) and the SDK library's name recorded.
      // COM on this thread, as the assistant's start-up makes it: the page's
      // synchronous calls reach COM objects (the zone objects) from here.
      Platform::ComInitialize();
      // The binding result is kept where the page's check_dll reads it. The support library is
      // loaded and at once unloaded, which the comment above calls recording its name.
      Assistant::KeyLibraryState = assistant.BindKeyAssist();
      assistant.KeyModels().Tn1().LoadSupportFrom(Assistant::kSupportLibrary);
      assistant.KeyModels().Tn1().UnloadSupport();
      std::istringstream one(input);
      // A session hears of keys plugged and pulled, as the assistant does.
      if (session->parsed()) UI::StartKeyWatcher();
      // A call reads only its single built line; a session reads stdin until it ends.
      code = UI::RunHeadlessSession(call->parsed() ? static_cast<std::istream&>(one) : std::cin,
                                    std::cout, *platform);
    }
    // A probe or loader given up on may still be ending its cancelled transfer.
    Network::WaitForBoundedWork(std::chrono::seconds(5));
    Platform::Platform::SetCurrent(nullptr);
    return code;
  }
  if (check->parsed()) {
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Assistant, "tavrel_assistant");
    if (!platform) return Tools::kCheckCouldNotStart;
    // Global --answer values go before the check's own, so they are used first.
    checkOptions.answers.insert(checkOptions.answers.begin(), answers.begin(), answers.end());
    checkOptions.config = Tools::ConfigSourceOf(checkOptions.config);
    // Progress output is enabled only when stderr is a terminal.
    checkOptions.progress = isatty(STDERR_FILENO) == 1;
    return Tools::RunCheck(*platform, checkOptions, std::cout, std::cerr);
  }
  if (keygen->parsed()) return Tools::RunConfigKeygen(keyFile, std::cout, std::cerr);
  if (sign->parsed())
    return Tools::RunConfigSign(keyFile, configFile, signTime, std::cout, std::cerr);
  if (verify->parsed()) {
    // With --key the platform is never opened, because only that key is used. Failing to open the
    // machine counts as bad arguments, exit 2.
    std::unique_ptr<Platform::EmulatedPlatform> platform;
    // The keys the assistant trusts, read in its own registry view.
    if (keyFile.empty()) {
      platform = OpenPlatform(folder, Platform::ProcessKind::Assistant, "tavrel_assistant");
      if (!platform) return Tools::kVerifyUsage;
    }
    return Tools::RunConfigVerify(configFile, sigFile, keyFile, platform.get(), std::cout,
                                  std::cerr);
  }
  if (lint->parsed())
    return Tools::RunConfigLint(configFile, lintBase, folder, std::cout, std::cerr);
  // Passes this binary's own path for RunConfigTry to use.
  if (tryRun->parsed())
    return Tools::RunConfigTry(BinDir() + "/tavrelctl", configFile, lintBase, tryProfiles, tryJson,
                               folder, std::cout, std::cerr);
  if (usb->parsed()) {
    std::string error;
    // The USB command needs only the machine's state file, so no platform is created.
    std::unique_ptr<Platform::Machine> m(Platform::Machine::Open(folder, &error));
    if (!m) {
      std::cerr << "tavrelctl: " << error << "\n";
      return 1;
    }
    return Tools::RunUsbCommand(m->statePath("usb.json"), usb->remaining(), std::cout, std::cerr);
  }
  if (net->parsed()) {
    // The net, reg, cert, zone and file commands open the PC as a native tavrelctl process.
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Native, "tavrelctl");
    if (!platform) return 1;
    return Tools::RunNetCommand(platform->network(), net->remaining(), std::cout, std::cerr);
  }
  if (reg->parsed()) {
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Native, "tavrelctl");
    if (!platform) return 1;
    return Tools::RunRegCommand(platform->registry(), reg->remaining(), std::cin, std::cout,
                                std::cerr);
  }
  if (cert->parsed()) {
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Native, "tavrelctl");
    if (!platform) return 1;
    std::vector<std::string> words = cert->remaining();
    if (machineStore) words.insert(words.begin(), "--machine-store");
    return Tools::RunCertCommand(platform->certificates(), words, std::cout, std::cerr);
  }
  if (zone->parsed()) {
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Native, "tavrelctl");
    if (!platform) return 1;
    // The zone objects answer only on a thread that initialised COM.
    Platform::ComInitialize();
    int code = Tools::RunZoneCommand(*platform, zone->remaining(), std::cout, std::cerr);
    // COM is released before returning, after RunZoneCommand is done with the zone objects.
    Platform::ComUninitialize();
    return code;
  }
  if (file->parsed()) {
    auto platform = OpenPlatform(folder, Platform::ProcessKind::Native, "tavrelctl");
    if (!platform) return 1;
    return Tools::RunFileCommand(platform->files(), file->remaining(), std::cout, std::cerr);
  }
  if (service->parsed()) {
    // The PC stages its own services, whatever the user's rights.
    auto platform = OpenPlatform(folder, Platform::ProcessKind::System, "tavrelctl");
    if (!platform) return 1;
    return Tools::RunServiceCommand(platform->registry(),
                                    platform->machine().statePath("services.db"),
                                    service->remaining(), std::cout, std::cerr);
  }
  if (security->parsed()) {
    std::string error;
    std::unique_ptr<Platform::Machine> m(Platform::Machine::Open(folder, &error));
    if (!m) {
      std::cerr << "tavrelctl: " << error << "\n";
      return 1;
    }
    // The Security Center state takes the profile's version along with its file.
    return Tools::RunSecurityCommand(m->statePath("security_center.json"), m->profile().version,
                                     security->remaining(), std::cout, std::cerr);
  }
  if (cache->parsed()) {
    std::string error;
    std::unique_ptr<Platform::Machine> m(Platform::Machine::Open(folder, &error));
    if (!m) {
      std::cerr << "tavrelctl: " << error << "\n";
      return 1;
    }
    return Tools::RunCacheCommand(m->statePath("inetcache.db"), m->profile(), cache->remaining(),
                                  std::cout, std::cerr);
  }
  // Reached only when none of the handled subcommands is marked parsed.
  return 1;
}
