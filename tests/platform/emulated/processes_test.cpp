// Programs of the emulated PC started as real child processes: resolving the
// command line on the drive, what the child gets, waits and exit codes,
// shell-execute through associations and named mutexes across processes.
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::ReadHostFile;
using Testing::TestMachine;
using Testing::WaitFor;

// Windows paths of two programs that InstallPrograms puts on the drive. Runs of them appear in
// standins.log under the program names "ostsystray" and "iexplore".
constexpr char16_t kTray[] = u"C:\\Program Files (x86)\\Kestrane\\Tavrel\\OSTSysTray.exe";
constexpr char16_t kBrowser[] = u"C:\\Program Files\\Internet Explorer\\iexplore.exe";

// SetUp installs the programs before every test, so kTray and kBrowser exist on the drive.
class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override { m_.InstallPrograms(); }

  Processes& processes() { return m_.platform().processes(); }
  Environment& environment() { return m_.platform().environment(); }

  // Writes a file on the drive (mode 0644: downloaded files carry no
  // execute bit).
  std::string WriteDriveFile(WStringView windowsPath, const std::string& text) {
    // An empty host path means the Windows path does not map onto the drive, and the write would
    // go nowhere.
    std::string host = m_.HostPath(windowsPath);
    EXPECT_FALSE(host.empty());
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
    ::chmod(host.c_str(), 0644);
    return host;
  }

  // Starts, waits without limit, answers the exit code (or -error).
  int64_t Run(WStringView commandLine) {
    // Start errors come back negated, so one int64_t can hold either a failure or the child's exit
    // code.
    std::unique_ptr<ProcessHandle> child;
    int32_t e = processes().Start(commandLine, StartOptions{}, &child);
    if (e != ERROR_SUCCESS) return -e;
    EXPECT_TRUE(child);
    EXPECT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);
    return child->ExitCode();
  }

  std::vector<nlohmann::json> StandinStarts() {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadHostFile(m_.folder() + "/state/standins.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Writes the key's unnamed default value, which is where associations keep their class name or
  // command. The type lets a REG_EXPAND_SZ command be stored.
  void Associate(WStringView classKey, WStringView command, uint32_t type = REG_SZ) {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(m_.platform().registry().CreateKey(Hive::ClassesRoot, classKey, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegWriteString(*key, u"", command, type), ERROR_SUCCESS);
  }

  TestMachine m_;
};

TEST_F(ProcessesTest, StartsAProgramOnTheDriveWithItsArguments) {
  // Windows quoting rules apply: the quoted path is the program, "a b" becomes one argument, and
  // c\"d becomes c"d because a backslash before a quote makes the quote literal.
  WString line = u"\"" + WString(kTray) + u"\" tavrel_assistant.exe 103 102 128 1 \"a b\" c\\\"d";
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().Start(line, StartOptions{}, &child), ERROR_SUCCESS);
  ASSERT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(child->ExitCode(), 0u);
  auto starts = StandinStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["program"], "ostsystray");
  EXPECT_EQ(starts[0]["args"], nlohmann::json::array({"tavrel_assistant.exe", "103", "102", "128",
                                                      "1", "a b", "c\"d"}));
  EXPECT_EQ(starts[0]["pid"], child->ProcessId());
}

TEST_F(ProcessesTest, ExitCodesAndWaits) {
  environment().Set(u"TAVREL_STANDIN_EXIT", u"7");
  EXPECT_EQ(Run(u"\"" + WString(kTray) + u"\""), 7);

  // An empty value clears the exit code, and a linger of 60 s keeps the child running long enough
  // for both waits to time out.
  environment().Set(u"TAVREL_STANDIN_EXIT", u"");
  environment().Set(u"TAVREL_STANDIN_LINGER_MS", u"60000");
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().Start(kTray, StartOptions{}, &child), ERROR_SUCCESS);
  EXPECT_EQ(child->Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(child->Wait(50), WAIT_TIMEOUT);
  EXPECT_EQ(child->ExitCode(), STILL_ACTIVE);
  // A signal ends it with 128 + the signal's number.
  ASSERT_EQ(::kill(static_cast<pid_t>(child->ProcessId()), SIGKILL), 0);
  EXPECT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);
  // SIGKILL is 9, so the expected exit code is 137.
  EXPECT_EQ(child->ExitCode(), 128u + SIGKILL);
  EXPECT_EQ(child->Wait(0), WAIT_OBJECT_0);  // and stays ended
}

