// The hosts-file handler on the hosts file of a fresh emulated PC, through
// the check and repair runs of real configuration groups.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "engine/check_fix_host.h"
#include "engine/ecma_regex.h"
#include "platform/emulated/backends.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace std::string_literals;

// The hosts path as the emulated PC names it; every write, read, attribute, lock and delete call
// in these tests uses it.
constexpr char16_t kHosts[] = u"C:\\Windows\\System32\\drivers\\etc\\hosts";

// Builds a "host" group with one entry per name, in the order given. Only each entry's text is
// set; every other field keeps ConfigEntry's own initial value.
ConfigGroup HostGroup(const std::vector<std::string>& names) {
  ConfigGroup group{"host", {}};
  for (const auto& n : names) {
    ConfigEntry e;
    e.text = n;
    group.entries.push_back(e);
  }
  return group;
}

// Collects each entry's lastResult in entry order, so a test can compare the per-entry outcomes of
// the last run with one literal vector.
std::vector<int32_t> LastResults(const ConfigGroup& group) {
  std::vector<int32_t> r;
  for (const auto& e : group.entries) r.push_back(e.lastResult);
  return r;
}

class HostCheckTest : public ::testing::Test {
 protected:
  // Makes this test's fresh machine current before anything runs, so the engine's file calls land
  // on its hosts file and not on another test's.
  void SetUp() override { machine_.MakeCurrent(); }
  Platform::Files& Files() { return machine_.platform().files(); }
  // A failed ASSERT here ends only this helper, not the calling test, though the test is still
  // marked failed.
  void WriteHosts(const std::string& bytes) { ASSERT_EQ(Files().WriteFile(kHosts, bytes), 0); }
  std::string ReadHosts() {
    std::string bytes;
    // EXPECT rather than ASSERT because the helper returns a value; on a failed read it returns
    // whatever bytes were filled in, possibly none.
    EXPECT_EQ(Files().ReadFile(kHosts, &bytes), 0);
    return bytes;
  }

  Testing::TestMachine machine_;
};

// Each case gives a hosts text, the check result for the name bank.example.com (-2 when a line for
// it is found, 2 when none is), and the file expected after the repair. The cases with a check of
// 2 pin the file byte for byte, including a CR-only file that reads as one line starting with "x".
TEST_F(HostCheckTest, LinesThatRedirectTheNameAreFoundAndRemoved) {
  const struct {
    const char* what;
    std::string file;
    int32_t check;
    std::string repaired;
  } cases[] = {
      {"the name alone after an address",
       "127.0.0.1 localhost\n1.2.3.4 bank.example.com\n127.0.0.2 x\n", -2,
       "127.0.0.1 localhost\n127.0.0.2 x\n"},
      {"CR LF line ends come back",
       "127.0.0.1 localhost\r\n1.2.3.4 bank.example.com\r\n127.0.0.2 x\r\n", -2,
       "127.0.0.1 localhost\r\n127.0.0.2 x\r\n"},
      {"upper case", "# top\n1.2.3.4 BANK.EXAMPLE.COM\n127.0.0.2 x\n", -2, "# top\n127.0.0.2 x\n"},
      {"a comment that ends in a blank", "1.2.3.4 bank.example.com #x \n127.0.0.2 x\n", -2,
       "127.0.0.2 x\n"},
      {"a comment before an empty line", "1.2.3.4 bank.example.com #x\n\n127.0.0.2 x\n", -2,
       "127.0.0.2 x\n"},
      // "\s*" runs over line ends: the last line takes the file's final line
      // end with it, and a comment line after it at the end of the file
      // (which then ends in an empty line) goes too.
      {"the last line", "127.0.0.1 localhost\n1.2.3.4 bank.example.com\n", -2,
       "127.0.0.1 localhost"},
      {"a comment line after the last line", "1.2.3.4 bank.example.com\n# end\n", -2, "\n"},
      {"a file of that one line", "1.2.3.4 bank.example.com", -2, "\n"},
      {"one more label in front", "1.2.3.4 www.bank.example.com\n", 2,
       "1.2.3.4 www.bank.example.com\n"},
      {"another name first", "1.2.3.4 other bank.example.com\n", 2,
       "1.2.3.4 other bank.example.com\n"},
      {"another name after", "1.2.3.4 bank.example.com other\n", 2,
       "1.2.3.4 bank.example.com other\n"},
      {"a comment ending in a letter, a line after", "1.2.3.4 bank.example.com #x\n# end\n", 2,
       "1.2.3.4 bank.example.com #x\n# end\n"},
      {"the dot is no wildcard", "1.2.3.4 bank-example.com\n", 2, "1.2.3.4 bank-example.com\n"},
      {"a commented-out line", "#1.2.3.4 bank.example.com\n", 2, "#1.2.3.4 bank.example.com\n"},
      {"CR-only line ends keep the lines together", "x\r1.2.3.4 bank.example.com\r", 2,
       "x\r1.2.3.4 bank.example.com\r"},
      // Any CR LF in the file turns every line end into CR LF on the way back.
      {"mixed line ends", "# a\r\n# b\n", 2, "# a\r\n# b\r\n"},
      {"an empty file", "", 2, ""},
  };
  // Each case writes its own file first, so no case sees the repair made by the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHosts(c.file);
    ConfigGroup group = HostGroup({"bank.example.com"});
    EXPECT_EQ(CheckGroup(group, true), c.check);
    // The repair reports 2 even when it removes nothing, as every case with a check of 2 shows.
    EXPECT_EQ(RepairGroup(group), 2);
    EXPECT_EQ(ReadHosts(), c.repaired);
    // A second check over the repaired file must not find the name again.
    EXPECT_EQ(CheckGroup(group, true), 2) << "a check after the repair finds nothing";
  }
}

