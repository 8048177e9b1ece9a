/*
 * Tests the free process helpers: TrayCommandLine text, ParseCommandNumber's reading of digits,
 * and RunCommand and RunShell, which run shell scripts on simulated machines and answer an exit
 * code, 0, or -1. RunCommandTest installs programs on a current machine, and Other switches to a
 * fresh machine built from a named profile for the rights and old-system cases.
 */
#include "app/process_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>

#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;

// The quoted tray executable from the program's folder, then the program's file name, then 103 102
// 128 and the number passed in.
TEST(TrayCommandLine, InsertsTheTrayProgramBesideTheProgram) {
  const WString self = u"C:\\Program Files (x86)\\Kestrane\\Tavrel\\tavrel_assistant.exe";
  EXPECT_EQ(TrayCommandLine(self, 1),
            u"\"C:\\Program Files (x86)\\Kestrane\\Tavrel\\OSTSysTray.exe\" tavrel_assistant.exe "
            u"103 102 128 1");
  EXPECT_EQ(TrayCommandLine(self, 0),
            u"\"C:\\Program Files (x86)\\Kestrane\\Tavrel\\OSTSysTray.exe\" tavrel_assistant.exe "
            u"103 102 128 0");
}

// Leading spaces and one sign are accepted, reading stops at the first non-digit, and overflow
// clamps, so "99999999999" gives INT_MAX.
TEST(ParseCommandNumber, ReadsLeadingDigitsWithOptionalSign) {
  struct Case {
    const char16_t* text;
    int32_t expected;
  } cases[] = {{u"3", 3},
               {u"abc", 0},
               {u"-7x", -7},
               {u"+5", 5},
               {u"", 0},
               {u" 12", 12},
               {u"12 4", 12},
               {u"0009", 9},
               {u"-", 0},
               {u"x3", 0},
               {u"99999999999", INT_MAX},
               {u"-99999999999", INT_MIN}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseCommandNumber(c.text), c.expected) << WideToUtf8(c.text);
}

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    machine_.InstallPrograms();
  }
  // A script on the drive: downloaded programs carry no execute bit, and
  // scripts still run through their interpreter.
  void Script(const WString& path, const std::string& body) {
    machine_.platform().files().CreateDirectory(PathFolder(path));
    ASSERT_EQ(machine_.platform().files().WriteFile(path, "#!/bin/sh\n" + body + "\n"),
              ERROR_SUCCESS);
  }
  // The returned machine becomes current, so later calls act on it; the caller must keep it alive
  // for the rest of the test.
  std::unique_ptr<Testing::TestMachine> Other(const char* profile, bool admin = true) {
    MachineProfile p;
    Machine::BuiltinProfile(profile, &p);
    p.admin = admin;
    auto m = std::make_unique<Testing::TestMachine>(p);
    m->MakeCurrent();
    return m;
  }
  Testing::TestMachine machine_;
};

TEST_F(RunCommandTest, AnswersTheExitCodeWhenWaiting) {
  Script(u"C:\\Tools\\seven.exe", "exit 7");
  // With waiting on, the script's exit code 7 comes back, also when the fourth argument starts it
  // as the desktop user.
  EXPECT_EQ(RunCommand(u"C:\\Tools\\seven.exe", true, true, false), 7);
  EXPECT_EQ(RunCommand(u"C:\\Tools\\seven.exe", false, true, true), 7) << "as the desktop user";
}

TEST_F(RunCommandTest, NotWaitingForARunningProgramAnswersZero) {
  Script(u"C:\\Tools\\slow.exe", "sleep 2; exit 7");
  // Not waiting answers 0 while the program is still running.
  EXPECT_EQ(RunCommand(u"C:\\Tools\\slow.exe", false, false, false), 0);
}

TEST_F(RunCommandTest, FailuresAnswerMinusOne) {
  // A missing file and a file that is not a program both answer -1.
  EXPECT_EQ(RunCommand(u"C:\\Tools\\missing.exe", false, true, false), -1);
  machine_.platform().files().CreateDirectory(u"C:\\Tools");
  ASSERT_EQ(machine_.platform().files().WriteFile(u"C:\\Tools\\text.exe", "not a program"),
            ERROR_SUCCESS);
  EXPECT_EQ(RunCommand(u"C:\\Tools\\text.exe", false, true, false), -1);
}

TEST_F(RunCommandTest, CommandLinesLongerThanTheBufferAreRefused) {
  Script(u"C:\\Tools\\ok.exe", "exit 3");
  WString line = u"C:\\Tools\\ok.exe ";
  // Exactly kCommandLineBuffer - 1 units, leaving room for the ending zero; one more unit is
  // refused with -1.
  WString fits = line + WString(kCommandLineBuffer - 1 - line.size(), u'a');
  EXPECT_EQ(RunCommand(fits, false, true, false), 3);
  EXPECT_EQ(RunCommand(fits + u"a", false, true, false), -1);
}

// Without admin rights, starting as the desktop user fails with -1 and is not retried normally;
// without that flag the same script exits 4.
TEST_F(RunCommandTest, DesktopUserStartNeedsTheRightsAndHasNoFallback) {
  auto user = Other("win10-x64", /*admin=*/false);
  user->platform().files().CreateDirectory(u"C:\\Tools");
  ASSERT_EQ(user->platform().files().WriteFile(u"C:\\Tools\\ok.exe", "#!/bin/sh\nexit 4\n"),
            ERROR_SUCCESS);
  EXPECT_EQ(RunCommand(u"C:\\Tools\\ok.exe", false, true, true), -1);
  EXPECT_EQ(RunCommand(u"C:\\Tools\\ok.exe", false, true, false), 4);
}

// On the old-system profile the desktop-user flag is ignored, so the script runs and answers 5
// even without admin rights.
TEST_F(RunCommandTest, DesktopUserFlagIsDroppedOnOldSystems) {
  auto xp = Other("winxp-x86", /*admin=*/false);
  xp->platform().files().CreateDirectory(u"C:\\Tools");
  ASSERT_EQ(xp->platform().files().WriteFile(u"C:\\Tools\\ok.exe", "#!/bin/sh\nexit 5\n"),
            ERROR_SUCCESS);
  EXPECT_EQ(RunCommand(u"C:\\Tools\\ok.exe", false, true, true), 5);
}

// RunShell answers -1 when not waiting, even for a script that succeeds, and -1 for a missing
// file.
TEST_F(RunCommandTest, RunShellAnswersTheExitCodeOnlyWhenWaiting) {
  Script(u"C:\\Tools\\six.exe", "exit 6");
  EXPECT_EQ(RunShell(u"C:\\Tools\\six.exe", u"", true, true), 6);
  EXPECT_EQ(RunShell(u"C:\\Tools\\six.exe", u"", true, false), -1);
  EXPECT_EQ(RunShell(u"C:\\Tools\\none.exe", u"", true, true), -1);
}

}  // namespace
}  // namespace Kestrane::Assistant