TEST_F(ProcessesTest, AHandleDroppedWhileTheChildRunsLeavesNoZombie) {
  environment().Set(u"TAVREL_STANDIN_LINGER_MS", u"300");
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().Start(kTray, StartOptions{}, &child), ERROR_SUCCESS);
  // The child's /proc entry on the host, watched below to see whether it is reaped.
  const std::string proc = "/proc/" + std::to_string(child->ProcessId());
  ASSERT_TRUE(fs::exists(proc));
  // The handle is dropped while the child still lingers for 300 ms, yet the child must be reaped
  // once it exits.
  child.reset();
  // A zombie keeps its /proc entry until it is reaped.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(proc); }, 60));
}

// A program downloaded or copied onto the drive runs as Windows would run it,
// though the host file came without an execute right.
TEST_F(ProcessesTest, AnImageWithoutExecuteBitRuns) {
  const std::string host = WriteDriveFile(u"C:\\Download\\OSTSysTray.exe",
                                          ReadHostFile(Testing::BinDir() + "/tavrel_standin"));
  // The written copy has no execute right for anyone, so the host could not run it as written.
  ASSERT_EQ(::access(host.c_str(), X_OK), -1);
  EXPECT_EQ(Run(u"C:\\Download\\OSTSysTray.exe one"), 0);
  auto starts = StandinStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], nlohmann::json::array({"one"}));
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  // Starting it added an execute bit wherever a read bit was set, turning 0644 into 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "read rights decide who may run it";
}

