// What the program relies on of the platform's processes, held by every back
// end: exit codes of started programs, the answer for a missing one, and
// named mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/processes.h"
#include "platform/text.h"
#include "platform_under_test.h"

namespace Kestrane::Platform {
namespace {

class ProcessesConformance : public ::testing::Test {
 protected:
  Processes& processes() { return platform_->processes(); }
  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
};

TEST_F(ProcessesConformance, StartedProgramsGiveTheirWholeExitCode) {
  struct Case {
    const char16_t* commandLine;
    uint32_t exitCode;
  } cases[] = {
      {u"cmd.exe /c exit 7", 7},
      {u"C:\\Windows\\System32\\cmd.exe /c exit 0", 0},
      {u"\"C:\\Windows\\System32\\cmd.exe\" /c exit 300", 300},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ProcessHandle> process;
    ASSERT_EQ(processes().Start(c.commandLine, StartOptions{}, &process), ERROR_SUCCESS)
        << WideToUtf8(c.commandLine);
    ASSERT_EQ(process->Wait(60000), WAIT_OBJECT_0)
        << WideToUtf8(c.commandLine) << ": still running after a minute";
    EXPECT_EQ(process->ExitCode(), c.exitCode) << WideToUtf8(c.commandLine);
    EXPECT_NE(process->ProcessId(), 0u);
  }
}

TEST_F(ProcessesConformance, AMissingProgramIsNotStarted) {
  std::unique_ptr<ProcessHandle> process;
  EXPECT_EQ(processes().Start(u"C:\\Windows\\System32\\tavrel-no-such-program.exe", StartOptions{},
                              &process),
            ERROR_FILE_NOT_FOUND);
  // A program in a missing folder fails too; which of 2 and 3 it answers the
  // platform does not say (Wine 2, the emulated PC 3), and no caller tells them apart.
  EXPECT_NE(processes().Start(u"C:\\TavrelNoSuchFolder\\program.exe", StartOptions{}, &process),
            ERROR_SUCCESS);
  EXPECT_FALSE(process);
}

TEST_F(ProcessesConformance, NamedMutexesAreSeenWhileHeldAndGoneAfter) {
  static std::atomic<int> next{0};
  const WString name = u"TavrelConformance-" + W(std::to_string(next++));
  std::unique_ptr<MutexHandle> none;
  EXPECT_EQ(processes().OpenMutex(name, &none), ERROR_FILE_NOT_FOUND);

  std::unique_ptr<MutexHandle> first, second, opened;
  bool exists = true;
  ASSERT_EQ(processes().CreateMutex(name, &first, &exists), ERROR_SUCCESS);
  EXPECT_FALSE(exists);
  ASSERT_EQ(processes().CreateMutex(name, &second, &exists), ERROR_SUCCESS);
  EXPECT_TRUE(exists);
  EXPECT_EQ(processes().OpenMutex(name, &opened), ERROR_SUCCESS);
  opened.reset();
  second.reset();
  first.reset();
  EXPECT_EQ(processes().OpenMutex(name, &none), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace Kestrane::Platform
