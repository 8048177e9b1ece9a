/*
 * Tests the emulated machine's file facility and its environment block, each test on its own
 * TestMachine. The file tests cover mapping platform paths to host paths, with case folding, drive
 * letters, rejected names and per-thread 32-bit redirection. They also cover the error codes of
 * reads, writes, deletes and directory calls, and moves done at once or held until
 * ApplyPendingFileMoves runs. Expected host paths are built from the machine's drivePath('C'), so
 * they do not depend on where that drive sits on the host. MakePeWithVersion builds image bytes
 * that GetFileVersion then reads, both whole and cut short.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;

// Joins rest straight onto the drive's host directory, so callers pass rest beginning with '/'.
std::string Drive(Testing::TestMachine& m, const std::string& rest) {
  return m.machine()->drivePath('C') + rest;
}

TEST(FilesPaths, NamesMatchWithoutRegardToCaseAndNewOnesKeepTheirCase) {
  Testing::TestMachine m;
  auto& files = m.platform().files();
  std::string a, b, c;
  ASSERT_EQ(files.MapPath(u"C:\\Windows\\System32\\drivers\\etc\\hosts", &a), ERROR_SUCCESS);
  ASSERT_EQ(files.MapPath(u"c:/WINDOWS/system32/DRIVERS/Etc/HOSTS", &b), ERROR_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, Drive(m, "/Windows/System32/drivers/etc/hosts"));
  // "windows" matches the existing folder and takes its stored case. NewFolder and File.TXT do not
  // exist, so they keep the case given. The ".." removes Sub before anything is looked up, so Sub
  // never needs to exist.
  ASSERT_EQ(files.MapPath(u"C:\\windows\\NewFolder\\Sub\\..\\File.TXT", &c), ERROR_SUCCESS);
  EXPECT_EQ(c, Drive(m, "/Windows/NewFolder/File.TXT"));
}

TEST(FilesPaths, HostPathsAndDrives) {
  Testing::TestMachine m;
  auto& files = m.platform().files();
  // A null host means only the error code is checked for that path.
  struct Case {
    const char16_t* path;
    int32_t error;
    const char* host;
  } cases[] = {
      {u"/etc/hostname", ERROR_SUCCESS, "/etc/hostname"},
      {u"Z:\\etc\\hostname", ERROR_SUCCESS, "/etc/hostname"},
      {u"D:\\data.txt", ERROR_PATH_NOT_FOUND, nullptr},
      {u"C:\\bad|name.txt", ERROR_INVALID_NAME, nullptr},
      {u"C:\\what?.txt", ERROR_INVALID_NAME, nullptr},
      {u"\\\\server\\share\\x", 53, nullptr},
  };
  for (const auto& c : cases) {
    std::string host;
    // Streaming the path names the failing case in the test output.
    EXPECT_EQ(files.MapPath(c.path, &host), c.error) << WideToUtf8(c.path);
    if (c.host) {
      EXPECT_EQ(host, c.host);
    }
  }
}

TEST(FilesPaths, ThirtyTwoBitProgramsSeeSysWow64UnlessRedirectionIsOffForTheThread) {
  Testing::TestMachine m;  // the assistant: a 32-bit program on a 64-bit system
  auto& files = m.platform().files();
  // The error code is ignored here, so a path that fails to map shows up as an empty host string
  // in the comparison.
  auto map = [&](const char16_t* p) {
    std::string host;
    files.MapPath(p, &host);
    return host;
  };
  // On this default machine, System32 below the Windows folder is sent to SysWOW64.
  EXPECT_EQ(map(u"C:\\Windows\\System32\\x.dll"), Drive(m, "/Windows/SysWOW64/x.dll"));
  EXPECT_EQ(map(u"C:\\Windows\\System32\\drivers\\etc\\hosts"),
            Drive(m, "/Windows/System32/drivers/etc/hosts"))
      << "drivers\\etc is shared";
  // Sysnative is the way through to the real System32 while redirection is on.
  EXPECT_EQ(map(u"C:\\Windows\\Sysnative\\x.dll"), Drive(m, "/Windows/System32/x.dll"));
  EXPECT_TRUE(files.SetThreadRedirection(false));
  EXPECT_EQ(map(u"C:\\Windows\\System32\\x.dll"), Drive(m, "/Windows/System32/x.dll"));
  std::string other;
  // A fresh thread still sees redirection, so the switch turned off above covers only the calling
  // thread. The join completes before other is read.
  std::thread([&] { files.MapPath(u"C:\\Windows\\System32\\x.dll", &other); }).join();
  EXPECT_EQ(other, Drive(m, "/Windows/SysWOW64/x.dll")) << "the switch is per thread";
  EXPECT_FALSE(files.SetThreadRedirection(true));

  // A native process on the same profile is never redirected.
  Testing::TestMachine native("win10-x64", ProcessKind::Native, "tavrelctl");
  std::string host;
  native.platform().files().MapPath(u"C:\\Windows\\System32\\x.dll", &host);
  EXPECT_EQ(host, native.machine()->drivePath('C') + "/Windows/System32/x.dll");
}

TEST(FilesOperations, ErrorsAsThePlatformAnswersThem) {
  Testing::TestMachine m;
  auto& files = m.platform().files();
  std::string bytes;
  EXPECT_EQ(files.ReadFile(u"C:\\Windows\\none.txt", &bytes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(files.ReadFile(u"C:\\NoFolder\\none.txt", &bytes), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(files.WriteFile(u"C:\\NoFolder\\a.txt", "x"), ERROR_PATH_NOT_FOUND);
  // Reading or deleting a directory as a file answers access denied, not file not found.
  EXPECT_EQ(files.ReadFile(u"C:\\Windows", &bytes), ERROR_ACCESS_DENIED);
  EXPECT_EQ(files.DeleteFile(u"C:\\Windows"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(files.CreateDirectory(u"C:\\Windows"), ERROR_ALREADY_EXISTS);
  // A missing path answers INVALID_FILE_ATTRIBUTES, and a directory answers exactly
  // FILE_ATTRIBUTE_DIRECTORY.
  EXPECT_EQ(files.GetAttributes(u"C:\\nothing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(files.GetAttributes(u"C:\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST(FilesOperations, WritesAreWholeAndLeaveNoTemporaryFiles) {
  Testing::TestMachine m;
  auto& files = m.platform().files();
  // One call creates Data, Deep and Er together.
  ASSERT_EQ(files.CreateDirectory(u"C:\\Data\\Deep\\Er"), ERROR_SUCCESS);
  std::string big(1 << 20, 'x');
  ASSERT_EQ(files.WriteFile(u"C:\\Data\\Deep\\Er\\f.bin", big), ERROR_SUCCESS);
  // The short write after the 1 MiB one must replace the whole content, so no bytes of the larger
  // file remain after "short".
  ASSERT_EQ(files.WriteFile(u"C:\\Data\\Deep\\Er\\f.bin", "short"), ERROR_SUCCESS);
  std::string back;
  ASSERT_EQ(files.ReadFile(u"c:\\data\\deep\\er\\F.BIN", &back), ERROR_SUCCESS);
  EXPECT_EQ(back, "short");
  // Exactly one host entry in the folder shows that no temporary file is left beside f.bin.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(Drive(m, "/Data/Deep/Er")), fs::directory_iterator()),
      1);
  // DeleteTree removes a folder that still has content.
  EXPECT_EQ(files.DeleteTree(u"C:\\Data"), ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Data"), INVALID_FILE_ATTRIBUTES);
}

TEST(FilesMoves, ImmediateMovesRespectTheReplaceFlag) {
  Testing::TestMachine m;
  auto& files = m.platform().files();
  ASSERT_EQ(files.WriteFile(u"C:\\a.txt", "a"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\b.txt", "b"), ERROR_SUCCESS);
  // Without MOVEFILE_REPLACE_EXISTING, an existing target stops the move and both files stay as
  // they were.
  EXPECT_EQ(files.MoveFile(u"C:\\a.txt", u"C:\\b.txt", 0), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(files.MoveFile(u"C:\\a.txt", u"C:\\b.txt", MOVEFILE_REPLACE_EXISTING), ERROR_SUCCESS);
  std::string back;
  files.ReadFile(u"C:\\b.txt", &back);
  EXPECT_EQ(back, "a");
  // a.txt no longer exists after the replacing move.
  EXPECT_EQ(files.MoveFile(u"C:\\a.txt", u"C:\\c.txt", 0), ERROR_FILE_NOT_FOUND);
}

TEST(FilesMoves, DelayedMovesWaitForTheRestart) {
  Testing::TestMachine m;
  auto& files = m.platform().files();
  ASSERT_EQ(files.WriteFile(u"C:\\new.exe", "new"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\old.exe", "old"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\gone.tmp", "x"), ERROR_SUCCESS);
  ASSERT_EQ(files.MoveFile(u"C:\\new.exe", u"C:\\old.exe",
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING),
            ERROR_SUCCESS);
  // An empty target asks for the source to be deleted at the restart.
  ASSERT_EQ(files.MoveFile(u"C:\\gone.tmp", u"", MOVEFILE_DELAY_UNTIL_REBOOT), ERROR_SUCCESS);

  // Recorded as the Session Manager keeps them: pairs, an empty target deletes.
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(m.platform().registry().OpenKey(Hive::LocalMachine,
                                            u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                            KEY_READ, &key),
            ERROR_SUCCESS);
  // Two calls: first a null buffer to learn the size, then the real read into a buffer of that
  // size.
  uint32_t type = 0, size = 0;
  ASSERT_EQ(key->QueryValue(u"PendingFileRenameOperations", &type, nullptr, &size), ERROR_SUCCESS);
  std::vector<uint8_t> data(size);
  ASSERT_EQ(key->QueryValue(u"PendingFileRenameOperations", &type, data.data(), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // size is in bytes, and each char16_t takes two of them.
  WString text(reinterpret_cast<const char16_t*>(data.data()), size / 2);
  // Source and target alternate. The target of the move made with MOVEFILE_REPLACE_EXISTING
  // carries a leading '!'. The delete's empty target is a lone zero, and one more zero ends the
  // list.
  constexpr char16_t kExpected[] =
      u"\\??\\C:\\new.exe\0!\\??\\C:\\old.exe\0\\??\\C:\\gone.tmp\0\0\0";
  // Subtracting one drops the literal's own terminator, so the embedded zeros are compared
  // exactly.
  EXPECT_EQ(text, WString(kExpected, std::size(kExpected) - 1));

  std::string back;
  files.ReadFile(u"C:\\old.exe", &back);
  EXPECT_EQ(back, "old") << "nothing moves before the restart";

  std::vector<std::string> log;
  // ApplyPendingFileMoves plays the part of the restart, with one log line per recorded operation,
  // two here.
  ASSERT_EQ(ApplyPendingFileMoves(files, &log), ERROR_SUCCESS);
  EXPECT_EQ(log.size(), 2u);
  files.ReadFile(u"C:\\old.exe", &back);
  EXPECT_EQ(back, "new");
  EXPECT_EQ(files.GetAttributes(u"C:\\gone.tmp"), INVALID_FILE_ATTRIBUTES);
  // Once the operations are applied, the value itself is removed.
  EXPECT_EQ(key->QueryValue(u"PendingFileRenameOperations", &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

TEST(FilesMoves, DelayedMovesNeedAdministratorRights) {
  MachineProfile p;
  // This profile runs as a plain user, so the delayed move is refused even for a file that user
  // just wrote.
  Machine::BuiltinProfile("win10-x64-user", &p);
  Testing::TestMachine m(p);
  ASSERT_EQ(m.platform().files().WriteFile(u"C:\\Users\\User\\a.txt", "a"), ERROR_SUCCESS);
  EXPECT_EQ(
      m.platform().files().MoveFile(u"C:\\Users\\User\\a.txt", u"", MOVEFILE_DELAY_UNTIL_REBOOT),
      ERROR_ACCESS_DENIED);
}

// A minimal 32-bit Windows image: headers, one section holding a resource
// tree with one version resource.
std::string MakePeWithVersion(uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                              const std::u16string& product) {
  // The image is 0x400 zero bytes. Every field below is written little-endian into it.
  std::string img(0x400, '\0');
  auto put16 = [&](size_t off, uint16_t v) { img[off] = char(v), img[off + 1] = char(v >> 8); };
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[off + i] = char(v >> (8 * i));
  };
  img[0] = 'M', img[1] = 'Z';
  // The field at 0x3C gives the file offset of the next header, 0x80.
  put32(0x3C, 0x80);
  put32(0x80, 0x00004550);
  put16(0x84, 0x14C);  // i386
  put16(0x86, 1);      // one section
  put16(0x94, 0xE0);   // optional header size
  const size_t opt = 0x98;
  put16(opt, 0x10B);                // PE32
  put32(opt + 92, 16);              // data directories
  // Directories begin at opt + 96 and are 8 bytes each, so this writes the third entry, pointing
  // at RVA 0x1000.
  put32(opt + 96 + 2 * 8, 0x1000);  // resources at RVA 0x1000
  const size_t sec = opt + 0xE0;
  std::memcpy(&img[sec], ".rsrc", 5);
  put32(sec + 8, 0x200);    // virtual size
  put32(sec + 12, 0x1000);  // virtual address
  put32(sec + 16, 0x200);   // raw size
  // The section maps RVA 0x1000 to file offset 0x200, so an RVA inside it sits 0xE00 lower in the
  // file; for example, 0x1058 is at 0x258, which is data.
  put32(sec + 20, 0x200);   // raw offset
  // Resource tree at file 0x200 (RVA 0x1000): type 16 -> id 1 -> language 2052 -> data.
  const size_t r = 0x200;
  // Each directory level is a 16-byte header whose byte 14 counts id entries, followed by one
  // entry made of an id and an offset. The high bit marks the offset of a further directory,
  // leading 0x200 to 0x218, then to 0x230.
  put16(r + 14, 1), put32(r + 16, 16), put32(r + 20, 0x80000000u | 0x18);
  put16(r + 0x18 + 14, 1), put32(r + 0x18 + 16, 1), put32(r + 0x18 + 20, 0x80000000u | 0x30);
  put16(r + 0x30 + 14, 1), put32(r + 0x30 + 16, 2052), put32(r + 0x30 + 20, 0x48);
  const size_t data = r + 0x58;
  put32(r + 0x48, 0x1058);  // data RVA
  // VS_VERSIONINFO: header, key, padding, fixed info, then one string.
  size_t p = data + 6;
  for (char16_t ch : std::u16string(u"VS_VERSION_INFO")) put16(p, ch), p += 2;
  p += 2;
  // Rounds up to a multiple of four: 0x25E plus 30 key bytes plus a terminator gives 0x27E, which
  // becomes 0x280.
  p = (p + 3) & ~size_t(3);
  // Packs major and minor into one word and build and revision into the next; for example, (3, 1,
  // 20, 7) gives 0x00030001 and 0x00140007.
  put32(p, 0xFEEF04BD), put32(p + 8, (uint32_t(a) << 16) | b),
      put32(p + 12, (uint32_t(c) << 16) | d);
  // Steps over the 52-byte fixed block, from 0x280 to 0x2B4.
  p += 52;
  for (char16_t ch : std::u16string(u"ProductName")) put16(p, ch), p += 2;
  p += 2;
  // This alignment is measured from data rather than from the file start; here 0x2CC is already
  // aligned and stays 0x2CC.
  p = data + ((p - data + 3) & ~size_t(3));
  for (char16_t ch : product) put16(p, ch), p += 2;
  p += 2;
  // The size counts from data to the end of the product string; for the product u"x" it is 0x78.
  put32(r + 0x4C, uint32_t(p - data));  // data size
  return img;
}

TEST(FilesVersions, ProgramsReportTheirVersionRecord) {
  Testing::TestMachine m;
  // InstallPrograms places the assistant executable, whose version record must match the build's
  // version macros.
  m.InstallPrograms();
  auto& files = m.platform().files();
  FileVersion v;
  ASSERT_EQ(
      files.GetFileVersion(u"C:\\Program Files (x86)\\Kestrane\\Tavrel\\tavrel_assistant.exe", &v),
      ERROR_SUCCESS);
  EXPECT_EQ(v.major, TAVREL_VERSION_MAJOR);
  EXPECT_EQ(v.minor, TAVREL_VERSION_MINOR);
  EXPECT_EQ(v.build, TAVREL_VERSION_PATCH);
  EXPECT_EQ(v.revision, TAVREL_VERSION_TWEAK);
  EXPECT_EQ(v.productName, u"Tavrel网银助手");

  ASSERT_EQ(files.WriteFile(u"C:\\setup.exe", MakePeWithVersion(3, 1, 20, 7, u"网银控件")),
            ERROR_SUCCESS);
  ASSERT_EQ(files.GetFileVersion(u"C:\\setup.exe", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.build, 20);
  EXPECT_EQ(v.revision, 7);
  EXPECT_EQ(v.productName, u"网银控件");

  std::string pe = MakePeWithVersion(1, 2, 3, 4, u"x");
  // The cut points fall inside the first header (0x40), before the section table at 0x178 (0x100),
  // inside the resource root (0x210) and inside the version record (0x260). Each must answer
  // ERROR_RESOURCE_TYPE_NOT_FOUND.
  for (size_t cut : {size_t(0x40), size_t(0x100), size_t(0x210), size_t(0x260)}) {
    ASSERT_EQ(files.WriteFile(u"C:\\cut.exe", pe.substr(0, cut)), ERROR_SUCCESS);
    EXPECT_EQ(files.GetFileVersion(u"C:\\cut.exe", &v), ERROR_RESOURCE_TYPE_NOT_FOUND) << cut;
  }
  // A file that is not an image answers the same error as a cut one, while a missing file answers
  // file not found.
  EXPECT_EQ(files.GetFileVersion(u"C:\\Windows\\System32\\drivers\\etc\\hosts", &v),
            ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(files.GetFileVersion(u"C:\\none.exe", &v), ERROR_FILE_NOT_FOUND);
}

TEST(Environment, ExpandsWithThePlatformsRules) {
  Testing::TestMachine m;  // 32-bit program on a 64-bit system
  auto& env = m.platform().environment();
  env.Set(u"AppPath", u"C:\\Program Files (x86)\\Kestrane\\Tavrel");
  // Each case pairs an input with its exact expected expansion.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%windir%\\system32", u"C:\\Windows\\system32"},
      {u"%WINDIR%", u"C:\\Windows"},
      {u"%ProgramFiles%\\VLRB", u"C:\\Program Files (x86)\\VLRB"},
      {u"%ProgramW6432%", u"C:\\Program Files"},
      {u"%CommonProgramFiles%", u"C:\\Program Files (x86)\\Common Files"},
      {u"%TEMP%", u"C:\\Users\\User\\AppData\\Local\\Temp"},
      {u"%AppPath%\\..\\Download", u"C:\\Program Files (x86)\\Kestrane\\Tavrel\\..\\Download"},
      {u"%nosuch%\\x", u"%nosuch%\\x"},
      {u"100%", u"100%"},
      {u"%%windir%", u"%C:\\Windows"},
      {u"%nosuch%windir%", u"%nosuchC:\\Windows"},
  };
  // Names match without regard to case. Unknown names and a lone % stay as written, and ".." is
  // not collapsed. After an unknown %name%, the scan resumes at its closing %, so
  // "%nosuch%windir%" keeps "%nosuch" and then expands %windir%. Likewise, "%%windir%" keeps one %
  // and then expands %windir%.
  for (const auto& c : cases) EXPECT_EQ(env.Expand(c.in), c.out) << WideToUtf8(c.in);

  Testing::TestMachine native("win10-x64", ProcessKind::Native, "tavrelctl");
  // For a native process, ProgramFiles is the 64-bit folder.
  EXPECT_EQ(native.platform().environment().Expand(u"%ProgramFiles%"), u"C:\\Program Files");
  Testing::TestMachine x86("win7-x86");
  // A 32-bit system has no ProgramFiles(x86) variable, so that name stays unexpanded.
  EXPECT_EQ(x86.platform().environment().Expand(u"%ProgramFiles%|%ProgramFiles(x86)%"),
            u"C:\\Program Files|%ProgramFiles(x86)%");
}

TEST(Environment, SetAndRemoveIgnoreCase) {
  Testing::TestMachine m;
  auto& env = m.platform().environment();
  env.Set(u"MyVar", u"1");
  env.Set(u"MYVAR", u"2");
  WString v;
  ASSERT_TRUE(env.Get(u"myvar", &v));
  EXPECT_EQ(v, u"2");
  size_t n = 0;
  for (auto& kv : env.Block()) n += EqualsNoCase(kv.first, u"myvar");
  EXPECT_EQ(n, 1u);
  // Setting an empty value removes the variable.
  env.Set(u"myvar", u"");
  EXPECT_FALSE(env.Get(u"MyVar", &v));
}

}  // namespace
}  // namespace Kestrane::Platform