TEST_F(ProcessesTest, AScriptWithoutExecuteBitRunsWithTheEmulatedEnvironment) {
  // One interpreter argument ("sh"), the way /usr/bin/env is used.
  WriteDriveFile(
      u"C:\\Tools\\report.exe",
      "#!/usr/bin/env sh\n"
      "out=\"$TAVREL_MACHINE/state/report\"\n"
      "printf '%s\\n' \"$AppPath\" \"$windir\" \"$PATH\" \"$#\" \"$1\" \"$2\" > \"$out\"\n"
      "if read line; then echo stdin-had-data >> \"$out\"; fi\n"
      "echo written-to-stdout\n"
      "echo written-to-stderr >&2\n"
      "printf '%s' \"$TAVREL_WINENV\" > \"$out.winenv\"\n"
      "exit 3\n");
  // AppPath is set only in the emulated environment, so the script reading it proves that the
  // emulated block reaches the child.
  environment().Set(u"AppPath", u"C:\\Program Files (x86)\\Kestrane\\Tavrel");
  // "report" has no extension, so report.exe is found. Under Windows rules "two words" is one
  // argument, and x\\\"y (three backslashes before a quote) becomes x\"y, giving $# = 2.
  EXPECT_EQ(Run(uR"(C:\Tools\report "two words" x\\\"y)"), 3);

  std::istringstream report(ReadHostFile(m_.folder() + "/state/report"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(report, l);) lines.push_back(l);
  // Stdin is /dev/null, so read fails and no seventh line is written.
  ASSERT_EQ(lines.size(), 6u) << "stdin must be empty";
  EXPECT_EQ(lines[0], "C:\\Program Files (x86)\\Kestrane\\Tavrel");
  EXPECT_EQ(lines[1], "C:\\Windows");
  // The child's PATH is the host's own, while the emulated Path travels inside TAVREL_WINENV as
  // JSON.
  EXPECT_EQ(lines[2], std::getenv("PATH")) << "the host PATH is kept";
  EXPECT_EQ(lines[3], "2");
  EXPECT_EQ(lines[4], "two words");
  EXPECT_EQ(lines[5], "x\\\"y");

  // A child that opens the machine again inherits the emulated block.
  auto winenv = nlohmann::json::parse(ReadHostFile(m_.folder() + "/state/report.winenv"));
  EXPECT_EQ(winenv["AppPath"], "C:\\Program Files (x86)\\Kestrane\\Tavrel");
  EXPECT_TRUE(winenv.contains("Path"));

  // The child's stdout and stderr both end up in the machine's process.log.
  std::string log = ReadHostFile(m_.folder() + "/state/process.log");
  EXPECT_NE(log.find("written-to-stdout"), std::string::npos);
  EXPECT_NE(log.find("written-to-stderr"), std::string::npos);
}

TEST_F(ProcessesTest, FilesThatCannotRunAndMissingPrograms) {
  // Cases: a text file and an empty file (".exe" implied for "empty") are bad executables. A
  // folder named like a program counts as not found, and a missing folder gives
  // ERROR_PATH_NOT_FOUND.
  WriteDriveFile(u"C:\\Tools\\notes.exe", "just some text\n");
  WriteDriveFile(u"C:\\Tools\\empty.exe", "");
  WriteDriveFile(u"C:\\Tools\\badinterp.exe", "#!/nonexistent/interpreter\necho hi\n");
  fs::create_directories(m_.HostPath(u"C:\\Tools\\folder.exe"));
  const std::pair<const char16_t*, int64_t> cases[] = {
      {u"C:\\Tools\\notes.exe", -ERROR_BAD_EXE_FORMAT},
      {u"C:\\Tools\\empty", -ERROR_BAD_EXE_FORMAT},
      {u"C:\\Tools\\missing.exe a b", -ERROR_FILE_NOT_FOUND},
      {u"C:\\Tools\\folder.exe", -ERROR_FILE_NOT_FOUND},
      {u"C:\\NoSuchFolder\\x.exe", -ERROR_PATH_NOT_FOUND},
      {u"\"C:\\Tools\\missing.exe\"", -ERROR_FILE_NOT_FOUND},
      {u"nosuchprogram", -ERROR_FILE_NOT_FOUND},
      {u"", -ERROR_FILE_NOT_FOUND},
      // The interpreter is missing: the child's failure is the caller's error.
      {u"C:\\Tools\\badinterp.exe", -ERROR_FILE_NOT_FOUND},
  };
  for (const auto& [line, want] : cases) {
    std::unique_ptr<ProcessHandle> child;
    // A failed Start must leave the output handle empty in every case.
    EXPECT_EQ(-processes().Start(line, StartOptions{}, &child), want) << WideToUtf8(line);
    EXPECT_FALSE(child) << WideToUtf8(line);
  }
}

TEST_F(ProcessesTest, ABareNameIsSearchedInThePlatformOrder) {
  // Path entries may be quoted; the quoted "C:\Tools" is still searched.
  environment().Set(u"Path", u"C:\\Windows\\system32;C:\\Windows;\"C:\\Tools\";C:\\More");
  // System32 of a 32-bit program is SysWOW64 on this machine.
  const char16_t* folders[] = {
      u"C:\\Program Files (x86)\\Kestrane\\Tavrel",
      u"C:\\Windows\\System32",
      u"C:\\Windows\\System",
      u"C:\\Windows",
      u"C:\\Tools",
      u"C:\\More",
  };
  // Each folder gets a tool.exe that writes its own index to state/which. The folders are listed
  // in the expected search order.
  std::vector<std::string> hosts;
  for (size_t i = 0; i < std::size(folders); ++i)
    hosts.push_back(WriteDriveFile(
        WString(folders[i]) + u"\\tool.exe",
        "#!/bin/sh\necho " + std::to_string(i) + " > \"$TAVREL_MACHINE/state/which\"\n"));
  // For this 32-bit program, System32 maps to SysWOW64 on the host.
  EXPECT_NE(hosts[1].find("SysWOW64"), std::string::npos);
  // Each round deletes the copy that won, so the next folder in order must win. The system32 and
  // Windows entries in Path add nothing new, since those folders were already searched.
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(Run(u"tool"), 0) << i;
    EXPECT_EQ(ReadHostFile(m_.folder() + "/state/which"), std::to_string(i) + "\n");
    fs::remove(hosts[i]);
  }
  // With every copy gone, the name is not found, and an explicit ".exe" makes no difference.
  EXPECT_EQ(Run(u"tool.exe"), -ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessesTest, AnUnquotedNameWithBlanksIsTriedAtEveryBlank) {
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s|' \"$0\" \"$@\" > \"$TAVREL_MACHINE/state/args\"\n";
  WriteDriveFile(u"C:\\Program Files\\a b\\x y.exe", script);
  // The unquoted line is tried at each blank, shortest prefix first: "C:\Program", then
  // "C:\Program Files\a", then "...\a b\x", then "...\a b\x y". ".exe" is added to each, so "x
  // y.exe" is found and "arg" is left as the argument.
  const WString line = u"C:\\Program Files\\a b\\x y arg";
  EXPECT_EQ(Run(line), 0);
  std::string args = ReadHostFile(m_.folder() + "/state/args");
  EXPECT_NE(args.find("x y.exe|arg|"), std::string::npos) << args;

  // A shorter prefix that names a program wins, and the rest are arguments.
  WriteDriveFile(u"C:\\Program Files\\a.exe", script);
  EXPECT_EQ(Run(line), 0);
  args = ReadHostFile(m_.folder() + "/state/args");
  // Once a.exe exists, the prefix "C:\Program Files\a" is found first, so "b\x", "y" and "arg"
  // become arguments.
  EXPECT_NE(args.find("a.exe|b\\x|y|arg|"), std::string::npos) << args;
}

TEST_F(ProcessesTest, TheChildGetsNoDescriptorOfOurs) {
  // A descriptor left inheritable by mistake must not reach the child either.
  int leaky[2];
  // pipe() leaves both ends inheritable (no close-on-exec), so the descriptors would reach the
  // child if Start did not close them.
  ASSERT_EQ(::pipe(leaky), 0);
  environment().Set(u"TAVREL_STANDIN_LINGER_MS", u"60000");
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().Start(kTray, StartOptions{}, &child), ERROR_SUCCESS);
  ::close(leaky[0]);
  ::close(leaky[1]);
  const pid_t pid = static_cast<pid_t>(child->ProcessId());
  // Once it recorded its start it is past its own start-up.
  ASSERT_TRUE(WaitFor([&] { return StandinStarts().size() == 1; }, 60));
  std::map<int, std::string> fds;
  // /proc/<pid>/fd lists each open descriptor of the child as a link to what it refers to.
  for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path()).string();
  ::kill(pid, SIGKILL);
  EXPECT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);

  const std::string log = fs::canonical(m_.folder() + "/state/process.log").string();
  // 3 is the pipe its whole exit code goes back on.
  EXPECT_EQ(fds[3].rfind("pipe:", 0), 0u) << fds[3];
  fds.erase(3);
  // The child has only stdin from /dev/null and stdout and stderr on the log; neither end of the
  // inheritable pipe reached it.
  std::map<int, std::string> want = {{0, "/dev/null"}, {1, log}, {2, log}};
  EXPECT_EQ(fds, want);
}

