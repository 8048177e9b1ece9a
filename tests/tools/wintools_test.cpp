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
    int32_t e = files().CreateDirectory(PathFolder(path));
    ASSERT_TRUE(e == ERROR_SUCCESS || e == ERROR_ALREADY_EXISTS) << e;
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
      // No session to stay in: /k ends as /c does.
      {u"cmd.exe /q /d /e:on /k exit 2", 2},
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
      {u"cmd /c start \"\" /wait /b \"C:\\Program Files\\Vendor\\tool.exe\" w", {"w"}},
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
  // start waits only when told; its first quoted word is the title.
  EXPECT_EQ(Run(u"cmd.exe /c start /wait \"Setup\" \"C:\\Program Files\\Vendor\\tool.exe\""), 42u);
  EXPECT_EQ(Run(u"cmd.exe /c start \"C:\\Program Files\\Vendor\\tool.exe\""), 0u);
  EXPECT_EQ(Starts("tool").size(), std::size(cases) + 2);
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

constexpr char16_t kServerKey[] =
    u"SOFTWARE\\Classes\\CLSID\\{0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E}\\InprocServer32";

// A COM server as an installer registers it: in the view of the regsvr32
// that runs it.
const std::vector<std::string> kServerLines = {
    "case \"$1\" in",
    "DllRegisterServer) \"$TAVRELCTL\" reg add "
    "'HKLM\\SOFTWARE\\Classes\\CLSID\\{0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E}\\InprocServer32' "
    "/ve /d \"$0\" /f $REGVIEW >/dev/null ;;",
    "DllUnregisterServer) \"$TAVRELCTL\" reg delete "
    "'HKLM\\SOFTWARE\\Classes\\CLSID\\{0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E}' /f $REGVIEW "
    ">/dev/null ;;",
    "DllInstall) \"$TAVRELCTL\" file put 'C:\\Users\\Public\\installed.txt' --text \"$2 $3\" "
    ">/dev/null ;;",
    "*) exit 1 ;;",
    "esac"};

bool KeyExists(WStringView path, uint32_t view) {
  std::unique_ptr<RegistryKey> key;
  return Platform::Current().registry().OpenKey(Hive::LocalMachine, path, KEY_READ | view, &key) ==
         ERROR_SUCCESS;
}

