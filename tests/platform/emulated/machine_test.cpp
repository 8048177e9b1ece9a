/*
 * Exercises the emulated machine folder. Machine::Open turns an empty folder into a machine with
 * the default profile, and Machine::Create writes a chosen built-in profile that a later Open
 * reads back. A platform built over an opened machine takes its bitness, program path and registry
 * version record from that profile. InstallProgramLinks points program and system-tool names on
 * drive C at host binaries. Open refuses a plain file, a machine without registry.db, and a
 * damaged or mistyped machine.json, giving an error that names the cause and leaving the document
 * untouched.
 */
#include "platform/emulated/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;

// An empty folder is not an error: Open creates the machine there, and the profile name it reports
// shows which built-in profile is the default.
TEST(Machine, MadeOnFirstUseAndReopenedWithItsProfile) {
  Testing::TempDir dir;
  std::string error;
  fs::create_directories(dir.path() + "/empty");
  auto made = Machine::Open(dir.path() + "/empty", &error);
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(made->profile().name, "win10-x64");

  MachineProfile p;
  ASSERT_TRUE(Machine::BuiltinProfile("winxp-x86", &p));
  ASSERT_TRUE(Machine::Create(dir.path() + "/xp", p, &error)) << error;
  // The machine goes into a shared_ptr because CreateEmulatedPlatform takes shared ownership of
  // the machine it runs on.
  auto xp = std::shared_ptr<Machine>(Machine::Open(dir.path() + "/xp", &error));
  ASSERT_TRUE(xp) << error;
  EXPECT_EQ(xp->profile().version.major, 5u);
  EXPECT_EQ(xp->profile().version.csdVersion, u"Service Pack 3");
  EXPECT_FALSE(xp->profile().os64);
  // On a 32-bit profile the assistant is a native program, so it is not under WOW64 and lives
  // under "Program Files" rather than "Program Files (x86)".
  auto platform = CreateEmulatedPlatform(xp, ProcessKind::Assistant, "tavrel_assistant", &error);
  ASSERT_TRUE(platform) << error;
  EXPECT_FALSE(platform->systemInfo().IsWow64Process());
  EXPECT_EQ(platform->files().ModuleFileName(),
            u"C:\\Program Files\\Kestrane\\Tavrel\\tavrel_assistant.exe");
  std::unique_ptr<RegistryKey> key;
  // The version record must come from the XP profile rather than the default one, which shows that
  // Create seeded the registry from the profile it was given.
  ASSERT_EQ(
      platform->registry().OpenKey(
          Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ, &key),
      ERROR_SUCCESS);
  WString product;
  EXPECT_EQ(RegReadString(*key, u"ProductName", &product), ERROR_SUCCESS);
  EXPECT_EQ(product, u"Microsoft Windows XP");
}

TEST(Machine, AssistantOnA64BitSystemIsA32BitProgram) {
  // TestMachine uses the 64-bit default profile and runs the assistant as a 32-bit program, so it
  // runs under WOW64 and is installed under "Program Files (x86)".
  Testing::TestMachine m;
  auto& info = m.platform().systemInfo();
  EXPECT_TRUE(info.Is64BitOs());
  EXPECT_TRUE(info.IsWow64Process());
  EXPECT_TRUE(info.IsAdministrator());
  EXPECT_EQ(m.platform().files().ModuleFileName(),
            u"C:\\Program Files (x86)\\Kestrane\\Tavrel\\tavrel_assistant.exe");
  // The version record is found in both views, as the system keeps it.
  for (uint32_t view : {0u, uint32_t(KEY_WOW64_64KEY), uint32_t(KEY_WOW64_32KEY)}) {
    std::unique_ptr<RegistryKey> key;
    // The view flag is OR'ed into the access mask. 0 gives the default view of this 32-bit
    // process, and the two explicit flags ask for the 64-bit and 32-bit views.
    ASSERT_EQ(m.platform().registry().OpenKey(Hive::LocalMachine,
                                              u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                              KEY_READ | view, &key),
              ERROR_SUCCESS);
    WString product;
    EXPECT_EQ(RegReadString(*key, u"ProductName", &product), ERROR_SUCCESS);
    EXPECT_EQ(product, u"Windows 10 Pro");
  }
  std::string hosts;
  EXPECT_EQ(m.platform().files().ReadFile(u"C:\\Windows\\System32\\drivers\\etc\\hosts", &hosts),
            ERROR_SUCCESS);
  // A fresh machine has a hosts file, but it is empty, so name lookups start with no overrides.
  EXPECT_EQ(hosts, "");
}