TEST_F(ProcessesTest, AWholeExitCodeComesBackOnlyFromTheChildItself) {
  // A host status keeps 8 bits: 9009 ends the process with 49 (9009 & 255).
  struct Case {
    const char* body;
    uint32_t want;
  } cases[] = {
      {"echo \"$$ 9009\" >&3; exit 49", 9009},
      // Its low bits must be the status it ended with.
      {"echo \"$$ 9009\" >&3; exit 3", 3},
      // A record of another process (a program it started) is not its own.
      {"echo \"1 9009\" >&3; exit 49", 49},
      {"echo \"$$ junk\" >&3; exit 49", 49},
      {"exit 49", 49},
  };
  for (const auto& c : cases) {
    // The script is rewritten for each case, and the child reports "pid code" on descriptor 3.
    // 9009 is accepted only when the pid is the child's own and 9009 & 255 equals the status it
    // exited with; otherwise the plain status is used.
    WriteDriveFile(u"C:\\Tools\\exits.exe", std::string("#!/bin/sh\n") + c.body + "\n");
    EXPECT_EQ(Run(u"C:\\Tools\\exits.exe"), c.want) << c.body;
  }
}

TEST_F(ProcessesTest, StartingAsTheDesktopUserNeedsAdministratorRights) {
  std::unique_ptr<UserToken> token;
  // The test machine is an administrator, so it gets the desktop user's token and may enable the
  // quota privilege needed to start with it.
  ASSERT_EQ(processes().OpenShellToken(&token), ERROR_SUCCESS);
  ASSERT_TRUE(token);
  EXPECT_EQ(processes().EnablePrivilege(u"SeIncreaseQuotaPrivilege"), ERROR_SUCCESS);
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().StartWithToken(*token, WString(kBrowser) + u" http://x/", &child),
            ERROR_SUCCESS);
  ASSERT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(StandinStarts().size(), 1u);
  EXPECT_EQ(StandinStarts()[0]["program"], "iexplore");

  auto& p = m_.platform();
  // A second Processes over the same files, environment, registry and mutex folder, but without
  // administrator rights.
  ProcessesOptions options{m_.folder(), m_.folder() + "/state/mutex", /*admin=*/false};
  auto user = CreateEmulatedProcesses(options, p.files(), p.environment(), p.registry());
  EXPECT_EQ(user->EnablePrivilege(u"SeIncreaseQuotaPrivilege"), ERROR_NOT_ALL_ASSIGNED);
  ASSERT_EQ(user->OpenShellToken(&token), ERROR_SUCCESS);
  EXPECT_EQ(user->StartWithToken(*token, kBrowser, &child), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(child);
  EXPECT_EQ(StandinStarts().size(), 1u);
}

