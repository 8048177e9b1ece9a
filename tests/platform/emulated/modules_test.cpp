// Modules facility of the emulated PC: platform names found as shared
// objects in the platform's search order, loaded and freed.
#include "platform/modules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

namespace fs = std::filesystem;
using Platform::WString;

// Two shared objects told apart by one export: the test token module has
// the maker's table, its other build has not.
const std::string kWithTable = "libtavrel_test_token.so";
const std::string kWithoutTable = "libtavrel_test_token_noaux.so";

class ModulesTest : public ::testing::Test {
 protected:
  void Place(const WString& folder, const std::string& fileName, const std::string& target) {
    std::string at = machine_.HostPath(folder + u"\\" + Platform::W(fileName));
    fs::create_directories(fs::path(at).parent_path());
    fs::remove(at);
    fs::create_symlink(BinDir() + "/" + target, at);
  }
  // 1 with the maker's table, 0 without, -error when not loaded.
  int Load(Platform::WStringView name) {
    std::unique_ptr<Platform::ModuleHandle> module;
    int32_t e = machine_.platform().modules().LoadLibrary(name, &module);
    if (e) return -e;
    EXPECT_NE(module->GetProcAddress("C_GetFunctionList"), nullptr);
    EXPECT_EQ(module->GetProcAddress("NoSuchExport"), nullptr);
    return module->GetProcAddress("E_GetAuxFunctionList") ? 1 : 0;
  }
  TestMachine machine_;
};

TEST_F(ModulesTest, BareNamesFollowTheSearchOrder) {
  const WString program = machine_.machine()->programFolder();
  const WString extra = u"C:\\Tools\\Bin";
  TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  struct Step {
    WString folder;  // where the next, lower-priority copy goes
    int expected;    // what "probe.dll" then loads
  };
  // Each folder gets the other build than the one before it, so every step
  // shows which folder won. Filled from the lowest priority up.
  machine_.platform().environment().Set(u"PATH", u"C:\\Windows\\system32;C:\\Windows;" + extra);
  EXPECT_EQ(Load(u"probe.dll"), -126);
  Place(extra, "libprobe.so", kWithTable);
  EXPECT_EQ(Load(u"probe.dll"), 1);
  Place(
      u"Z:" +
          [&] {
            WString p = Platform::W(cwd.path());
            for (auto& c : p)
              if (c == u'/') c = u'\\';
            return p;
          }(),
      "libprobe.so", kWithoutTable);
  EXPECT_EQ(Load(u"probe.dll"), 0) << "the current folder comes before PATH";
  Place(u"C:\\Windows", "probe.so", kWithTable);
  EXPECT_EQ(Load(u"probe.dll"), 1) << "the Windows folder comes before the current folder";
  Place(u"C:\\Windows\\System32", "libprobe.so", kWithoutTable);
  EXPECT_EQ(Load(u"probe.dll"), 0) << "System32 comes before the Windows folder";
  // A 32-bit program's System32 is SysWOW64.
  EXPECT_TRUE(fs::exists(machine_.machine()->drivePath('C') + "/Windows/SysWOW64/libprobe.so"));
  Place(program, "probe.dll", kWithTable);
  EXPECT_EQ(Load(u"probe.dll"), 1) << "the program's folder comes first";
  fs::current_path(before);
}

TEST_F(ModulesTest, NamesAndErrors) {
  const WString program = machine_.machine()->programFolder();
  Place(program, "libprobe.so", kWithTable);
  Place(u"C:\\Windows", "other.so", kWithoutTable);
  Place(u"C:\\Windows", "plain", kWithoutTable);
  Place(u"C:\\Windows\\Sub", "libnested.so", kWithoutTable);
  Place(program + u"\\Sub", "nested.dll", kWithTable);
  Place(u"C:\\Windows\\Sub", "deeper.dll", kWithoutTable);
  std::ofstream(machine_.HostPath(program + u"\\libbroken.so")) << "not an ELF file\n";
  struct Case {
    const char16_t* name;
    int expected;
  } cases[] = {
      {u"probe.dll", 1},
      {u"PROBE.DLL", 1},  // file names match in any case
      {u"probe", 1},      // ".dll" is implied
      {u"other.dll", 0},
      {u"plain.", 0},  // a trailing dot means no extension
      {u"plain", -126},
      {u"C:\\Windows\\other.dll", 0},
      {u"C:\\Windows\\probe.dll", -126},  // a path is not searched
      {u"missing.dll", -126},
      {u"", -126},
      {u"broken.dll", -193},  // found but not loadable: the search stops there
      // A relative name with a folder is searched below each search folder.
      {u"Sub\\nested.dll", 1},
      {u"Sub\\deeper.dll", 0},
      {u"Sub\\probe.dll", -126},
      {u"Sub\\", -126},
      {u"\\Sub\\deeper.dll", -126},  // rooted: not searched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Platform::WideToUtf8(c.name));
    EXPECT_EQ(Load(c.name), c.expected);
  }
}

TEST_F(ModulesTest, CurrentDirectoryAsAWindowsPath) {
  const fs::path before = fs::current_path();
  fs::current_path(machine_.machine()->drivePath('C') + "/Windows");
  EXPECT_EQ(Platform::WideToUtf8(machine_.platform().files().CurrentDirectory()), "C:\\Windows");
  fs::current_path(machine_.machine()->drivePath('C'));
  EXPECT_EQ(Platform::WideToUtf8(machine_.platform().files().CurrentDirectory()), "C:\\");
  TempDir outside;
  fs::current_path(outside.path());
  std::string expected = "Z:" + outside.path();
  for (auto& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(Platform::WideToUtf8(machine_.platform().files().CurrentDirectory()), expected);
  fs::current_path(before);
}

}  // namespace
}  // namespace Kestrane::Testing
