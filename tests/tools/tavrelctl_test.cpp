// tavrelctl as users and scripts run it: the real program on real machine
// folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace Kestrane::Tools {
namespace {

using Testing::RunProgram;
using Testing::RunResult;

class TavrelctlTest : public ::testing::Test {
 protected:
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(TavrelctlTest, InitThenWriteAndReadASetting) {
  RunResult r = Ctl({"machine", "init"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string key = "HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings";
  r = Ctl({"reg", "add", key, "/v", "closechose", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Ctl({"reg", "query", key, "/v", "closechose"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("HKEY_CURRENT_USER\\Software\\Kestrane\\tavrel_assistant\\Settings"),
            std::string::npos);
  EXPECT_NE(r.out.find("    closechose    REG_DWORD    0x1"), std::string::npos) << r.out;
}

TEST_F(TavrelctlTest, InitRefusesAFolderInUseAndUnknownProfiles) {
  ASSERT_EQ(Ctl({"machine", "init", "--profile", "win7-x86"}).exitCode, 0);
  RunResult again = Ctl({"machine", "init"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  RunResult info = Ctl({"machine", "info"});
  EXPECT_NE(info.out.find("profile: win7-x86"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("windows: 6.1.7601 Service Pack 1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("program folder: C:\\Program Files\\Kestrane\\Tavrel"),
            std::string::npos);

  Testing::TempDir other;
  RunResult bad = RunProgram({Testing::BinDir() + "/tavrelctl", "--machine", other.path() + "/x",
                              "machine", "init", "--profile", "win95"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("unknown profile"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other.path() + "/x"));
}

TEST_F(TavrelctlTest, UserWithoutAdministratorRightsCannotWriteTheMachineHive) {
  ASSERT_EQ(Ctl({"machine", "init", "--no-admin"}).exitCode, 0);
  RunResult r = Ctl({"reg", "add", "HKLM\\SOFTWARE\\Kestrane", "/v", "x", "/d", "1", "/f"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Access is denied"), std::string::npos) << r.err;
  EXPECT_EQ(Ctl({"reg", "add", "HKCU\\Software\\Kestrane", "/v", "x", "/d", "1", "/f"}).exitCode,
            0);
}

TEST_F(TavrelctlTest, MistakesAnswerOneWithAMessage) {
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"frobnicate"}},
      {{"machine", "explode"}},
      {{"reg", "add", "HKXX\\Software", "/f"}},
      {{"reg", "add", "HKCU\\Software\\K", "/v", "a", "/t", "REG_WHAT", "/d", "1", "/f"}},
      {{"reg", "add", "HKCU\\Software\\K", "/v", "a", "/t", "REG_DWORD", "/d", "lots", "/f"}},
      {{"reg", "import", dir_.path() + "/missing.reg"}},
      {{"reg", "query", "HKCU\\Software\\Nothing\\Here"}},
  };
  for (const auto& c : cases) {
    RunResult r = Ctl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(TavrelctlTest, DamagedMachineFoldersAreNamedAndLeftAlone) {
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  const std::string db = pc_ + "/registry.db";
  {
    std::string garbage(8192, '\x5a');
    std::FILE* f = std::fopen(db.c_str(), "wb");
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  const std::string before = Testing::ReadHostFile(db);
  RunResult r = Ctl({"reg", "query", "HKCU\\Software"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("registry.db"), std::string::npos) << r.err;
  EXPECT_EQ(Testing::ReadHostFile(db), before);

  const std::string doc = pc_ + "/machine.json";
  std::FILE* f = std::fopen(doc.c_str(), "wb");
  std::fputs("{\"kind\": \"tavrel-machine\", \"format\": 99}", f);
  std::fclose(f);
  r = Ctl({"machine", "info"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("machine.json: format 99"), std::string::npos) << r.err;

  Testing::TempDir foreign;
  std::FILE* g = std::fopen((foreign.path() + "/notes.txt").c_str(), "wb");
  std::fclose(g);
  r = RunProgram(
      {Testing::BinDir() + "/tavrelctl", "--machine", foreign.path(), "machine", "info"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not a Tavrel machine folder"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(foreign.path() + "/registry.db"));
}

TEST_F(TavrelctlTest, ReadOnlyMachineFolderGivesAClearError) {
  if (RunProgram({"unshare", "-rm", "true"}).exitCode != 0)
    GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  const std::string ctl = Testing::BinDir() + "/tavrelctl";
  // A private mount namespace where the machine folder is read-only.
  RunResult r = RunProgram(
      {"unshare", "-rm", "sh", "-c",
       "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && \"$1\" --machine \"$0\" "
       "reg add 'HKCU\\Software\\K' /v a /d 1 /f",
       pc_, ctl});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("registry.db"), std::string::npos) << r.err;
}

TEST_F(TavrelctlTest, RebootCarriesOutPendingMoves) {
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  std::string drive = pc_ + "/drive_c";
  std::FILE* f = std::fopen((drive + "/update.exe").c_str(), "wb");
  std::fputs("new", f);
  std::fclose(f);
  ASSERT_EQ(Ctl({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "/v",
                 "PendingFileRenameOperations", "/t", "REG_MULTI_SZ", "/d",
                 "\\??\\C:\\update.exe\\0!\\??\\C:\\Program Files\\app.exe", "/f"})
                .exitCode,
            0);
  RunResult r = Ctl({"machine", "reboot"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Testing::ReadHostFile(drive + "/Program Files/app.exe"), "new");
  EXPECT_FALSE(std::filesystem::exists(drive + "/update.exe"));
  EXPECT_EQ(Ctl({"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "/v",
                 "PendingFileRenameOperations"})
                .exitCode,
            1);
}

}  // namespace
}  // namespace Kestrane::Tools