TEST_F(ProcessesTest, ShellExecuteOpensAUrlThroughItsAssociation) {
  // In the command, %1 is replaced by the URL and %* by the request's parameters.
  Associate(u"http\\shell\\open\\command", u"\"" + WString(kBrowser) + u"\" -nohome \"%1\" %*");
  ShellExecuteRequest request;
  // The & and %20 in the URL must reach the browser unchanged, as a single argument.
  request.file = u"http://bank.example/login?a=1&b=%20";
  request.parameters = u"extra";
  request.wantProcess = true;
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().ShellExecute(request, &child), ERROR_SUCCESS);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);

  // A command without %1 gets the URL appended, quoted; expandable commands
  // are expanded first.
  Associate(u"tavrelx\\shell\\open\\command",
            u"\"%ProgramFiles%\\Internet Explorer\\iexplore.exe\"", REG_EXPAND_SZ);
  request = ShellExecuteRequest{};
  request.file = u"tavrelx:open a page";
  ASSERT_EQ(processes().ShellExecute(request, &child), ERROR_SUCCESS);
  // Without wantProcess no handle comes back, so the test waits for the second log entry instead.
  EXPECT_FALSE(child) << "no handle without wantProcess";
  ASSERT_TRUE(WaitFor([&] { return StandinStarts().size() == 2; }, 60));

  auto starts = StandinStarts();
  EXPECT_EQ(starts[0]["program"], "iexplore");
  EXPECT_EQ(starts[0]["args"],
            nlohmann::json::array({"-nohome", "http://bank.example/login?a=1&b=%20", "extra"}));
  // The command has no %1, so the URL is appended as one quoted argument, blanks included.
  EXPECT_EQ(starts[1]["args"], nlohmann::json::array({"tavrelx:open a page"}));

  request = ShellExecuteRequest{};
  request.file = u"nosuchscheme://x";
  // An unknown scheme has no class key, and the verb "edit" has no command under http, so both
  // give ERROR_NO_ASSOCIATION.
  EXPECT_EQ(processes().ShellExecute(request, &child), ERROR_NO_ASSOCIATION);
  request.file = u"http://bank.example/";
  request.verb = u"edit";
  EXPECT_EQ(processes().ShellExecute(request, &child), ERROR_NO_ASSOCIATION);
}

TEST_F(ProcessesTest, ShellExecuteOfProgramsAndDocuments) {
  ShellExecuteRequest request;
  // When the file is itself a program, it is started directly, with parameters parsed by the same
  // quoting rules as a command line.
  request.file = kTray;
  request.parameters = u"tavrel_assistant.exe 103 \"a b\"";
  request.wantProcess = true;
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(processes().ShellExecute(request, &child), ERROR_SUCCESS);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);

  WriteDriveFile(u"C:\\Users\\User\\Documents\\page.htm", "<html></html>");
  // A document goes from its extension to a class name (.htm to htmlfile), and then to that
  // class's open command.
  Associate(u".htm", u"htmlfile");
  Associate(u"htmlfile\\shell\\open\\command", u"\"" + WString(kBrowser) + u"\" %1");
  request = ShellExecuteRequest{};
  request.file = u"C:\\Users\\User\\Documents\\page.htm";
  request.wantProcess = true;
  ASSERT_EQ(processes().ShellExecute(request, &child), ERROR_SUCCESS);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);

  auto starts = StandinStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["program"], "ostsystray");
  EXPECT_EQ(starts[0]["args"], nlohmann::json::array({"tavrel_assistant.exe", "103", "a b"}));
  EXPECT_EQ(starts[1]["program"], "iexplore");
  EXPECT_EQ(starts[1]["args"], nlohmann::json::array({"C:\\Users\\User\\Documents\\page.htm"}));

  WriteDriveFile(u"C:\\Users\\User\\Documents\\data.zzq", "x");
  // An unknown extension, a missing document and a missing folder each give their own error.
  const std::pair<const char16_t*, int32_t> failures[] = {
      {u"C:\\Users\\User\\Documents\\data.zzq", ERROR_NO_ASSOCIATION},
      {u"C:\\Users\\User\\Documents\\missing.htm", ERROR_FILE_NOT_FOUND},
      {u"C:\\Nowhere\\missing.exe", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& [file, want] : failures) {
    request.file = file;
    EXPECT_EQ(processes().ShellExecute(request, &child), want) << WideToUtf8(file);
    EXPECT_FALSE(child);
  }
}

