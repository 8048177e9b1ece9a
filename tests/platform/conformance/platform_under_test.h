// The platform the shared conformance tests run against, chosen by the build:
// the emulated PC on a fresh machine folder in the Linux build, the Win32
// back end in the win32 build (run under Wine in CI). The tests here hold for
// every back end; what holds for one alone lives beside that back end's tests.
#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http_transport.h"
#include "platform/modules.h"
#include "platform/processes.h"
#include "platform/registry.h"

namespace Kestrane::Testing {

class PlatformUnderTest {
 public:
  virtual ~PlatformUnderTest() = default;

  virtual Platform::Registry& registry() = 0;
  virtual Platform::Files& files() = 0;
  virtual Platform::Environment& environment() = 0;
  virtual Platform::Clock& clock() = 0;
  // With the system's cmd.exe in place.
  virtual Platform::Processes& processes() = 0;
  virtual Platform::Modules& modules() = 0;
  virtual Platform::HttpTransport& httpTransport() = 0;
  // The full path of a library of the platform, and one of its exports.
  virtual Platform::WString SomeLibrary(std::string* exportName) = 0;
  // The full path of a library that carries a version record.
  virtual Platform::WString VersionedLibrary() = 0;

  // A folder of the test's own (a Windows path, without the trailing
  // backslash), made empty for it and removed at the end.
  virtual Platform::WString ScratchFolder() = 0;

  // Whether the platform is Wine, whose own gaps are marked where a test
  // meets them.
  virtual bool IsWine() const = 0;
  // Wine run by the host's root, whom no host file mode stops.
  virtual bool IsWineAsHostRoot() = 0;
};

// A fresh platform of this build's kind: a 64-bit program on a 64-bit
// Windows 10 whose user is an administrator.
std::unique_ptr<PlatformUnderTest> OpenPlatformUnderTest();

}  // namespace Kestrane::Testing
