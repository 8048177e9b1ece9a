/*
 * Builds the shared conformance platform from the Win32 back ends. Each back end is created once
 * in the constructor, owned for the object's life, and handed out by reference. SomeLibrary and
 * VersionedLibrary both name kernel32.dll under SystemRoot. ScratchFolder makes one folder per
 * instance on its first call, and the destructor removes it.
 */
#include <atomic>
#include <string>

#include "platform/text.h"
#include "platform/win32/backends.h"
#include "platform_under_test.h"

namespace Kestrane::Testing {
namespace {

using Platform::WString;

class Win32UnderTest final : public PlatformUnderTest {
 public:
  Win32UnderTest()
      : registry_(Platform::CreateWin32Registry()),
        files_(Platform::CreateWin32Files()),
        environment_(Platform::CreateWin32Environment()),
        clock_(Platform::CreateWin32Clock()),
        processes_(Platform::CreateWin32Processes()),
        modules_(Platform::CreateWin32Modules()),
        httpTransport_(Platform::CreateWin32HttpTransport()) {}
  // scratch_ stays empty when ScratchFolder was never called, so nothing is deleted then.
  ~Win32UnderTest() override {
    if (!scratch_.empty()) files_->DeleteTree(scratch_);
  }

  Platform::Registry& registry() override { return *registry_; }
  Platform::Files& files() override { return *files_; }
  Platform::Environment& environment() override { return *environment_; }
  Platform::Clock& clock() override { return *clock_; }
  Platform::Processes& processes() override { return *processes_; }
  Platform::Modules& modules() override { return *modules_; }
  Platform::HttpTransport& httpTransport() override { return *httpTransport_; }
  // kernel32.dll and its GetTickCount export are present in every Windows installation.
  WString SomeLibrary(std::string* exportName) override {
    *exportName = "GetTickCount";
    WString folder = u"C:\\Windows";
    environment_->Get(u"SystemRoot", &folder);
    return folder + u"\\System32\\kernel32.dll";
  }

  WString ScratchFolder() override {
    if (scratch_.empty()) {
      // Each test's own, in the user's temporary folder.
      static std::atomic<int> next{0};
      WString temp = Platform::TempPath(*environment_);
      scratch_ = temp + u"tavrel-conformance-" + Platform::W(std::to_string(next++));
      // Deleting first clears anything left under the same name by an earlier run, so the folder
      // starts out empty.
      files_->DeleteTree(scratch_);
      files_->CreateDirectory(scratch_);
    }
    return scratch_;
  }
  // The same system library serves here, since Windows system libraries carry a version record.
  WString VersionedLibrary() override {
    std::string ignored;
    return SomeLibrary(&ignored);
  }
  bool IsWine() const override { return Platform::RunningUnderWine(); }
  bool IsWineAsHostRoot() override {
    // Wine shows the host's files on Z:, its own process status among them.
    std::string status;
    // ReadFile answers nonzero on failure. Outside Wine, or when the host's status file can't be
    // read, the answer is false.
    if (!IsWine() || files_->ReadFile(u"Z:\\proc\\self\\status", &status)) return false;
    size_t at = status.find("\nUid:");
    // at + 5 is just past "\nUid:". A first field of exactly 0 between tabs means the real user id
    // is root.
    return at != std::string::npos && status.compare(at + 5, 3, "\t0\t") == 0;
  }

 private:
  std::unique_ptr<Platform::Registry> registry_;
  std::unique_ptr<Platform::Files> files_;
  std::unique_ptr<Platform::Environment> environment_;
  std::unique_ptr<Platform::Clock> clock_;
  std::unique_ptr<Platform::Processes> processes_;
  std::unique_ptr<Platform::Modules> modules_;
  std::unique_ptr<Platform::HttpTransport> httpTransport_;
  WString scratch_;
};

}  // namespace

std::unique_ptr<PlatformUnderTest> OpenPlatformUnderTest() {
  return std::make_unique<Win32UnderTest>();
}

}  // namespace Kestrane::Testing
