/*
 * Holds the helpers the tests share: temporary folders that are removed with their contents,
 * emulated machines built from a profile, a child-program runner, installer scripts and polling.
 * TestMachine::Init builds a machine in a folder inside its own TempDir, then an emulated platform
 * on that machine, then quiet dialogs, and finally turns config signatures off through the
 * machine's registry. MakeCurrent and the destructor form a pair: only a machine that made itself
 * current clears the current platform. RunProgram spawns the child with pipes on all three
 * streams, feeds its input on one thread, drains stderr on another and stdout on the caller's, and
 * then hands the exit code and the output to FailOnSanitizerReport. FailOnSanitizerReport fails
 * the running test through SanitizerReport's search or the sanitizer exit code.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry.h"
#include "platform/text.h"

extern char** environ;

namespace Kestrane::Testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tavrel-test-XXXXXX";
  // mkdtemp fills in the trailing X's in place, which is why it is given base.data() of a writable
  // string.
  char* made = ::mkdtemp(base.data());
  if (!made) throw std::runtime_error("cannot make a temporary folder");
  path_ = made;
}

TempDir::~TempDir() {
  // The error code overload is used so that the destructor never throws.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A bin folder set when building takes precedence. Otherwise it is the folder of the running test
// program.
std::string BinDir() {
#ifdef TAVREL_BIN_DIR
  return TAVREL_BIN_DIR;
#else
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
#endif
}

TestMachine::TestMachine(const std::string& profile, Platform::ProcessKind kind,
                         const std::string& programName) {
  Platform::MachineProfile p;
  if (!Platform::Machine::BuiltinProfile(profile, &p))
    throw std::runtime_error("unknown profile " + profile);
  Init(p, kind, programName);
}

TestMachine::TestMachine(const Platform::MachineProfile& profile, Platform::ProcessKind kind,
                         const std::string& programName) {
  Init(profile, kind, programName);
}

void TestMachine::Init(const Platform::MachineProfile& p, Platform::ProcessKind kind,
                       const std::string& programName) {
  // The machine folder is inside dir_, so it is removed together with the TestMachine.
  folder_ = dir_.path() + "/machine";
  std::string error;
  machine_ = Platform::Machine::Create(folder_, p, &error);
  if (!machine_) throw std::runtime_error(error);
  platform_ = Platform::CreateEmulatedPlatform(machine_, kind, programName, &error);
  if (!platform_) throw std::runtime_error(error);
  Platform::DialogsOptions quiet;
  quiet.scriptedOnly = true;
  platform_->SetDialogs(Platform::CreateDialogs(quiet));
  // This comes last because it reopens the machine from folder_, which must already exist.
  SetSignaturePolicy("off");
}

void TestMachine::SetSignaturePolicy(const std::string& policy) {
  SetConfigSignaturePolicy(folder_, policy);
}

// Opens the machine from its folder again and writes the policy as a System process named
// tavrelctl. Any failure throws with the registry error code.
void SetConfigSignaturePolicy(const std::string& machineFolder, const std::string& policy) {
  std::string error;
  std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(machineFolder, &error));
  if (!m) throw std::runtime_error(error);
  auto system =
      Platform::CreateEmulatedPlatform(m, Platform::ProcessKind::System, "tavrelctl", &error);
  if (!system) throw std::runtime_error(error);
  // The assistant's view: the 32-bit one on a 64-bit system.
  const uint32_t view = m->profile().os64 ? Platform::KEY_WOW64_32KEY : Platform::KEY_WOW64_64KEY;
  std::unique_ptr<Platform::RegistryKey> key;
  int32_t rc = system->registry().CreateKey(
      Platform::Hive::LocalMachine, u"Software\\Kestrane\\tavrel_assistant\\ConfigSignature",
      Platform::KEY_ALL_ACCESS | view, &key);
  // A failed CreateKey skips the write and keeps its own rc.
  if (rc == 0) rc = Platform::RegWriteString(*key, u"Policy", Platform::Utf8ToWide(policy));
  if (rc != 0)
    throw std::runtime_error(machineFolder + ": cannot set the signature policy (error " +
                             std::to_string(rc) + ")");
}

TestMachine::~TestMachine() {
  // Only a TestMachine that called MakeCurrent clears the current platform.
  if (current_) Platform::Platform::SetCurrent(nullptr);
}

std::string TestMachine::HostPath(Platform::WStringView windowsPath) {
  std::string host;
  // An empty string means the Windows path could not be mapped to a host path.
  if (platform_->files().MapPath(windowsPath, &host) != 0) return std::string();
  return host;
}

void TestMachine::InstallPrograms() {
  std::string error;
  if (!machine_->InstallProgramLinks(BinDir(), &error)) throw std::runtime_error(error);
}

void TestMachine::MakeCurrent() {
  Platform::Platform::SetCurrent(platform_.get());
  current_ = true;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& extraEnv) {
  RunResult r;
  int in[2], out[2], err[2];
  // On a pipe or spawn failure, the RunResult is returned untouched. The pipes are close-on-exec,
  // but dup2 onto 0, 1 and 2 gives the child copies without that flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return r;
  // The extra entries are placed ahead of the inherited environment.
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp needs arrays of char*, so argv is copied to get writable strings.
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return r;
  }
  // The input is written on its own thread. Otherwise a child that fills its output pipe while the
  // parent is still writing would block both sides.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(in[1]);
  });
  auto drain = [](int fd, std::string* s) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s->append(buf, size_t(n));
    ::close(fd);
  };
  // stderr is drained on a second thread for the same reason: neither pipe may fill up while the
  // other is being read.
  std::thread errReader(drain, err[0], &r.err);
  drain(out[0], &r.out);
  errReader.join();
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, as shells report it.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // stderr and stdout are both searched for a report. A failure here is non-fatal, and the caller
  // still gets its RunResult.
  FailOnSanitizerReport(argv.empty() ? std::string() : argv[0], r.exitCode, r.err + r.out);
  return r;
}

// Returns the whole line containing the earliest mark of any runtime, or an empty string if there
// is none. For "ok\n==12==ERROR: AddressSanitizer: ..." it returns the line that starts with
// "==12==".
std::string SanitizerReport(const std::string& output) {
  // What each runtime prints first: ASan, LSan, MSan and UBSan (its halting
  // summary and each "file:line:col: runtime error:" line), TSan.
  static const char* const kMarks[] = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
      "ERROR: MemorySanitizer",  "ERROR: UndefinedBehaviorSanitizer",
      ": runtime error: ",       "WARNING: ThreadSanitizer",
      "ERROR: ThreadSanitizer",
  };
  size_t first = std::string::npos;
  // find returns npos, the largest size_t, when a mark is absent, so the minimum is the earliest
  // mark found.
  for (const char* mark : kMarks) first = std::min(first, output.find(mark));
  if (first == std::string::npos) return std::string();
  size_t begin = output.rfind('\n', first);
  // The line begins just after the newline before the mark, or at 0 when there is none.
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = output.find('\n', first);
  return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool FailOnSanitizerReport(const std::string& who, int exitCode, const std::string& output) {
  std::string report = SanitizerReport(output);
  // The test fails only when there is a report or the child exited with kSanitizerExitCode.
  if (report.empty() && exitCode != kSanitizerExitCode) return false;
  // The whole report is what a reader needs, but a runaway one is cut.
  constexpr size_t kShown = 16 * 1024;
  // The failure names the child program and its exit code, then quotes the report, or says it was
  // the exit code alone, and ends with at most kShown bytes of the output.
  ADD_FAILURE() << "child program " << who << " ended with " << exitCode << " after a sanitizer "
                << (report.empty() ? "exit code" : "report: " + report) << "\n"
                << output.substr(0, kShown);
  return true;
}

std::string InstallerScriptText(const std::vector<std::string>& lines) {
  std::string bin = BinDir() + "/tavrelctl";
  std::string quoted;
  // The path is put inside single quotes, so each ' in it becomes '\''. For example, /a'b is
  // written as /a'\''b.
  for (char c : bin) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string text =
      "#!/bin/sh\n"
      "set -e\n"
      "TAVRELCTL='" +
      quoted +
      "'\n"
      "case \"$PROCESSOR_ARCHITECTURE\" in x86) REGVIEW=/reg:32 ;; *) REGVIEW=/reg:64 ;; esac\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void WriteInstallerScript(const std::string& hostPath, const std::vector<std::string>& lines) {
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  // Any existing file is truncated, after its parent folders have been created.
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out << InstallerScriptText(lines);
  // The stream state is checked only after the whole text has been written.
  if (!out) throw std::runtime_error("cannot write " + hostPath);
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& pred, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    // Past the deadline, pred is asked once more, so a condition that came true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() > until) return pred();
    // Polls every 10 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace Kestrane::Testing
