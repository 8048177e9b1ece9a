// The system programs installers are run with (cmd.exe, regsvr32.exe,
// msiexec.exe), started on a fresh emulated PC as the assistant starts them,
// as real child processes that change the emulated PC.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::ReadHostFile;
using Testing::TestMachine;

class WinToolsTest : public ::testing::Test {
 protected:
  explicit WinToolsTest(const std::string& profile = "win10-x64") : m_(profile) {}
  void SetUp() override {
    m_.InstallPrograms();
    m_.MakeCurrent();
  }
  void TearDown() override {
    // What the programs printed, a sanitizer's report included.
    Testing::FailOnSanitizerReport("a program of the emulated PC", 0, Log());
  }

  // Runs a command line on the emulated PC to its end: its exit code.
  uint32_t Run(WStringView line) {
    std::unique_ptr<ProcessHandle> child;
    int32_t e = Platform::Current().processes().Start(line, StartOptions{}, &child);
    EXPECT_EQ(e, ERROR_SUCCESS) << "cannot start " << WideToUtf8(line);
    if (e) return 0xDEADBEEF;
    EXPECT_EQ(child->Wait(60000), WAIT_OBJECT_0)
        << WideToUtf8(line) << " did not end within a minute";
    return child->ExitCode();
  }

  Files& files() { return Platform::Current().files(); }
  bool Exists(WStringView path) { return files().GetAttributes(path) != INVALID_FILE_ATTRIBUTES; }
  std::string Read(WStringView path) {
    std::string bytes;
    EXPECT_EQ(files().ReadFile(path, &bytes), ERROR_SUCCESS) << WideToUtf8(path);
    return bytes;
  }
  void Write(WStringView path, const std::string& bytes) {
    ASSERT_EQ(files().CreateDirectory(PathFolder(path)), ERROR_SUCCESS);
    ASSERT_EQ(files().WriteFile(path, bytes), ERROR_SUCCESS) << WideToUtf8(path);
  }
  // A stand-in program on the drive that records its arguments.
  void PlaceRecorder(WStringView windowsPath) {
    std::string host = m_.HostPath(windowsPath);
    fs::create_directories(fs::path(host).parent_path());
    fs::create_symlink(Testing::BinDir() + "/tavrel_standin", host);
  }
  std::string Log() { return ReadHostFile(m_.folder() + "/state/process.log"); }
  std::vector<nlohmann::json> Starts(const std::string& program) {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadHostFile(m_.folder() + "/state/standins.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["program"] == program) out.push_back(j);
    }
    return out;
  }

  TestMachine m_;
};

