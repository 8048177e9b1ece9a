#include "platform/emulated/emulated_platform.h"
#include "platform/text.h"
#include "platform_under_test.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

class EmulatedUnderTest final : public PlatformUnderTest {
 public:
  // A native program: the win32 build is a 64-bit program too, so both see
  // the registry's and the drive's 64-bit views unless a call names another.
  EmulatedUnderTest() : machine_("win10-x64", Platform::ProcessKind::Native, "conformance") {}

  Platform::Registry& registry() override { return machine_.platform().registry(); }
  Platform::Files& files() override { return machine_.platform().files(); }
  Platform::Environment& environment() override { return machine_.platform().environment(); }
  Platform::Clock& clock() override { return machine_.platform().clock(); }
  Platform::Processes& processes() override {
    Install();
    return machine_.platform().processes();
  }
  Platform::Modules& modules() override { return machine_.platform().modules(); }
  Platform::HttpTransport& httpTransport() override { return machine_.platform().httpTransport(); }
  Platform::WString SomeLibrary(std::string* exportName) override {
    // A stand-in library installed beside the assistant, with nothing done at its load.
    Install();
    *exportName = "VavEvEreVersion";
    return machine_.machine()->programFolder() + u"\\VAV_EV_ERE.dll";
  }

  Platform::WString ScratchFolder() override {
    const Platform::WString folder = u"C:\\Users\\Public\\Conformance";
    machine_.platform().files().CreateDirectory(folder);
    return folder;
  }
  Platform::WString VersionedLibrary() override {
    // Our own builds carry their version record; the stand-in above does not.
    Install();
    return machine_.machine()->programFolder() + u"\\keyassist3k.dll";
  }
  bool IsWine() const override { return false; }
  bool IsWineAsHostRoot() override { return false; }

  void Install() {
    if (!installed_) machine_.InstallPrograms();
    installed_ = true;
  }

 private:
  TestMachine machine_;
  bool installed_ = false;
};

}  // namespace

std::unique_ptr<PlatformUnderTest> OpenPlatformUnderTest() {
  return std::make_unique<EmulatedUnderTest>();
}

}  // namespace Kestrane::Testing