// Two matching lines in a row, the second differing only in letter case: one check and repair
// takes out only the first, and a second round is needed for the other.
TEST_F(HostCheckTest, OfTwoAdjacentLinesOnePassRemovesTheFirst) {
  WriteHosts("1.2.3.4 bank.example.com\n5.6.7.8 Bank.Example.com\n127.0.0.2 x\n");
  ConfigGroup group = HostGroup({"bank.example.com"});
  ASSERT_EQ(CheckGroup(group, true), -2);
  ASSERT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(ReadHosts(), "5.6.7.8 Bank.Example.com\n127.0.0.2 x\n");
  // The line left behind still matches, so this check fails again and the next repair removes it.
  ASSERT_EQ(CheckGroup(group, true), -2);
  ASSERT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(ReadHosts(), "127.0.0.2 x\n");
}

// A group of three names where the middle one is absent from the file. The repair must take out
// both lines that were found and keep the lines of the other names.
TEST_F(HostCheckTest, SeveralNamesOfAGroupAndEntriesInOrder) {
  WriteHosts(
      "1.1.1.1 pay.example.com\n2.2.2.2 ok.example.org\n3.3.3.3 bank.example.com\n4.4.4.4 "
      "ok.example.net\n");
  ConfigGroup group = HostGroup({"bank.example.com", "mail.example.com", "pay.example.com"});
  // With stop false, every entry is checked: bank and pay are found (-2) and mail is not (2), and
  // the group as a whole is -2.
  EXPECT_EQ(CheckGroup(group, false), -2);
  EXPECT_EQ(LastResults(group), (std::vector<int32_t>{-2, 2, -2}));
  EXPECT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(ReadHosts(), "2.2.2.2 ok.example.org\n4.4.4.4 ok.example.net\n");
}

