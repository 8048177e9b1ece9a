// The file checks the handlers share, on the drive of a fresh emulated PC:
// versions of real PE images, digests checked against the system's own
// md5sum/sha1sum, paths, and the 64-bit view of a WOW64 process.
#include <gtest/gtest.h>

#include <string>

#include "engine/check_fix.h"
#include "platform/emulated/pe_image.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using Platform::WString;

constexpr char16_t kDll[] = u"C:\\Program Files (x86)\\Ctl\\ctl.dll";
constexpr char16_t kPlain[] = u"C:\\Program Files (x86)\\Ctl\\plain.bin";

std::string PeImage(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  Platform::PeImageOptions o;
  o.major = a;
  o.minor = b;
  o.build = c;
  o.revision = d;
  return Platform::MakePeImage(o);
}

ConfigEntry Entry(std::initializer_list<std::pair<const char*, std::string>> attributes) {
  ConfigEntry e;
  for (const auto& [name, value] : attributes) e.attributes.Set(name, value);
  return e;
}

class FileCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    ASSERT_EQ(Files().CreateDirectory(u"C:\\Program Files (x86)\\Ctl"), 0);
    ASSERT_EQ(Files().WriteFile(kDll, PeImage(1, 2, 3, 4)), 0);
  }
  Platform::Files& Files() { return machine_.platform().files(); }

  // The digest as the system's own tool prints it.
  std::string ToolDigest(const char* tool, Platform::WStringView path) {
    Testing::RunResult r = Testing::RunProgram({tool, machine_.HostPath(path)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
  }

  Testing::TestMachine machine_;
};

TEST_F(FileCheckTest, VersionOperatorsAgainstAFileOfVersion1_2_3_4) {
  const struct {
    const char* version;
    int32_t expected;
  } cases[] = {
      {"1.2.3.4", 2},
      {"=1.2.3.4", 2},
      {"1.2", 1},
      {"=1.2.3.5", 1},
      {">1.2", 2},
      {">1.2.3.4", 1},
      {">1.3", 1},
      {">=1.2.3.4", 2},
      {">=1.2.3.5", 1},
      {">=0.9", 2},
      {"<1.3", 2},
      {"<1.2.3.4", 1},
      {"<=1.2.3.4", 2},
      {"<=1.2.3.3", 1},
      {"<=2", 2},
      {"~1.2.3.4", 2},
      {"v 1.2.3.4", 2},
      {"1.2.3.4.9", 2},
      {"1.2.3.4abc", 2},
      {"==1.2.3.4", 2},
      // The words are packed in 16 bits each: an oversized number loses its
      // upper bits, as the version resource stores it.
      {"1.65538.3.4", 2},
      {"65537.2.3.4", 2},
      {"1.2.65539.4", 2},
      {"1.2.3.65541", 1},
      // No digit at all: 0.0.0.0, and the file is newer.
      {"=", 1},
      {">", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(VerifyFile(Entry({{"version", c.version}}), kDll), c.expected);
  }
}

TEST_F(FileCheckTest, DigestsMatchTheSystemToolsAndIgnoreLetterCaseOnly) {
  std::string md5 = ToolDigest("md5sum", kDll), sha1 = ToolDigest("sha1sum", kDll);
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha1.size(), 40u);
  EXPECT_EQ(FileDigestHex(kDll, DigestKind::Md5), md5);
  EXPECT_EQ(FileDigestHex(kDll, DigestKind::Sha1), sha1);

  std::string upperMd5 = md5;
  for (char& c : upperMd5) c = static_cast<char>(toupper(c));
  const struct {
    const char* name;
    ConfigEntry entry;
    int32_t expected;
  } cases[] = {
      {"md5", Entry({{"md5", md5}}), 2},
      {"md5 in capitals", Entry({{"md5", upperMd5}}), 2},
      {"sha1", Entry({{"sha1", sha1}}), 2},
      {"all three", Entry({{"version", ">=1.0"}, {"md5", md5}, {"sha1", sha1}}), 2},
      {"a blank after the md5", Entry({{"md5", md5 + " "}}), 1},
      {"a prefix before the sha1", Entry({{"sha1", "0x" + sha1}}), 1},
      {"another md5", Entry({{"md5", std::string(32, '0')}}), 1},
      {"good md5, wrong sha1", Entry({{"md5", md5}, {"sha1", std::string(40, 'a')}}), 1},
      {"wrong version decides first", Entry({{"version", "2.0"}, {"md5", md5}}), 1},
      {"nothing asked", Entry({}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyFile(c.entry, kDll), c.expected);
  }
}

TEST_F(FileCheckTest, LargeFilesAreDigestedWhole) {
  // The standard test vector of a million "a", read in many pieces.
  ASSERT_EQ(Files().WriteFile(kPlain, std::string(1000000, 'a')), 0);
  EXPECT_EQ(FileDigestHex(kPlain, DigestKind::Md5), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(FileDigestHex(kPlain, DigestKind::Sha1), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  ASSERT_EQ(Files().WriteFile(kPlain, ""), 0);
  EXPECT_EQ(FileDigestHex(kPlain, DigestKind::Md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileCheckTest, MissingFilesFoldersAndFilesWithoutVersion) {
  const WString folder = u"C:\\Program Files (x86)\\Ctl";
  const WString missing = u"C:\\Program Files (x86)\\Ctl\\none.dll";
  EXPECT_TRUE(FileExists(kDll));
  EXPECT_FALSE(FileExists(folder));
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(FileExists(u""));
  EXPECT_EQ(VerifyFile(Entry({}), missing), -2);
  EXPECT_EQ(VerifyFile(Entry({}), folder), -2);
  EXPECT_EQ(FileDigestHex(missing, DigestKind::Md5), "");
  EXPECT_EQ(FileDigestHex(folder, DigestKind::Sha1), "");

  // A file without a version resource cannot show the version asked for.
  ASSERT_EQ(Files().WriteFile(kPlain, "abc"), 0);
  EXPECT_EQ(VerifyFile(Entry({{"version", ">=0"}}), kPlain), 1);
  EXPECT_EQ(VerifyFile(Entry({{"md5", "900150983CD24FB0D6963F7D28E17F72"}}), kPlain), 2);
}

TEST_F(FileCheckTest, ExpandPath) {
  EXPECT_EQ(ExpandPath(u"%SystemRoot%\\System32\\x.dll"), u"C:\\Windows\\System32\\x.dll");
  EXPECT_EQ(ExpandPath(u"%NoSuchVariable%\\x"), u"%NoSuchVariable%\\x");
  EXPECT_EQ(ExpandPath(u""), u"");
  // A path cut at 260 characters would name another file.
  EXPECT_EQ(ExpandPath(u"%SystemRoot%\\" + WString(250, u'a')), u"");
}

TEST_F(FileCheckTest, Wow64ScopeShowsThe64BitSystemFolderToA64BitEntryOnly) {
  // Written with redirection off: only the real (64-bit) System32 has it.
  const WString dll = u"C:\\Windows\\System32\\only64.dll";
  bool before = Files().SetThreadRedirection(false);
  ASSERT_EQ(Files().WriteFile(dll, PeImage(6, 1, 0, 0)), 0);
  Files().SetThreadRedirection(before);
  ASSERT_FALSE(FileExists(dll)) << "a 32-bit process sees SysWOW64";

  const ConfigEntry entry64 = Entry({{"bit", "64"}, {"version", "6.1"}});
  {
    Wow64Scope scope(entry64);
    EXPECT_TRUE(scope.active());
    EXPECT_EQ(scope.ViewFlag(), Platform::KEY_WOW64_64KEY);
    EXPECT_EQ(VerifyFile(entry64, dll), 2);
    {
      Wow64Scope inner(entry64);  // steps inside steps restore their own state
    }
    EXPECT_TRUE(FileExists(dll));
  }
  EXPECT_FALSE(FileExists(dll)) << "redirection is back after the step";

  for (const char* bit : {"32", "", "64 "}) {
    Wow64Scope scope(Entry({{"bit", bit}}));
    EXPECT_FALSE(scope.active()) << bit;
    EXPECT_EQ(scope.ViewFlag(), 0u);
    EXPECT_FALSE(FileExists(dll));
  }
}

TEST(Wow64ScopeTest, DoesNothingOnA32BitSystem) {
  Testing::TestMachine machine("win10-x86");
  machine.MakeCurrent();
  ConfigEntry e;
  e.attributes.Set("bit", "64");
  Wow64Scope scope(e);
  EXPECT_FALSE(scope.active());
  EXPECT_EQ(scope.ViewFlag(), 0u);
}

}  // namespace
}  // namespace Kestrane::Assistant