TEST_F(WinToolsTest, Regsvr32RegistersAScriptLibraryInItsOwnView) {
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\Program Files\\X\\x.dll"), kServerLines);
  // The assistant is 32-bit: its regsvr32 is SysWOW64's, a 32-bit program.
  EXPECT_EQ(Run(u"regsvr32 /s \"C:\\Program Files\\X\\x.dll\""), 0u) << Log();
  EXPECT_TRUE(KeyExists(kServerKey, KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(kServerKey, KEY_WOW64_64KEY));
  EXPECT_EQ(Run(u"C:\\Windows\\Sysnative\\regsvr32.exe /s \"C:\\Program Files\\X\\x.dll\""), 0u);
  EXPECT_TRUE(KeyExists(kServerKey, KEY_WOW64_64KEY));

  EXPECT_EQ(Run(u"regsvr32.exe /u /s \"C:\\Program Files\\X\\x.dll\""), 0u) << Log();
  EXPECT_FALSE(KeyExists(kServerKey, KEY_WOW64_32KEY));
  EXPECT_TRUE(KeyExists(kServerKey, KEY_WOW64_64KEY));

  // DllInstall with its command line; /n leaves DllRegisterServer out.
  EXPECT_EQ(Run(u"regsvr32 /s /n /i:\"per user\" \"C:\\Program Files\\X\\x.dll\""), 0u) << Log();
  EXPECT_EQ(Read(u"C:\\Users\\Public\\installed.txt"), "1 per user");
  EXPECT_FALSE(KeyExists(kServerKey, KEY_WOW64_32KEY));

  // Without /s the box is shown (and its text logged).
  EXPECT_EQ(Run(u"regsvr32 \"C:\\Program Files\\X\\x.dll\""), 0u);
  EXPECT_NE(Log().find("DllRegisterServer in C:\\Program Files\\X\\x.dll succeeded."),
            std::string::npos)
      << Log();
  EXPECT_EQ(Starts("regsvr32").size(), 5u);
}

TEST_F(WinToolsTest, Regsvr32FailuresAnswerItsCodes) {
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\X\\fails.dll"),
                                {"[ \"$1\" = DllRegisterServer ] && exit 2", "exit 0"});
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\X\\noentry.dll"), {"exit 0"});
  Write(u"C:\\X\\binary.dll", "MZ\x90");
  struct Case {
    const char16_t* line;
    uint32_t code;
    const char* message;
  } cases[] = {
      {u"regsvr32 /s C:\\X\\missing.dll", 3, "The specified module could not be found."},
      {u"regsvr32 /s C:\\X\\binary.dll", 3, "is not a valid Win32 application."},
      {u"regsvr32 /s C:\\X\\noentry.dll", 4, "the entry-point DllRegisterServer was not found"},
      {u"regsvr32 /s /u C:\\X\\fails.dll", 4, "the entry-point DllUnregisterServer was not found"},
      {u"regsvr32 /s C:\\X\\fails.dll", 5,
       "the call to DllRegisterServer failed with error code 0x2"},
      {u"regsvr32 /s", 1, "you must provide a binary name"},
      {u"regsvr32 /s /z C:\\X\\fails.dll", 1, "Unrecognized flag: /z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.line), c.code) << WideToUtf8(c.line);
    EXPECT_NE(Log().find(c.message), std::string::npos) << WideToUtf8(c.line) << "\n" << Log();
  }
}

constexpr char16_t kProductCode[] = u"{8A6E2F1C-3B4D-4E5F-9A0B-1C2D3E4F5A6B}";
constexpr char16_t kUninstall[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    u"{8A6E2F1C-3B4D-4E5F-9A0B-1C2D3E4F5A6B}";
// The product code in Windows Installer's packed form.
constexpr char16_t kInstallProperties[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\"
    u"C1F2E6A8D4B3F5E4A9B0C1D2E3F4A5B6\\InstallProperties";

// A package that drops a file and records its properties on install, and
// takes the file away on removal.
std::vector<std::string> PackageLines(const std::string& extra = std::string()) {
  return {"# msi ProductCode={8A6E2F1C-3B4D-4E5F-9A0B-1C2D3E4F5A6B}",
          "# msi ProductName=Bank Signing Add-on",
          "# msi ProductVersion=2.1.0",
          "# msi Manufacturer=Kestrane",
          extra,
          "case \"$1\" in",
          "/i) \"$TAVRELCTL\" file put 'C:\\Program Files (x86)\\Bank\\addon.dll' --text \"$*\" "
          ">/dev/null ;;",
          "/x) \"$TAVRELCTL\" file delete 'C:\\Program Files (x86)\\Bank\\addon.dll' >/dev/null ;;",
          "*) exit 1 ;;",
          "esac"};
}

WString ReadString(WStringView path, WStringView name, uint32_t view) {
  std::unique_ptr<RegistryKey> key;
  WString value;
  if (Platform::Current().registry().OpenKey(Hive::LocalMachine, path, KEY_READ | view, &key) ||
      RegReadString(*key, name, &value))
    return u"(missing)";
  return value;
}

TEST_F(WinToolsTest, MsiexecInstallsAPackageAndItsUninstallStringRemovesIt) {
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\Users\\Public\\Downloads\\setup.msi"),
                                PackageLines());
  EXPECT_EQ(Run(u"msiexec /i \"C:\\Users\\Public\\Downloads\\setup.msi\" /qn /norestart "
                u"INSTALLDIR=\"C:\\Bank Files\" /l*v C:\\Users\\Public\\install.log"),
            0u)
      << Log();
  EXPECT_EQ(Read(u"C:\\Program Files (x86)\\Bank\\addon.dll"), "/i INSTALLDIR=C:\\Bank Files");
  EXPECT_NE(Read(u"C:\\Users\\Public\\install.log").find("MainEngineThread is returning 0"),
            std::string::npos);

  // Registered as Windows Installer registers a 32-bit package.
  EXPECT_EQ(ReadString(kUninstall, u"UninstallString", KEY_WOW64_32KEY),
            u"MsiExec.exe /X" + WString(kProductCode));
  EXPECT_EQ(ReadString(kUninstall, u"DisplayName", KEY_WOW64_32KEY), u"Bank Signing Add-on");
  EXPECT_EQ(ReadString(kUninstall, u"DisplayVersion", KEY_WOW64_32KEY), u"2.1.0");
  EXPECT_EQ(ReadString(kUninstall, u"Publisher", KEY_WOW64_32KEY), u"Kestrane");
  EXPECT_FALSE(KeyExists(kUninstall, KEY_WOW64_64KEY));
  const WString cached = ReadString(kInstallProperties, u"LocalPackage", KEY_WOW64_64KEY);
  ASSERT_TRUE(StartsWithNoCase(cached, u"C:\\Windows\\Installer\\")) << WideToUtf8(cached);
  EXPECT_EQ(Read(cached), ReadHostFile(m_.HostPath(u"C:\\Users\\Public\\Downloads\\setup.msi")));

  // The uninstall string as the registry has it, with the /X glued on.
  const WString uninstall = ReadString(kUninstall, u"UninstallString", KEY_WOW64_32KEY);
  EXPECT_EQ(Run(uninstall + u" /qn"), 0u) << Log();
  EXPECT_FALSE(Exists(u"C:\\Program Files (x86)\\Bank\\addon.dll"));
  EXPECT_FALSE(KeyExists(kUninstall, KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(kInstallProperties, KEY_WOW64_64KEY));
  EXPECT_FALSE(Exists(cached));
  // Now the product is unknown.
  EXPECT_EQ(Run(uninstall + u" /qn"), 1605u);

  auto starts = Starts("msiexec");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1]["args"], nlohmann::json::array({"/X" + WideToUtf8(kProductCode), "/qn"}));
}

TEST_F(WinToolsTest, APackageOpenedThroughTheShellIsInstalledByMsiexec) {
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\Users\\Public\\Downloads\\setup.msi"),
                                PackageLines());
  ShellExecuteRequest request;
  request.file = u"C:\\Users\\Public\\Downloads\\setup.msi";
  request.parameters = u"/qn";
  request.wantProcess = true;
  std::unique_ptr<ProcessHandle> child;
  ASSERT_EQ(Platform::Current().processes().ShellExecute(request, &child), ERROR_SUCCESS);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(60000), WAIT_OBJECT_0) << "msiexec did not end within a minute";
  EXPECT_EQ(child->ExitCode(), 0u) << Log();
  EXPECT_TRUE(KeyExists(kUninstall, KEY_WOW64_32KEY));
  auto starts = Starts("msiexec");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"],
            nlohmann::json::array({"/i", "C:\\Users\\Public\\Downloads\\setup.msi", "/qn"}));
}