// "bank(" has an unclosed group, so it does not form a valid pattern.
TEST_F(HostCheckTest, AnEntryThatIsNoPatternFailsAndTheRepairWritesNothing) {
  const std::string file = "1.2.3.4 bank.example.com\n";
  WriteHosts(file);
  ConfigGroup group = HostGroup({"bank(", "bank.example.com", "*.example.com"});
  // Without stop the check goes on past the broken entry.
  EXPECT_EQ(CheckGroup(group, false), -2);
  // Every entry ends at -2: the broken one because it failed, and the others for their own
  // reasons; the group result alone cannot tell them apart.
  EXPECT_EQ(LastResults(group), (std::vector<int32_t>{-2, -2, -2}));
  // The repair stops at it: the line the second entry would remove stays.
  EXPECT_EQ(RepairGroup(group), -2);
  // The failed repair leaves the check's results in place.
  EXPECT_EQ(LastResults(group), (std::vector<int32_t>{-2, -2, -2}));
  EXPECT_EQ(ReadHosts(), file);
  // With stop the check ends at the broken entry; the rest stays unchecked.
  EXPECT_EQ(CheckGroup(group, true), -2);
  // The stopping check clears the entries it no longer reaches to 0 instead of keeping the -2 of
  // the run before.
  EXPECT_EQ(LastResults(group), (std::vector<int32_t>{-2, 0, 0}));
}

TEST_F(HostCheckTest, ASearchThatRunsOutOfItsLimitsFailsTheEntry) {
  // Nested repeats over runs of digits that never end in the letter asked
  // for: the backtracking is cut off and the entry counts as failed.
  std::string file;
  // 200 lines, each with one 29-digit run and never an "x", so "(\d+)+" can try an exponential
  // number of ways to split each run before giving up.
  for (int i = 0; i < 200; ++i)
    file += "1 22222222222222222222222222222 " + std::to_string(i) + "\n";
  WriteHosts(file);
  ConfigGroup group = HostGroup({"(\\d+)+x.com", "bank.example.com"});
  // Checks that the built pattern compiles, so the failure below comes from the search and not
  // from a bad pattern.
  ASSERT_TRUE(EcmaRegex(BuildHostLinePattern(group.entries[0].text), true).valid());
  EXPECT_EQ(CheckGroup(group, false), -2);
  // The entry cut off counts as failed, yet the next entry is still searched and finds nothing.
  EXPECT_EQ(LastResults(group), (std::vector<int32_t>{-2, 2}));
  // The repair stops at the failed entry and writes nothing, so the file keeps all 200 lines.
  EXPECT_EQ(RepairGroup(group), -2);
  EXPECT_EQ(ReadHosts(), file);
}

TEST_F(HostCheckTest, AMissingFileEndsTheCheckAndNothingIsWritten) {
  // Deletes the hosts file the fresh machine starts with, so the check finds no file to read.
  ASSERT_EQ(Files().DeleteFile(kHosts), 0);
  ConfigGroup group = HostGroup({"bank.example.com"});
  // A value no check result here takes, so an entry the check never reached shows up as still
  // holding it.
  group.entries[0].lastResult = 7;
  EXPECT_EQ(CheckGroup(group, false), -2);
  EXPECT_EQ(group.entries[0].lastResult, 7) << "no entry is looked at";
  // The shared handler now holds no text of the file: its repair must not
  // create one.
  EXPECT_EQ(RepairGroup(group), -2);
  // INVALID_FILE_ATTRIBUTES means the path still does not exist after the repair.
  EXPECT_EQ(Files().GetAttributes(kHosts), Platform::INVALID_FILE_ATTRIBUTES);
  // Nor overwrite a file that appeared meanwhile.
  WriteHosts("1.2.3.4 bank.example.com\n");
  EXPECT_EQ(RepairGroup(group), -2);
  EXPECT_EQ(ReadHosts(), "1.2.3.4 bank.example.com\n");
}

TEST_F(HostCheckTest, ARepairWithoutAnyCheckWritesNothing) {
  WriteHosts("1.2.3.4 bank.example.com\n");
  // A handler that has never run a check, called directly with a pointer to the entries and their
  // count.
  CheckFixHost fresh;
  ConfigGroup group = HostGroup({"bank.example.com"});
  EXPECT_EQ(FixEntries(fresh, group.entries.data(), group.entries.size()), -2);
  EXPECT_EQ(ReadHosts(), "1.2.3.4 bank.example.com\n");
}

