// The running program as the host sees it, and stop requests taken by the
// watcher alone.
#include "platform/host_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/browser.h"
#include "platform/types.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::BinDir;
using Testing::RunProgram;
using Testing::TempDir;

// The program path is absolute and names the test binary's own file; the program name is that
// file's name, and the process id matches getpid.
TEST(HostProcess, ThisProgramsFileNameAndId) {
  const std::string path = RunningProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(fs::path(path).filename(), "tavrel_platform_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(RunningProgramName(), "tavrel_platform_tests");
  EXPECT_EQ(RunningProcessId(), static_cast<uint32_t>(::getpid()));
}

// The assistant finds its program folder from its own file, also when it
// was started through the link on the emulated drive ("name.exe").
TEST(HostProcess, AProgramStartedThroughLinksNamesTheFileItself) {
  TempDir dir;
  // canonical resolves any links in BinDir, giving the exact path the probe is expected to print.
  const std::string probe = fs::canonical(BinDir() + "/host_process_probe").string();
  fs::create_symlink(probe, dir.path() + "/probe.exe");
  // A chain of two links: again.exe points to probe.exe, which points to the probe itself.
  fs::create_symlink(dir.path() + "/probe.exe", dir.path() + "/again.exe");
  // Each start, whether direct, through one link or through two, must print the probe's canonical
  // path and its own name, so the links are followed to the end of the chain.
  for (const std::string& started : {probe, dir.path() + "/probe.exe", dir.path() + "/again.exe"}) {
    Testing::RunResult r = RunProgram({started});
    EXPECT_EQ(r.exitCode, 0) << started << "\n" << r.err;
    EXPECT_EQ(r.out, "path " + probe + "\nname host_process_probe\n") << started;
  }
}

TEST(HostProcess, InterruptTerminationAndHangUpEachReachTheWatcher) {
  // The probe in stop mode is expected to count three stop requests, one for each of the three
  // signals named in the test title, and to exit 0.
  Testing::RunResult r = RunProgram({BinDir() + "/host_process_probe", "stop"});
  EXPECT_EQ(r.exitCode, 0) << "a request ended the program itself\n" << r.err;
  EXPECT_EQ(r.out, "requests 3\n") << r.err;
}

TEST(BrowserProfile, MadeWithItsParentsAndRemovedWithAllInIt) {
  TempDir dir;
  // Neither the browser folder nor the profile folder exists yet, so CreateBrowserProfile must
  // make both.
  const std::string profile = dir.path() + "/browser/profile-42";
  ASSERT_EQ(CreateBrowserProfile(profile), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(CreateBrowserProfile(profile), ERROR_SUCCESS) << "a folder left behind is reused";

  // Nested content inside the profile and a file beside it in the parent folder.
  fs::create_directories(profile + "/Default/Cache");
  std::ofstream(profile + "/Default/Cache/data_0") << "cached";
  std::ofstream(dir.path() + "/browser/beside") << "not the profile's";
  // Removal takes the profile folder with everything below it, but not the file beside it.
  RemoveBrowserProfile(profile);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(dir.path() + "/browser/beside"));
  RemoveBrowserProfile(profile);  // already gone: nothing to do, nothing else touched
  EXPECT_TRUE(fs::exists(dir.path() + "/browser/beside"));
}

TEST(BrowserProfile, AFolderBelowAFileIsRefused) {
  TempDir dir;
  std::ofstream(dir.path() + "/plain") << "a file";
  // A parent path that is a plain file is refused with ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(CreateBrowserProfile(dir.path() + "/plain/profile"), ERROR_PATH_NOT_FOUND);
  // The file that stood in the way is left as it was.
  EXPECT_TRUE(fs::is_regular_file(dir.path() + "/plain"));
}

}  // namespace
}  // namespace Kestrane::Platform