TEST(Machine, ProgramLinksAreMadeRenewedButNeverReplaceARealFile) {
  Testing::TestMachine m;
  std::string error;
  // drivePath('C') is the host folder behind drive C, so prog is a host path that the fs calls
  // below can use directly.
  const std::string prog = m.machine()->drivePath('C') + "/Program Files (x86)/Kestrane/Tavrel";
  ASSERT_TRUE(m.machine()->InstallProgramLinks(Testing::BinDir(), &error)) << error;
  EXPECT_EQ(fs::read_symlink(prog + "/tavrel_assistant.exe"),
            Testing::BinDir() + "/tavrel_assistant");
  EXPECT_EQ(fs::read_symlink(prog + "/OSTSysTray.exe"), Testing::BinDir() + "/tavrel_standin");
  EXPECT_EQ(fs::read_symlink(prog + "/VAV_EV_ERE.dll"), Testing::BinDir() + "/libVAV_EV_ERE.so");
  // The system's programs, in both system folders of a 64-bit system.
  for (const char* folder : {"/Windows/System32/", "/Windows/SysWOW64/"})
    for (const char* tool : {"cmd.exe", "regsvr32.exe", "msiexec.exe"})
      EXPECT_EQ(fs::read_symlink(m.machine()->drivePath('C') + folder + tool),
                Testing::BinDir() + "/tavrel_wintools");

  // A dangling link is renewed; an installed update (a real file) is kept.
  fs::remove(prog + "/OSTSysTray.exe");
  // This link points at a path that does not exist, so it counts as dangling, and the next install
  // must renew it.
  fs::create_symlink("/nonexistent/tray", prog + "/OSTSysTray.exe");
  fs::remove(prog + "/tavrel_assistant.exe");
  {
    // A regular file in place of the assistant's link stands for an installed update, which the
    // second install must leave as it is.
    std::FILE* f = std::fopen((prog + "/tavrel_assistant.exe").c_str(), "wb");
    std::fputs("updated", f);
    std::fclose(f);
  }
  ASSERT_TRUE(m.machine()->InstallProgramLinks(Testing::BinDir(), &error)) << error;
  EXPECT_EQ(fs::read_symlink(prog + "/OSTSysTray.exe"), Testing::BinDir() + "/tavrel_standin");
  EXPECT_FALSE(fs::is_symlink(prog + "/tavrel_assistant.exe"));
  EXPECT_EQ(Testing::ReadHostFile(prog + "/tavrel_assistant.exe"), "updated");
}

TEST(Machine, FoldersThatAreNotMachinesAreLeftAlone) {
  Testing::TempDir dir;
  std::string error;
  const std::string file = dir.path() + "/file";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fclose(f);
  // A path that is a regular file is refused, and the error says it is not a folder.
  EXPECT_FALSE(Machine::Open(file, &error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;

  Testing::TestMachine m;
  // Without registry.db, Open fails and names the missing file rather than creating a new
  // registry.
  fs::remove(m.folder() + "/registry.db");
  EXPECT_FALSE(Machine::Open(m.folder(), &error));
  EXPECT_NE(error.find("registry.db: missing"), std::string::npos) << error;

  std::FILE* g = std::fopen((m.folder() + "/machine.json").c_str(), "wb");
  std::fputs("{ not json", g);
  std::fclose(g);
  EXPECT_FALSE(Machine::Open(m.folder(), &error));
  EXPECT_NE(error.find("machine.json: damaged"), std::string::npos) << error;
  // The damaged document is still on disk byte for byte, so a failed Open never rewrites it.
  EXPECT_EQ(Testing::ReadHostFile(m.folder() + "/machine.json"), "{ not json");
  // Members of another type are damage too, never an exception.
  const struct {
    const char* document;
    const char* says;
  } damaged[] = {
      {R"({"kind":5,"format":1})", "not a Tavrel machine document"},
      {R"({"kind":"tavrel-machine","format":1,"profile":{"os":{"major":"ten"}}})",
       "damaged profile"},
      {R"({"kind":"tavrel-machine","format":1,"profile":{"os":{},"user":7}})", "damaged profile"},
  };
  for (const auto& d : damaged) {
    // Each case replaces machine.json whole (0 means the write worked) before Open tries it again.
    ASSERT_EQ(WriteHostFileAtomically(m.folder() + "/machine.json", d.document), 0);
    EXPECT_FALSE(Machine::Open(m.folder(), &error));
    EXPECT_NE(error.find(d.says), std::string::npos) << d.document << ": " << error;
  }

  MachineProfile p;
  Machine::BuiltinProfile("win10-x64", &p);
  // Create fails when the parent of the target path is a regular file, and it reports the reason
  // through error.
  EXPECT_FALSE(Machine::Create(file + "/under-a-file", p, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace Kestrane::Platform