TEST_F(WinToolsTest, MsiexecRegistersA64BitPackageInThe64BitView) {
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\Users\\Public\\setup64.msi"),
                                PackageLines("# msi Template=x64;1033"));
  EXPECT_EQ(Run(u"msiexec.exe /package C:\\Users\\Public\\setup64.msi /quiet"), 0u) << Log();
  EXPECT_TRUE(KeyExists(kUninstall, KEY_WOW64_64KEY));
  EXPECT_FALSE(KeyExists(kUninstall, KEY_WOW64_32KEY));
  // Removal by the package's path works as by its code.
  EXPECT_EQ(Run(u"msiexec /x C:\\Users\\Public\\setup64.msi /passive"), 0u) << Log();
  EXPECT_FALSE(KeyExists(kUninstall, KEY_WOW64_64KEY));
}

TEST_F(WinToolsTest, MsiexecFailuresAnswerItsCodesAndLeaveNothingRegistered) {
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\Users\\Public\\broken.msi"),
                                PackageLines("[ \"$1\" = /i ] && exit 2"));
  Write(u"C:\\Users\\Public\\notapackage.msi", "\xd0\xcf\x11\xe0");
  struct Case {
    const char16_t* line;
    uint32_t code;
  } cases[] = {
      {u"msiexec /x {00000000-0000-0000-0000-000000000000} /qn", 1605},
      {u"MsiExec.exe /X{00000000-0000-0000-0000-000000000000}", 1605},
      {u"msiexec /i C:\\nowhere\\setup.msi /qn", 1619},
      {u"msiexec /i C:\\Users\\Public\\notapackage.msi /qn", 1620},
      {u"msiexec /i C:\\Users\\Public\\broken.msi /qn", 1603},
      {u"msiexec /qn", 1639},
      {u"msiexec /i", 1639},
      {u"msiexec /i C:\\Users\\Public\\broken.msi NOTAPROPERTY", 1639},
      {u"msiexec /z C:\\Users\\Public\\broken.msi", 1639},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.code) << WideToUtf8(c.line) << "\n" << Log();
  EXPECT_FALSE(KeyExists(kUninstall, KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(kInstallProperties, KEY_WOW64_64KEY));
  // The failed installation's cached copy went with it.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(m_.HostPath(u"C:\\Windows\\Installer"), ec)) << ec.message();

  // One installation at a time.
  std::unique_ptr<MutexHandle> running;
  bool exists = true;
  ASSERT_EQ(Platform::Current().processes().CreateMutex(u"Global\\_MSIExecute", &running, &exists),
            ERROR_SUCCESS);
  ASSERT_FALSE(exists);
  EXPECT_EQ(Run(u"msiexec /i C:\\Users\\Public\\broken.msi /qn"), 1618u);
}

class WinToolsOn32BitTest : public WinToolsTest {
 protected:
  WinToolsOn32BitTest() : WinToolsTest("win7-x86") {}
};

TEST_F(WinToolsOn32BitTest, OneViewOneSystemFolder) {
  EXPECT_FALSE(Exists(u"C:\\Windows\\SysWOW64\\msiexec.exe"));
  Testing::WriteInstallerScript(m_.HostPath(u"C:\\Users\\Public\\setup.msi"), PackageLines());
  EXPECT_EQ(Run(u"msiexec /i C:\\Users\\Public\\setup.msi /qn"), 0u) << Log();
  const WString uninstall = ReadString(kUninstall, u"UninstallString", 0);
  EXPECT_EQ(uninstall, u"MsiExec.exe /X" + WString(kProductCode));
  // Run as installers often do, through cmd.
  EXPECT_EQ(Run(u"cmd.exe /c \"" + uninstall + u" /qn\""), 0u) << Log();
  EXPECT_FALSE(KeyExists(kUninstall, 0));
  EXPECT_FALSE(Exists(u"C:\\Program Files (x86)\\Bank\\addon.dll"));
}

}  // namespace
}  // namespace Kestrane::Platform
