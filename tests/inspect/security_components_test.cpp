// The security component bindings against the stand-in components: the
// codes of missing ones, the loading rule (common-files folder, then the
// search path), the hook list read in place, the program-wide lifetimes,
// and the caller token the malware scanner admits.
#include "inspect/security_components.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "inspect/security_component_abi.h"
#include "platform/clock.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::System::Security {
namespace {

namespace fs = std::filesystem;
using Testing::BinDir;
using Testing::ReadHostFile;
using Testing::TestMachine;

// The folders a 32-bit program expands from %CommonProgramFiles% on each
// kind of system.
constexpr char16_t kCommon32[] = u"C:\\Program Files\\Common Files";
constexpr char16_t kCommonWow64[] = u"C:\\Program Files (x86)\\Common Files";

class SecurityComponentsTest : public ::testing::Test {
 protected:
  void Use(const std::string& profile) {
    machine_ = std::make_unique<TestMachine>(profile);
    machine_->MakeCurrent();
  }
  // Copies a built stand-in to a Windows path, as `tavrelctl file put` does;
  // its state and log files are the host paths beside the copy.
  std::string Place(const std::string& library, Platform::WStringView at) {
    std::string host = machine_->HostPath(at);
    fs::create_directories(fs::path(host).parent_path());
    fs::copy_file(BinDir() + "/" + library, host, fs::copy_options::overwrite_existing);
    return host.substr(0, host.find_last_of('.'));
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadHostFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  void TearDown() override { DestroySecurityComponents(); }

  std::unique_ptr<TestMachine> machine_;
};

TEST_F(SecurityComponentsTest, MissingComponentsAnswerFixedCodes) {
  struct Case {
    const char* profile;
    int32_t keyhooker;
  } cases[] = {{"win10-x64", -3}, {"win10-x86", -2}, {"win7-x86", -2}, {"winxp-sp3-x86", -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Use(c.profile);
    // Not made yet, and made without any library to bind.
    EXPECT_EQ(SwitchScreenProtection(true), kComponentMissing);
    EXPECT_EQ(GetMalwareScannerStatus(), kComponentMissing);
    CreateSecurityComponents();
    std::vector<HookInfo> list;
    EXPECT_EQ(ListKeyboardHooks(list), c.keyhooker);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(SwitchScreenProtection(true), kComponentMissing);
    EXPECT_EQ(SwitchScreenProtection(false), kComponentMissing);
    EXPECT_EQ(GetMalwareScannerStatus(), kComponentMissing);
    DestroySecurityComponents();
    machine_.reset();
  }
}

TEST_F(SecurityComponentsTest, HookListIsReadInPlaceBetweenInstallAndUninstall) {
  Use("win10-x86");
  const std::string base =
      Place("libkeyshield.so", std::u16string(kCommon32) + u"\\Kestrane\\Assistant\\keyshield.dll");
  Write(base + ".hooks",
        "# the scanner's findings\n"
        "C:\\Windows\\System32\\imm32.dll\tMicrosoft Windows\t1\t1\n"
        "C:\\Users\\张三\\钩子.dll\t\t-7\t0\r\n"
        "\n"
        "C:\\x.dll\tno fields after this\n");
  std::vector<HookInfo> list{{u"kept", u"", 9, 9}};
  ASSERT_EQ(ListKeyboardHooks(list), kComponentDone);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].path, u"kept") << "entries are appended to what the list held";
  EXPECT_EQ(list[1].path, u"C:\\Windows\\System32\\imm32.dll");
  EXPECT_EQ(list[1].cert, u"Microsoft Windows");
  EXPECT_EQ(list[1].type, 1);
  EXPECT_EQ(list[1].verify, 1);
  EXPECT_EQ(list[2].path, u"C:\\Users\\张三\\钩子.dll");
  EXPECT_EQ(list[2].cert, u"");
  EXPECT_EQ(list[2].type, -7);
  EXPECT_EQ(list[2].verify, 0);
  EXPECT_EQ(list[3].path, u"C:\\x.dll");
  EXPECT_EQ(list[3].cert, u"no fields after this");
  EXPECT_EQ(list[3].type, 0);
  // Loaded for this call only: installed, listed, uninstalled and freed.
  EXPECT_EQ(
      Lines(base + ".log"),
      (std::vector<std::string>{"load", "Install", "GetHookerInfoList 3", "UnInstall", "unload"}));

  // An empty list is still a done scan, and the scanner is still uninstalled.
  Write(base + ".hooks", "# nothing hooked\n");
  fs::remove(base + ".log");
  list.clear();
  EXPECT_EQ(ListKeyboardHooks(list), kComponentDone);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(
      Lines(base + ".log"),
      (std::vector<std::string>{"load", "Install", "GetHookerInfoList 0", "UnInstall", "unload"}));

