// OpenMutex of the emulated PC: finds a named mutex while some process
// holds it, and never creates one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/processes.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

TEST(OpenMutex, SeesHoldersInThisAndOtherProcesses) {
  TestMachine machine;
  auto& processes = machine.platform().processes();
  std::unique_ptr<Platform::MutexHandle> opened;
  EXPECT_EQ(processes.OpenMutex(u"Tool_single_instance", &opened), Platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(processes.OpenMutex(u"", &opened), Platform::ERROR_INVALID_PARAMETER);
  {
    std::unique_ptr<Platform::MutexHandle> held;
    bool exists = true;
    ASSERT_EQ(processes.CreateMutex(u"Tool_single_instance", &held, &exists), 0);
    EXPECT_FALSE(exists);
    ASSERT_EQ(processes.OpenMutex(u"Tool_single_instance", &opened), 0);
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(processes.OpenMutex(u"Global\\Tool_single_instance", &opened), 0);
    EXPECT_EQ(processes.OpenMutex(u"Other", &opened), Platform::ERROR_FILE_NOT_FOUND);
  }
  // Let go: gone, and looking did not create it for anyone.
  EXPECT_EQ(processes.OpenMutex(u"Tool_single_instance", &opened), Platform::ERROR_FILE_NOT_FOUND);

  TempDir dir;
  const std::string release = dir.path() + "/release";
  std::thread holder([&] {
    RunProgram({BinDir() + "/mutex_holder", "Tool_single_instance", release}, "",
               {"TAVREL_MACHINE=" + machine.folder()});
  });
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(release + ".held"); }, 60));
  EXPECT_EQ(processes.OpenMutex(u"Tool_single_instance", &opened), 0);
  // Looking does not stand in the way of a program that tries to take it.
  RunResult second = RunProgram({BinDir() + "/mutex_holder", "Tool_single_instance"}, "",
                                {"TAVREL_MACHINE=" + machine.folder()});
  EXPECT_EQ(second.exitCode, 10);
  std::ofstream(release) << "go\n";
  holder.join();
  EXPECT_EQ(processes.OpenMutex(u"Tool_single_instance", &opened), Platform::ERROR_FILE_NOT_FOUND);
  RunResult third = RunProgram({BinDir() + "/mutex_holder", "Tool_single_instance"}, "",
                               {"TAVREL_MACHINE=" + machine.folder()});
  EXPECT_EQ(third.exitCode, 0);
}

}  // namespace
}  // namespace Kestrane::Testing