TEST_F(HostCheckTest, AFileThatMayNotBeWrittenIsLeftAsItIs) {
  const std::string file = "1.2.3.4 bank.example.com\r\n127.0.0.2 x\r\n";
  Platform::Files& files = Files();
  const struct {
    const char* what;
    // stage sets up the obstacle to writing and unstage takes it away; each returns 0 on success.
    std::function<int32_t()> stage, unstage;
  } cases[] = {
      {"read-only", [&] { return files.SetAttributes(kHosts, Platform::FILE_ATTRIBUTE_READONLY); },
       [&] { return files.SetAttributes(kHosts, Platform::FILE_ATTRIBUTE_NORMAL); }},
      {"held open by a program",
       [&] { return Platform::StageFileLock(files, kHosts, Platform::FileLock::Open); },
       [&] { return Platform::StageFileLock(files, kHosts, Platform::FileLock::None); }},
      {"held exclusively by a program",
       [&] { return Platform::StageFileLock(files, kHosts, Platform::FileLock::Exclusive); },
       [&] { return Platform::StageFileLock(files, kHosts, Platform::FileLock::None); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHosts(file);
    ConfigGroup group = HostGroup({"bank.example.com"});
    // The check reads the file before the obstacle is set, so the handler holds the file's text.
    ASSERT_EQ(CheckGroup(group, true), -2);
    ASSERT_EQ(c.stage(), 0);
    // The write is refused while the obstacle is in place.
    EXPECT_EQ(RepairGroup(group), -2);
    ASSERT_EQ(c.unstage(), 0);
    // The refused write left the file exactly as it was.
    EXPECT_EQ(ReadHosts(), file) << "nothing lost";
    // Repaired again with no new check: the text read by the check at the top is used, and the
    // write now succeeds.
    EXPECT_EQ(RepairGroup(group), 2) << "the text read is still there";
    // The CR LF line ends of the file are kept in what is written back.
    EXPECT_EQ(ReadHosts(), "127.0.0.2 x\r\n");
  }
}

TEST_F(HostCheckTest, AFileHeldExclusivelyCannotBeChecked) {
  const std::string file = "1.2.3.4 bank.example.com\n127.0.0.2 x\n";
  WriteHosts(file);
  // The file is locked exclusively before any check, so even reading it fails.
  ASSERT_EQ(Platform::StageFileLock(Files(), kHosts, Platform::FileLock::Exclusive), 0);
  ConfigGroup group = HostGroup({"bank.example.com"});
  EXPECT_EQ(CheckGroup(group, true), -2);
  // With no text read, the repair has nothing to write and fails too.
  EXPECT_EQ(RepairGroup(group), -2) << "nothing read, nothing written";
  ASSERT_EQ(Platform::StageFileLock(Files(), kHosts, Platform::FileLock::None), 0);
  // After the lock is lifted, the file still holds its first contents.
  EXPECT_EQ(ReadHosts(), file);
}

TEST(HostCheckRightsTest, AUserWithoutAdministratorRightsCannotRepair) {
  // A profile whose user has no administrator rights on the emulated PC.
  Testing::TestMachine machine("win10-x64-user");
  machine.MakeCurrent();
  const std::string file = "1.2.3.4 bank.example.com\n127.0.0.2 x\n";
  // Written on the host, as the machine itself stages it: the user's rights
  // do not bind that.
  {
    // Written straight onto the host file system with std::ofstream, outside the emulated file
    // API; binary mode keeps the bytes unchanged.
    std::ofstream out(machine.HostPath(kHosts), std::ios::binary | std::ios::trunc);
    out << file;
  }
  ConfigGroup group = HostGroup({"bank.example.com"});
  EXPECT_EQ(CheckGroup(group, true), -2) << "the user reads the file";
  // The user can read but not write the hosts file, so the repair fails.
  EXPECT_EQ(RepairGroup(group), -2);
  // Read from the host path, so the check sees the real bytes and not a view that depends on the
  // user's rights.
  EXPECT_EQ(Testing::ReadHostFile(machine.HostPath(kHosts)), file);
}

TEST_F(HostCheckTest, HostileFilesAreReadAndRepairedWhole) {
  // Files with NUL bytes, high bytes and lone CRs. The s suffix keeps each literal's full length;
  // as plain const char* they would end at the first NUL. A NUL between the address and the name
  // keeps that line from matching, and the lone CR before the last line survives the repair.
  const struct {
    const char* what;
    std::string file;
    std::string repaired;
  } cases[] = {
      {"NUL bytes", "\0\0\n1.2.3.4 bank.example.com\n\0x\0\n"s, "\0\0\n\0x\0\n"s},
      {"NUL inside the line", "1.2.3.4\0 bank.example.com\n# x\n"s,
       "1.2.3.4\0 bank.example.com\n# x\n"s},
      {"high bytes and a lone CR", "\xFF\xFE\r\n1.2.3.4 bank.example.com\r\n\r127.0.0.2 x\r\n",
       "\xFF\xFE\r\n\r127.0.0.2 x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHosts(c.file);
    ConfigGroup group = HostGroup({"bank.example.com"});
    // The check result is not asserted; the check is run so that the handler reads the file before
    // the repair.
    CheckGroup(group, true);
    EXPECT_EQ(RepairGroup(group), 2);
    EXPECT_EQ(ReadHosts(), c.repaired);
  }
}

TEST_F(HostCheckTest, ABlockListOfTwoHundredThousandLines) {
  std::string file, expected;
  // 200,000 block-list lines in CR LF form; expected holds each of them and nothing else.
  for (int i = 0; i < 200000; ++i) {
    std::string line = "0.0.0.0 ad" + std::to_string(i) + ".tracker.example\r\n";
    file += line;
    expected += line;
    // The matching line goes in just after the line numbered 100000, so expected differs from the
    // file by that one line alone.
    if (i == 100000) file += "10.0.0.1 bank.example.com\r\n";
  }
  WriteHosts(file);
  ConfigGroup group = HostGroup({"bank.example.com", "pay.example.com"});
  // Without stop both names are checked: bank.example.com is found (-2) and pay.example.com is not
  // (2).
  EXPECT_EQ(CheckGroup(group, false), -2);
  EXPECT_EQ(LastResults(group), (std::vector<int32_t>{-2, 2}));
  EXPECT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(ReadHosts(), expected);
}

TEST_F(HostCheckTest, LinesOfDigitsAndBlanksOnly) {
  // "[\s\d\.]+" runs over every line of such a file at once.
  std::string file;
  // 50,000 lines of nothing but digits, dots and blanks, ending in a line whose name has one more
  // label in front.
  for (int i = 0; i < 50000; ++i) file += "1 2 3 4 " + std::to_string(i) + " 5.6\n";
  file += "7.7.7.7 x.bank.example.com\n";
  WriteHosts(file);
  // Neither name matches: x.bank.example.com carries an extra label, and no line holds "1.com".
  ConfigGroup group = HostGroup({"bank.example.com", "1.com"});
  EXPECT_EQ(CheckGroup(group, false), 2);
  EXPECT_EQ(RepairGroup(group), 2);
  // Nothing matched, so the repair writes the file back byte for byte.
  EXPECT_EQ(ReadHosts(), file);
}

TEST(HostCheckWow64Test, TheFileIsReachedWithTheThreadsRedirectionRestored) {
  // Runs once on a 64-bit profile and once on a 32-bit one.
  for (const char* profile : {"win10-x64", "win10-x86"}) {
    SCOPED_TRACE(profile);
    Testing::TestMachine machine(profile);
    machine.MakeCurrent();
    Platform::Files& files = machine.platform().files();
    ASSERT_EQ(files.WriteFile(kHosts, "1.2.3.4 bank.example.com\n"), 0);
    ConfigGroup group = HostGroup({"bank.example.com"});
    EXPECT_EQ(CheckGroup(group, true), -2);
    EXPECT_EQ(RepairGroup(group), 2);
    // SetThreadRedirection returns the state it replaces; true here means the check and repair
    // left redirection on.
    EXPECT_TRUE(files.SetThreadRedirection(true)) << "redirection was left off";
    std::string bytes;
    // Redirection is turned off only for this read and restored to what it was straight after.
    bool was = files.SetThreadRedirection(false);
    EXPECT_EQ(files.ReadFile(kHosts, &bytes), 0);
    files.SetThreadRedirection(was);
    // The file was that one matching line, so the repair leaves just "\n", as in the one-line case
    // above.
    EXPECT_EQ(bytes, "\n");
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