  // One that will not install answers 0 and is neither listed nor uninstalled.
  Write(base + ".hooks", "C:\\a.dll\tx\t1\t1\nrefuse\n");
  fs::remove(base + ".log");
  EXPECT_EQ(ListKeyboardHooks(list), kHookScannerNotInstalled);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Lines(base + ".log"), (std::vector<std::string>{"load", "Install", "unload"}));
}

TEST_F(SecurityComponentsTest, HookScannerIsNeverLoadedOn64BitWindows) {
  Use("win10-x64");
  const std::string atCommon = Place(
      "libkeyshield.so", std::u16string(kCommonWow64) + u"\\Kestrane\\Assistant\\keyshield.dll");
  const std::string onPath = Place("libkeyshield.so", u"C:\\Windows\\SysWOW64\\keyshield.dll");
  std::vector<HookInfo> list;
  EXPECT_EQ(ListKeyboardHooks(list), kHookScannerOn64BitWindows);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(fs::exists(atCommon + ".log"));
  EXPECT_FALSE(fs::exists(onPath + ".log"));
}

TEST_F(SecurityComponentsTest, LibraryWithoutTheExportAnswersMissing) {
  Use("win10-x86");
  // Loads, but is not the component: none of the exports is there.
  Place("libscreenveil.so", std::u16string(kCommon32) + u"\\Kestrane\\Assistant\\keyshield.dll");
  Place("libkeyshield.so", std::u16string(kCommon32) + u"\\Kestrane\\Assistant\\screenveil.dll");
  Place("libkeyshield.so", std::u16string(kCommon32) + u"\\Kestrane\\Zorvex\\MalScan.dll");
  CreateSecurityComponents();
  std::vector<HookInfo> list;
  EXPECT_EQ(ListKeyboardHooks(list), kComponentMissing);
  EXPECT_EQ(SwitchScreenProtection(true), kComponentMissing);
  EXPECT_EQ(GetMalwareScannerStatus(), kComponentMissing);
}

// Each component placed where only the bare-name search finds it, then a
// second copy in its common-files folder, which wins from then on.
TEST_F(SecurityComponentsTest, CommonFilesFolderFirstThenTheSearchPath) {
  for (const char* profile : {"win10-x86", "win10-x64"}) {
    SCOPED_TRACE(profile);
    Use(profile);
    const bool os64 = std::string(profile) == "win10-x64";
    const std::u16string common = os64 ? kCommonWow64 : kCommon32;
    // A 32-bit program's System32 is SysWOW64 on a 64-bit system.
    const std::u16string system = os64 ? u"C:\\Windows\\SysWOW64" : u"C:\\Windows\\System32";
    const std::string screenOnPath = Place("libscreenveil.so", system + u"\\screenveil.dll");
    const std::string scanOnPath = Place("libMalScan.so", system + u"\\Zorvex\\MalScan.dll");
    Write(scanOnPath + ".state", "5");
    if (!os64) {
      const std::string hooksOnPath = Place("libkeyshield.so", u"C:\\Windows\\keyshield.dll");
      Write(hooksOnPath + ".hooks", "C:\\found.dll\tby name\t2\t3\n");
      std::vector<HookInfo> list;
      ASSERT_EQ(ListKeyboardHooks(list), kComponentDone);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].path, u"C:\\found.dll");
    }
    CreateSecurityComponents();
    EXPECT_EQ(SwitchScreenProtection(true), kComponentDone);
    EXPECT_EQ(ReadHostFile(screenOnPath + ".state"), "1");
    EXPECT_EQ(GetMalwareScannerStatus(), 5);

    const std::string screenAtCommon =
        Place("libscreenveil.so", common + u"\\Kestrane\\Assistant\\screenveil.dll");
    const std::string scanAtCommon =
        Place("libMalScan.so", common + u"\\Kestrane\\Zorvex\\MalScan.dll");
    Write(scanAtCommon + ".state", "6");
    CreateSecurityComponents();
    EXPECT_EQ(SwitchScreenProtection(false), kComponentDone);
    EXPECT_EQ(ReadHostFile(screenAtCommon + ".state"), "0");
    EXPECT_EQ(ReadHostFile(screenOnPath + ".state"), "1");
    EXPECT_EQ(GetMalwareScannerStatus(), 6);
    DestroySecurityComponents();
    machine_.reset();
  }
}