TEST_F(WinToolsTest, CmdEndsWithTheCodeOfWhatItRan) {
  struct Case {
    const char16_t* line;
    uint32_t code;
  } cases[] = {
      {u"cmd.exe /c exit 7", 7},
      // Past the 8 bits of a host status.
      {u"cmd /C \"exit 1603\"", 1603},
      {u"C:\\Windows\\System32\\cmd.exe /c exit /b 3010", 3010},
      {u"cmd.exe /c", 0},
      {u"cmd.exe /c nosuchprogram --flag", 9009},
      {u"cmd.exe /c \"C:\\no such folder\\setup.exe\"", 9009},
      // && runs on success, || on failure, & always.
      {u"cmd /c exit 0 && echo no", 0},
      {u"cmd /c nosuchprogram || exit 5", 5},
      {u"cmd /c nosuchprogram && exit 5", 9009},
      {u"cmd /c nosuchprogram & exit 6", 6},
      {u"cmd /c \"exit 4\" & rem", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.code) << WideToUtf8(c.line);
  EXPECT_NE(Log().find("'nosuchprogram' is not recognized as an internal or external command,\r\n"
                       "operable program or batch file."),
            std::string::npos)
      << Log();
  // As the real one: a quoted path that names no file loses its quotes.
  EXPECT_NE(Log().find("'C:\\no' is not recognized"), std::string::npos) << Log();
  // Each start is on record, as the other stand-ins' are.
  auto starts = Starts("cmd");
  ASSERT_EQ(starts.size(), std::size(cases));
  EXPECT_EQ(starts[0]["args"], nlohmann::json::array({"/c", "exit", "7"}));
}

TEST_F(WinToolsTest, CmdRunsProgramsWithTheirQuotesAsCmdHandlesThem) {
  PlaceRecorder(u"C:\\Program Files\\Vendor\\tool.exe");
  struct Case {
    const char16_t* line;
    nlohmann::json args;
  } cases[] = {
      // The classic form: outer quotes stripped, inner ones kept.
      {u"cmd.exe /c \"\"C:\\Program Files\\Vendor\\tool.exe\" \"a b\" c\"", {"a b", "c"}},
      // Exactly two quotes around a file's name with blanks: kept.
      {u"cmd.exe /c \"C:\\Program Files\\Vendor\\tool.exe\" /S", {"/S"}},
      {u"cmd /s /c \"\"C:\\Program Files\\Vendor\\tool.exe\" x\"", {"x"}},
      // Variables are the emulated PC's; ^ escapes an operator.
      {u"cmd /c \"\"%ProgramW6432%\\Vendor\\tool.exe\" a^&b\"", {"a&b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), 0u) << WideToUtf8(c.line) << "\n" << Log();
  auto starts = Starts("tool");
  ASSERT_EQ(starts.size(), std::size(cases)) << Log();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(starts[i]["args"], cases[i].args) << WideToUtf8(cases[i].line);

  // The program's exit code is cmd's, whole.
  Platform::Current().environment().Set(u"TAVREL_STANDIN_EXIT", u"42");
  EXPECT_EQ(Run(u"cmd.exe /c \"C:\\Program Files\\Vendor\\tool.exe\""), 42u);
}

TEST_F(WinToolsTest, CmdBuiltinsChangeTheEmulatedDrive) {
  Write(u"C:\\Temp\\setup\\payload.dll", "payload");
  EXPECT_EQ(Run(u"cmd.exe /c md \"C:\\Program Files\\Vendor\\Sub\""), 0u);
  EXPECT_TRUE(Exists(u"C:\\Program Files\\Vendor\\Sub"));
  EXPECT_EQ(Run(u"cmd.exe /c mkdir \"C:\\Program Files\\Vendor\\Sub\""), 1u);

  EXPECT_EQ(Run(u"cmd /c copy /y C:\\Temp\\setup\\payload.dll \"C:\\Program Files\\Vendor\""), 0u);
  EXPECT_EQ(Read(u"C:\\Program Files\\Vendor\\payload.dll"), "payload");
  EXPECT_EQ(Run(u"cmd /c copy C:\\Temp\\setup\\missing.dll C:\\Temp\\x.dll"), 1u);
  EXPECT_FALSE(Exists(u"C:\\Temp\\x.dll"));

  EXPECT_EQ(Run(u"cmd /c echo installed>\"C:\\Program Files\\Vendor\\state.txt\""), 0u);
  EXPECT_EQ(Run(u"cmd /c echo again>>\"C:\\Program Files\\Vendor\\state.txt\" 2>&1"), 0u);
  // As the real one, the blank before a later redirection is echoed.
  EXPECT_EQ(Read(u"C:\\Program Files\\Vendor\\state.txt"), "installed\r\nagain \r\n");
  EXPECT_EQ(Run(u"cmd /c echo hidden >nul"), 0u);
  EXPECT_EQ(Log().find("hidden"), std::string::npos);

  // A read-only file stays without /f (and del still answers 0).
  ASSERT_EQ(
      files().SetAttributes(u"C:\\Program Files\\Vendor\\payload.dll", FILE_ATTRIBUTE_READONLY),
      ERROR_SUCCESS);
  EXPECT_EQ(Run(u"cmd /c del /q \"C:\\Program Files\\Vendor\\payload.dll\""), 0u);
  EXPECT_TRUE(Exists(u"C:\\Program Files\\Vendor\\payload.dll"));
  EXPECT_EQ(Run(u"cmd /c del /f /q \"C:\\Program Files\\Vendor\\payload.dll\""), 0u);
  EXPECT_FALSE(Exists(u"C:\\Program Files\\Vendor\\payload.dll"));
  EXPECT_EQ(Run(u"cmd /c del C:\\Temp\\never.txt"), 0u);
  EXPECT_NE(Log().find("Could Not Find C:\\Temp\\never.txt"), std::string::npos) << Log();

  // rd without /s keeps a folder that holds something.
  EXPECT_EQ(Run(u"cmd /c rd \"C:\\Program Files\\Vendor\""), 145u);
  EXPECT_TRUE(Exists(u"C:\\Program Files\\Vendor\\state.txt"));
  EXPECT_EQ(Run(u"cmd /c rd /s /q \"C:\\Program Files\\Vendor\""), 0u);
  EXPECT_FALSE(Exists(u"C:\\Program Files\\Vendor"));
}

TEST_F(WinToolsTest, ThirtyTwoBitAndSixtyFourBitCmdSeeTheirOwnSystemFolder) {
  // The assistant is a 32-bit program: "cmd.exe" is the SysWOW64 one, whose
  // System32 is SysWOW64; Sysnative reaches the 64-bit one.
  ASSERT_EQ(files().CreateDirectory(u"C:\\Temp"), ERROR_SUCCESS);
  EXPECT_EQ(Run(u"cmd.exe /c copy C:\\Windows\\System32\\kernel32.dll C:\\Temp\\k32.dll"), 0u);
  EXPECT_EQ(Run(u"C:\\Windows\\Sysnative\\cmd.exe /c copy C:\\Windows\\System32\\kernel32.dll "
                u"C:\\Temp\\k64.dll"),
            0u);
  const std::string drive = m_.machine()->drivePath('C');
  EXPECT_EQ(Read(u"C:\\Temp\\k32.dll"), ReadHostFile(drive + "/Windows/SysWOW64/kernel32.dll"));
  EXPECT_EQ(Read(u"C:\\Temp\\k64.dll"), ReadHostFile(drive + "/Windows/System32/kernel32.dll"));
  EXPECT_NE(Read(u"C:\\Temp\\k32.dll"), Read(u"C:\\Temp\\k64.dll"));
}

}  // namespace
}  // namespace Kestrane::Platform
