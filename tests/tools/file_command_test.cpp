// `tavrelctl file`: staging and showing what the emulated PC's file system
// refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

RunResult Ctl(const std::string& machine, std::vector<std::string> args) {
  args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine, "file"});
  return RunProgram(args);
}

// "name: value" lines as a map.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

TEST(FileCommand, PutsAndDeletesFilesThroughTheFileSystemsRules) {
  TestMachine m;
  TempDir dir;
  const std::string source = dir.path() + "/payload";
  std::ofstream(source, std::ios::binary) << std::string("a\0b", 3);
  const std::string target = "C:\\Program Files\\New Vendor\\x.dll";
  RunResult r = Ctl(m.folder(), {"put", target, "--from", source});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, target + ": 3 bytes\n");
  std::string bytes;
  ASSERT_EQ(m.platform().files().ReadFile(Platform::W(target), &bytes), 0);
  EXPECT_EQ(bytes, std::string("a\0b", 3));
  ASSERT_EQ(Ctl(m.folder(), {"put", target, "--text", "replaced"}).exitCode, 0);
  ASSERT_EQ(m.platform().files().ReadFile(Platform::W(target), &bytes), 0);
  EXPECT_EQ(bytes, "replaced");

  // A read-only file is refused, as the platform refuses it.
  ASSERT_EQ(Ctl(m.folder(), {"attrib", "+R", target}).exitCode, 0);
  EXPECT_EQ(Ctl(m.folder(), {"put", target, "--text", "x"}).exitCode, 1);
  EXPECT_EQ(Ctl(m.folder(), {"delete", target}).exitCode, 1);
  ASSERT_EQ(Ctl(m.folder(), {"attrib", "-R", target}).exitCode, 0);
  ASSERT_EQ(Ctl(m.folder(), {"delete", target}).exitCode, 0);
  EXPECT_EQ(m.platform().files().GetAttributes(Platform::W(target)), 0xFFFFFFFFu);
  EXPECT_EQ(Ctl(m.folder(), {"delete", target}).exitCode, 1);
  // Without content, or from a file that is not there.
  EXPECT_EQ(Ctl(m.folder(), {"put", target}).exitCode, 1);
  EXPECT_EQ(Ctl(m.folder(), {"put", target, "--from", dir.path() + "/none"}).exitCode, 1);
}

TEST(FileCommand, StagesAndShowsAttributesAndHolds) {
  TestMachine m;
  const std::string hosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
  ASSERT_EQ(m.platform().files().WriteFile(Platform::W(hosts), "127.0.0.1 localhost\n"), 0);

  RunResult r = Ctl(m.folder(), {"show", "c:\\windows\\system32\\DRIVERS\\etc\\hosts"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto f = Fields(r.out);
  EXPECT_EQ(f["path"], "c:\\windows\\system32\\DRIVERS\\etc\\hosts");
  EXPECT_EQ(f["host path"], m.HostPath(u"C:\\Windows\\System32\\drivers\\etc\\hosts"));
  EXPECT_EQ(f["exists"], "yes");
  EXPECT_EQ(f["type"], "file");
  EXPECT_EQ(f["size"], "20");
  EXPECT_EQ(f["attributes"], "NORMAL");
  EXPECT_EQ(f["lock"], "none");

  r = Ctl(m.folder(), {"attrib", "+R", hosts});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Fields(Ctl(m.folder(), {"show", hosts}).out)["attributes"], "READONLY");
  EXPECT_EQ(m.platform().files().CheckWriteAccess(Platform::W(hosts)), 5);
  ASSERT_EQ(Ctl(m.folder(), {"attrib", "-R", hosts}).exitCode, 0);
  EXPECT_EQ(Fields(Ctl(m.folder(), {"show", hosts}).out)["attributes"], "NORMAL");

  ASSERT_EQ(Ctl(m.folder(), {"lock", hosts}).exitCode, 0);
  EXPECT_EQ(Fields(Ctl(m.folder(), {"show", hosts}).out)["lock"].substr(0, 5), "open ");
  ASSERT_EQ(Ctl(m.folder(), {"lock", "--exclusive", hosts}).exitCode, 0);
  EXPECT_EQ(Fields(Ctl(m.folder(), {"show", hosts}).out)["lock"].substr(0, 10), "exclusive ");
  EXPECT_EQ(m.platform().files().CheckWriteAccess(Platform::W(hosts)), 32);
  ASSERT_EQ(Ctl(m.folder(), {"unlock", hosts}).exitCode, 0);
  EXPECT_EQ(Fields(Ctl(m.folder(), {"show", hosts}).out)["lock"], "none");
  EXPECT_EQ(m.platform().files().CheckWriteAccess(Platform::W(hosts)), 0);

  r = Ctl(m.folder(), {"show", "C:\\Windows"});
  f = Fields(r.out);
  EXPECT_EQ(f["type"], "folder");
  EXPECT_EQ(f["attributes"], "DIRECTORY");
  r = Ctl(m.folder(), {"show", "C:\\Windows\\none.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Fields(r.out)["exists"], "no");
}

TEST(FileCommand, StagingWorksBelowWindowsOnAMachineWithoutRights) {
  // The PC stages its own state; the user's rights apply to programs only.
  TestMachine m("win10-x64-user");
  const std::string hosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
  RunResult r = Ctl(m.folder(), {"attrib", "+R", hosts});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Ctl(m.folder(), {"lock", hosts});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto f = Fields(Ctl(m.folder(), {"show", hosts}).out);
  EXPECT_EQ(f["attributes"], "READONLY");
  EXPECT_EQ(f["lock"].substr(0, 5), "open ");
}

TEST(FileCommand, MistakesAnswerOneWithAReason) {
  TestMachine m;
  ASSERT_EQ(m.platform().files().WriteFile(u"C:\\Users\\Public\\a.txt", "a"), 0);
  const std::string a = "C:\\Users\\Public\\a.txt";
  struct Case {
    std::vector<std::string> args;
    const char* reason;  // a word the message holds
  } cases[] = {
      {{}, "usage"},
      {{"frobnicate", a}, "unknown file command"},
      {{"lock"}, "usage"},
      {{"lock", "--shared", a}, "unknown option --shared"},
      {{"lock", a, "C:\\Users\\Public\\b.txt"}, "usage"},
      {{"lock", "C:\\Users\\Public\\none.txt"}, "no such file"},
      {{"lock", "C:\\NoFolder\\none.txt"}, "no such folder"},
      {{"lock", "C:\\Users\\Public"}, "folder"},
      {{"lock", "/etc/hostname"}, "drive C:"},
      {{"unlock", a}, "nothing holds it"},
      {{"unlock"}, "usage"},
      {{"unlock", "--all"}, "unknown option --all"},
      {{"attrib", a}, "usage"},
      {{"attrib", "+R"}, "usage"},
      {{"attrib", "+X", a}, "unknown attribute change +X"},
      {{"attrib", "+R", "-R", a}, "set and cleared"},
      {{"attrib", "+R", "C:\\Users\\Public\\none.txt"}, "no such file"},
      {{"show"}, "usage"},
      {{"show", "C:\\bad|name"}, "not a valid file name"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.args) shown += w + " ";
    SCOPED_TRACE(shown);
    RunResult r = Ctl(m.folder(), c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // Nothing of that changed the file.
  auto f = Fields(Ctl(m.folder(), {"show", a}).out);
  EXPECT_EQ(f["attributes"], "NORMAL");
  EXPECT_EQ(f["lock"], "none");
}

}  // namespace
}  // namespace Kestrane::Testing
