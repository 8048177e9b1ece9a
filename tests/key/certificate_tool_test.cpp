// TN_1 and the token maker's certificate tool: found in the emulated PC's
// process list by file name in any case, started from its fixed path.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "key/key_model.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "support/test_support.h"

namespace Kestrane::Model {
namespace {

namespace fs = std::filesystem;

// Every process started here is kept in started_ so TearDown can kill it.
class CertificateToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_.MakeCurrent();
    // Stand-ins stay running as the real tool does.
    pc_.platform().environment().Set(u"TAVREL_STANDIN_LINGER_MS", u"60000");
  }
  void TearDown() override {
    for (auto& p : started_) {
      ::kill(pid_t(p->ProcessId()), SIGKILL);
      p->Wait(20000);
    }
  }

  void Install(Platform::WStringView windowsPath) {
    std::string at = pc_.HostPath(windowsPath);
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(Testing::BinDir() + "/tavrel_standin", at);
  }

  // Starts the quoted path; returns nullptr when no handle came back, otherwise a pointer owned by
  // started_.
  Platform::ProcessHandle* Start(Platform::WStringView windowsPath) {
    std::unique_ptr<Platform::ProcessHandle> p;
    EXPECT_EQ(pc_.platform().processes().Start(Platform::QuoteArgument(windowsPath), {}, &p), 0);
    if (!p) return nullptr;
    started_.push_back(std::move(p));
    return started_.back().get();
  }

  // True only for an entry with this pid and exactly this executable name.
  bool Listed(uint32_t pid, Platform::WStringView name) {
    std::vector<Platform::ProcessEntry> list;
    EXPECT_EQ(pc_.platform().processes().SnapshotProcesses(&list), 0);
    for (const auto& e : list)
      if (e.processId == pid && e.exeFile == name) return true;
    return false;
  }

  Testing::TestMachine pc_;
  std::vector<std::unique_ptr<Platform::ProcessHandle>> started_;
};

TEST_F(CertificateToolTest, FoundByFileNameInAnyCaseWhileItRuns) {
  TN_1 key;  // nothing installed: nothing started
  EXPECT_EQ(key.IsToolRunning(), 0);
  Install(u"C:\\Tools\\CERTTOOL_VLRB.EXE");
  // A name that only begins with the tool's name must not count.
  Install(u"C:\\Tools\\certtool_VLRB.exe.bak.exe");
  Platform::ProcessHandle* other = Start(u"C:\\Tools\\certtool_VLRB.exe.bak.exe");
  ASSERT_TRUE(other);
  EXPECT_EQ(key.IsToolRunning(), 0);

  // The upper-case spelling is listed as such yet still detected, so the match ignores case.
  Platform::ProcessHandle* tool = Start(u"C:\\Tools\\CERTTOOL_VLRB.EXE");
  ASSERT_TRUE(tool);
  EXPECT_TRUE(Listed(tool->ProcessId(), u"CERTTOOL_VLRB.EXE"));
  EXPECT_EQ(key.IsToolRunning(), 1);

  // Another program on the same PC sees the same list.
  std::string error;
  // Another program's platform over the same machine must see the tool's pid too.
  auto second = Platform::CreateEmulatedPlatform(pc_.machine(), Platform::ProcessKind::Native,
                                                 "other", &error);
  ASSERT_TRUE(second) << error;
  std::vector<Platform::ProcessEntry> seen;
  ASSERT_EQ(second->processes().SnapshotProcesses(&seen), 0);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [&](const auto& e) { return e.processId == tool->ProcessId(); }));

  ::kill(pid_t(tool->ProcessId()), SIGKILL);
  // Once killed, the tool drops out of the list and is no longer detected.
  ASSERT_EQ(tool->Wait(20000), Platform::WAIT_OBJECT_0);
  EXPECT_FALSE(Listed(tool->ProcessId(), u"CERTTOOL_VLRB.EXE"));
  EXPECT_EQ(key.IsToolRunning(), 0);
}

TEST_F(CertificateToolTest, StartedFromItsPathWhenTheModelIsMade) {
  {
    TN_1 key;
    // Scoped so this model is gone before installing; with no file at the path, StartTool answers
    // 1.
    EXPECT_EQ(key.StartTool(), 1) << "not installed";
  }
  // ToolPath holds an environment variable, so it is expanded first.
  const Platform::WString path = pc_.platform().environment().Expand(TN_1().ToolPath);
  Install(path);
  // Constructing the model starts the tool, leaving one process named certtool_VLRB.exe.
  TN_1 key;  // starts it
  EXPECT_EQ(key.IsToolRunning(), 1);
  std::vector<Platform::ProcessEntry> list;
  ASSERT_EQ(pc_.platform().processes().SnapshotProcesses(&list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].exeFile, u"certtool_VLRB.exe");
  // A second model finds it running and starts no other.
  TN_1 again;
  ASSERT_EQ(pc_.platform().processes().SnapshotProcesses(&list), 0);
  EXPECT_EQ(list.size(), 1u);
  // These processes were not started through Start, so TearDown would miss them.
  for (const auto& e : list) ::kill(pid_t(e.processId), SIGKILL);
}

}  // namespace
}  // namespace Kestrane::Model