TEST_F(SecurityComponentsTest, ProgramWideBindingsLiveFromCreationToDestruction) {
  Use("win10-x64");
  const std::string screen = Place(
      "libscreenveil.so", std::u16string(kCommonWow64) + u"\\Kestrane\\Assistant\\screenveil.dll");
  const std::string scan =
      Place("libMalScan.so", std::u16string(kCommonWow64) + u"\\Kestrane\\Zorvex\\MalScan.dll");
  // Nothing is loaded before main makes the bindings.
  EXPECT_EQ(SwitchScreenProtection(true), kComponentMissing);
  EXPECT_FALSE(fs::exists(screen + ".log"));
  {
    SecurityComponentsScope components;
    EXPECT_EQ(SwitchScreenProtection(true), kComponentDone);
    EXPECT_EQ(SwitchScreenProtection(false), kComponentDone);
    EXPECT_EQ(SwitchScreenProtection(true), kComponentDone);
    EXPECT_EQ(GetMalwareScannerStatus(), 1) << "a scanner without state is working";
    Write(scan + ".state", "-4");
    EXPECT_EQ(GetMalwareScannerStatus(), -4) << "the scanner's answer is passed on unchanged";
    EXPECT_EQ(ReadHostFile(screen + ".state"), "1");
    EXPECT_EQ(
        Lines(screen + ".log"),
        (std::vector<std::string>{"load", "SwitchProtect 1", "SwitchProtect 0", "SwitchProtect 1"}))
        << "loaded once for all calls";
  }
  EXPECT_EQ(Lines(screen + ".log").back(), "unload");
  EXPECT_EQ(Lines(scan + ".log").back(), "unload");
  EXPECT_EQ(SwitchScreenProtection(true), kComponentMissing);
  EXPECT_EQ(GetMalwareScannerStatus(), kComponentMissing);
}

TEST_F(SecurityComponentsTest, CallerTokenCarriesTheTickUnderTheSharedKey) {
  // One block of DES-ECB under the shared key, checked against OpenSSL's
  // command line: tick 0x04030201 and 0xFFFFFFFF, the marker, a zero byte.
  struct Case {
    uint32_t tick;
    std::array<uint8_t, 8> block;
  } cases[] = {
      {0x04030201, {0x4f, 0x7b, 0xec, 0x15, 0x20, 0x42, 0x74, 0x92}},
      {0xFFFFFFFF, {0x84, 0x92, 0xdf, 0xf6, 0x87, 0xd6, 0x34, 0xcc}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kCallerTokenSize> token;
    token.fill(0xAA);
    ASSERT_TRUE(BuildCallerToken(c.tick, &token));
    EXPECT_TRUE(std::equal(c.block.begin(), c.block.end(), token.begin())) << c.tick;
    for (size_t i = 8; i < kCallerTokenSize; ++i) EXPECT_EQ(token[i], 0) << i;
  }
}

TEST_F(SecurityComponentsTest, ScannerAdmitsOnlyTheProgramsToken) {
  Use("win10-x86");
  const std::string scan =
      Place("libMalScan.so", std::u16string(kCommon32) + u"\\Kestrane\\Zorvex\\MalScan.dll");
  Write(scan + ".state", "3");
  CreateSecurityComponents();
  Platform::Clock& clock = Platform::Platform::Current().clock();
  const uint32_t before = clock.TickCount();
  EXPECT_EQ(GetMalwareScannerStatus(), 3);
  const uint32_t after = clock.TickCount();
  // The scanner read the program's tick count out of the token.
  const std::vector<std::string> log = Lines(scan + ".log");
  ASSERT_EQ(log.size(), 2u);
  const std::string prefix = "AntiTrojan_GetProgramWorkStatus tick=";
  ASSERT_EQ(log[1].rfind(prefix, 0), 0u) << log[1];
  const uint32_t tick = static_cast<uint32_t>(std::stoul(log[1].substr(prefix.size())));
  EXPECT_LE(tick - before, after - before)
      << "tick " << tick << " not in [" << before << ", " << after << "]";

  // Called directly: a token of ours is admitted, one changed anywhere is not.
  std::unique_ptr<Platform::ModuleHandle> module;
  ASSERT_EQ(Platform::Platform::Current().modules().LoadLibrary(
                std::u16string(kCommon32) + u"\\Kestrane\\Zorvex\\MalScan.dll", &module),
            0);
  auto status = reinterpret_cast<GetProgramWorkStatusFn>(
      module->GetProcAddress("AntiTrojan_GetProgramWorkStatus"));
  ASSERT_NE(status, nullptr);
  std::array<uint8_t, kCallerTokenSize> token;
  ASSERT_TRUE(BuildCallerToken(12345, &token));
  EXPECT_EQ(status(token.data()), 3);
  EXPECT_EQ(Lines(scan + ".log").back(), "AntiTrojan_GetProgramWorkStatus tick=12345");
  constexpr int32_t kRefused = -100;
  for (size_t i : {0u, 5u, 7u, 8u, 15u}) {
    SCOPED_TRACE(i);
    std::array<uint8_t, kCallerTokenSize> changed = token;
    changed[i] ^= 0x01;
    EXPECT_EQ(status(changed.data()), kRefused);
  }
  // The plain block itself, with the marker in place, is not a token.
  std::array<uint8_t, kCallerTokenSize> plain{};
  std::memcpy(plain.data() + 4, kCallerTokenMarker, 3);
  EXPECT_EQ(status(plain.data()), kRefused);
}

}  // namespace
}  // namespace Kestrane::System::Security