// OtherProcessTries runs mutex_holder on the name. Without a release file it waits for the helper
// and returns its exit code: 10 when the mutex is held elsewhere, 0 when the helper took it. With
// a release file the helper is only started, kept in holder_, and keeps the mutex until that file
// appears.
class MutexTest : public ProcessesTest {
 protected:
  // Runs the helper that tries the mutex from another process.
  int64_t OtherProcessTries(const std::string& name, const std::string& releaseFile = "") {
    WString line = W(Testing::BinDir() + "/mutex_holder") + u" " + QuoteArgument(W(name));
    if (!releaseFile.empty()) line += u" " + QuoteArgument(W(releaseFile));
    if (releaseFile.empty()) return Run(line);
    EXPECT_EQ(processes().Start(line, StartOptions{}, &holder_), ERROR_SUCCESS);
    return 0;
  }
  std::unique_ptr<ProcessHandle> holder_;
};

TEST_F(MutexTest, OneHolderPerMachine) {
  const WString name = u"{DC389011-93B1-4A9F-A3F9-F437986FDCB0}";
  std::unique_ptr<MutexHandle> first, second;
  bool exists = true;
  ASSERT_EQ(processes().CreateMutex(name, &first, &exists), ERROR_SUCCESS);
  ASSERT_TRUE(first);
  EXPECT_FALSE(exists);

  // A second open in this process, and the namespaces being one.
  for (WString other : {name, u"Global\\" + name, u"Local\\" + name}) {
    EXPECT_EQ(processes().CreateMutex(other, &second, &exists), ERROR_SUCCESS);
    EXPECT_TRUE(exists) << WideToUtf8(other);
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(OtherProcessTries(WideToUtf8(name)), 10);

  // Dropping the only handle lets the mutex go, so the helper can now take it.
  first.reset();
  EXPECT_EQ(OtherProcessTries(WideToUtf8(name)), 0);
  ASSERT_EQ(processes().CreateMutex(u"Global\\" + name, &first, &exists), ERROR_SUCCESS);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(first);
}

TEST_F(MutexTest, HeldByAnotherProcessUntilItLetsGo) {
  const std::string release = m_.folder() + "/release";
  // A non-ASCII name with a blank is quoted on the command line. The helper creates release +
  // ".held" once it holds the mutex.
  OtherProcessTries("互斥 name", release);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(release + ".held"); }, 60));
  std::unique_ptr<MutexHandle> mutex;
  bool exists = false;
  ASSERT_EQ(processes().CreateMutex(u"互斥 name", &mutex, &exists), ERROR_SUCCESS);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(mutex);

  // Writing the release file lets the helper give up the mutex and exit with 0.
  std::ofstream(release) << "go";
  ASSERT_EQ(holder_->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(holder_->ExitCode(), 0u);
  ASSERT_EQ(processes().CreateMutex(u"互斥 name", &mutex, &exists), ERROR_SUCCESS);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(mutex);
}

TEST_F(MutexTest, AChildStartedWhileItIsHeldDoesNotKeepIt) {
  std::unique_ptr<MutexHandle> mutex;
  bool exists = false;
  ASSERT_EQ(processes().CreateMutex(u"single-run", &mutex, &exists), ERROR_SUCCESS);
  ASSERT_TRUE(mutex);
  environment().Set(u"TAVREL_STANDIN_LINGER_MS", u"60000");
  std::unique_ptr<ProcessHandle> child;
  // The child starts while the parent still holds the mutex.
  ASSERT_EQ(processes().Start(kTray, StartOptions{}, &child), ERROR_SUCCESS);

  // Once the parent lets go, the mutex is free even though the child still runs, so the child did
  // not inherit the hold.
  mutex.reset();
  ASSERT_EQ(processes().CreateMutex(u"single-run", &mutex, &exists), ERROR_SUCCESS);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(mutex);
  EXPECT_EQ(child->ExitCode(), STILL_ACTIVE);
  ::kill(static_cast<pid_t>(child->ProcessId()), SIGKILL);
  EXPECT_EQ(child->Wait(INFINITE), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace Kestrane::Platform
