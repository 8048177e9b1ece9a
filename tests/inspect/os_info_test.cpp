// OS and browser identification on emulated PCs of many profiles: every
// branch of the display name, the product name test, bitness, redirection,
// the browsers' versions and the IE path and start.
#include "inspect/os_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/emulated/pe_image.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::System {
namespace {

using namespace Platform;
using Testing::TestMachine;

MachineProfile Builtin(const char* name) {
  MachineProfile p;
  EXPECT_TRUE(Machine::BuiltinProfile(name, &p)) << name;
  return p;
}

std::unique_ptr<TestMachine> Make(const MachineProfile& p,
                                  ProcessKind kind = ProcessKind::Assistant) {
  auto m = std::make_unique<TestMachine>(p, kind);
  m->MakeCurrent();
  return m;
}

std::string Kernel32(uint16_t major, uint16_t minor, uint16_t build, bool withVersion = true) {
  Platform::PeImageOptions o;
  o.major = major, o.minor = minor, o.build = build;
  o.withVersion = withVersion;
  return Platform::MakePeImage(o);
}

void SetString(Hive hive, WStringView path, WStringView name, WStringView value,
               uint32_t type = REG_SZ) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(Platform::Platform::Current().registry().CreateKey(hive, path, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(*key, name, value, type), ERROR_SUCCESS);
}

void DeleteValue(Hive hive, WStringView path, WStringView name) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(Platform::Platform::Current().registry().OpenKey(hive, path, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(key->DeleteValue(name), ERROR_SUCCESS);
}

using Tweak = std::function<void(MachineProfile&)>;

struct NameCase {
  const char* label;
  const char* profile;
  Tweak tweak;
  const char16_t* expected;
};

void Server(MachineProfile& p, uint16_t suite) {
  p.version.productType = 3;
  p.version.suiteMask = suite;
}

TEST(OsDisplayName, EveryBranchOnItsProfile) {
  const NameCase cases[] = {
      {"XP Professional SP3",
       "winxp-sp3-x86",
       {},
       u"Microsoft Windows XP  专业版 SP3 (build 2600)"},
      {"old XP name", "winxp-x86", {}, u"Microsoft Windows XP  专业版 SP3 (build 2600)"},
      {"XP Home", "winxp-home-x86", {}, u"Microsoft Windows XP  家庭版 SP3 (build 2600)"},
      {"Windows 10 64-bit", "win10-x64", {}, u"Microsoft  (build 19045) 64位"},
      {"Windows 10 32-bit", "win10-x86", {}, u"Microsoft  (build 19045) 32位"},
      {"Windows 8.1", "win81-x64", {}, u"Microsoft Windows 8.1 专业版 (build 9600) 64位"},
      {"Windows 8", "win8-x64", {}, u"Microsoft Windows 8 企业版 (build 9200) 64位"},
      {"Windows 7", "win7-x64", {}, u"Microsoft Windows 7 专业版 SP1 (build 7601) 64位"},
      {"Windows 7 Ultimate",
       "win7-ultimate-x86",
       {},
       u"Microsoft Windows 7 旗舰版 SP1 (build 7601) 32位"},
      {"Vista", "vista-x86", {}, u"Microsoft Windows Vista 家庭高级版 SP2 (build 6002) 32位"},
      {"2008 R2",
       "win2008r2-x64",
       {},
       u"Microsoft Windows Server 2008 R2 Standard Edition SP1 (build 7601) 64位"},
      {"XP x64",
       "winxp-x64",
       {},
       u"Microsoft Windows XP Professional x64 Edition SP2 (build 3790)"},
      {"2003",
       "win2003-x86",
       {},
       u"Microsoft Windows Server 2003 Standard Edition SP2 (build 3790)"},
      {"2003 R2 x64",
       "win2003r2-x64",
       {},
       u"Microsoft Windows Server 2003 R2 Enterprise x64 Edition SP2 (build 3790)"},
      {"2000 Professional", "win2000-x86", {}, u"Microsoft Windows 2000 专业版 SP4 (build 2195)"},
      {"NT 4", "winnt4-x86", {}, u"未知版本的Windows"},
      {"not NT", "win2000-x86", [](auto& p) { p.version.platformId = 1; }, u"未知版本的Windows"},
      {"2000 Datacenter", "win2000-x86", [](auto& p) { Server(p, 0x82); },
       u"Microsoft Windows 2000 数据中心版 SP4 (build 2195)"},
      {"2000 Advanced Server", "win2000-x86", [](auto& p) { Server(p, 0x2); },
       u"Microsoft Windows 2000 高级服务器版 SP4 (build 2195)"},
      {"2000 Server", "win2000-x86", [](auto& p) { Server(p, 0); },
       u"Microsoft Windows 2000 服务器版 SP4 (build 2195)"},
      {"Storage Server", "win2003-x86", [](auto& p) { Server(p, 0x2000); },
       u"Microsoft Windows Storage Server 2003 Standard Edition SP2 (build 3790)"},
      {"Home Server", "win2003-x86", [](auto& p) { Server(p, 0x8000); },
       u"Microsoft Windows Home Server Standard Edition SP2 (build 3790)"},
      {"R2 before storage", "win2003-x86", [](auto& p) { Server(p, 0x2000), p.serverR2 = true; },
       u"Microsoft Windows Server 2003 R2 Standard Edition SP2 (build 3790)"},
      {"Itanium Datacenter", "win2003-x86", [](auto& p) { Server(p, 0x82), p.architecture = 6; },
       u"Microsoft Windows Server 2003 Datacenter Edition for Itanium-based Systems SP2 (build "
       u"3790)"},
      {"Itanium Enterprise", "win2003-x86", [](auto& p) { Server(p, 0x2), p.architecture = 6; },
       u"Microsoft Windows Server 2003 Enterprise Edition for Itanium-based Systems SP2 (build "
       u"3790)"},
      {"Itanium Standard", "win2003-x86", [](auto& p) { Server(p, 0x10), p.architecture = 6; },
       u"Microsoft Windows Server 2003 SP2 (build 3790)"},
      {"x64 Datacenter", "win2003r2-x64", [](auto& p) { Server(p, 0x82), p.serverR2 = false; },
       u"Microsoft Windows Server 2003 Datacenter x64 Edition SP2 (build 3790)"},
      {"x64 Standard", "win2003r2-x64", [](auto& p) { Server(p, 0x10), p.serverR2 = false; },
       u"Microsoft Windows Server 2003 Standard x64 Edition SP2 (build 3790)"},
      {"Compute Cluster", "win2003-x86", [](auto& p) { Server(p, 0x4082); },
       u"Microsoft Windows Server 2003 Compute Cluster Edition SP2 (build 3790)"},
      {"Datacenter", "win2003-x86", [](auto& p) { Server(p, 0x482); },
       u"Microsoft Windows Server 2003 Datacenter Edition SP2 (build 3790)"},
      {"Enterprise", "win2003-x86", [](auto& p) { Server(p, 0x402); },
       u"Microsoft Windows Server 2003 Enterprise Edition SP2 (build 3790)"},
      {"Web", "win2003-x86", [](auto& p) { Server(p, 0x400); },
       u"Microsoft Windows Server 2003 Web Edition SP2 (build 3790)"},
      {"5.2 workstation on x86", "win2003-x86", [](auto& p) { p.version.productType = 1; },
       u"Microsoft Windows Server 2003 SP2 (build 3790)"},
      {"5.3", "win2003-x86", [](auto& p) { p.version.minor = 3; }, u"Microsoft  SP2 (build 3790)"},
      {"2008", "vista-x86", [](auto& p) { Server(p, 0x10), p.productInfo = 8; },
       u"Microsoft Windows Server 2008 数据中心版 SP2 (build 6002) 32位"},
      {"2012", "win8-x64", [](auto& p) { Server(p, 0x10), p.productInfo = 7; },
       u"Microsoft Windows Server 2012 Standard Edition (build 9200) 64位"},
      {"2012 R2 core", "win81-x64", [](auto& p) { Server(p, 0x10), p.productInfo = 13; },
       u"Microsoft Windows Server 2012 R2 Standard Edition (core installation) (build 9600) 64位"},
      {"6.4", "win81-x64", [](auto& p) { p.version.minor = 4, p.productInfo = 0x65; },
       u"Microsoft  (build 9600) 64位"},
      {"Itanium 2008 R2", "win2008r2-x64", [](auto& p) { p.architecture = 6, p.productInfo = 15; },
       u"Microsoft Windows Server 2008 R2 Enterprise Edition for Itanium-based Systems SP1 (build "
       u"7601)"},
      {"other service text", "win7-x64", [](auto& p) { p.version.csdVersion = u"Beta 2"; },
       u"Microsoft Windows 7 专业版 Beta 2 (build 7601) 64位"},
      {"no service pack", "win7-x64", [](auto& p) { p.version.csdVersion.clear(); },
       u"Microsoft Windows 7 专业版 (build 7601) 64位"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MachineProfile p = Builtin(c.profile);
    if (c.tweak) c.tweak(p);
    auto m = Make(p);
    EXPECT_EQ(WideToUtf8(GetOsDisplayName()), WideToUtf8(c.expected));
  }
}

// The profile facts a display name needs survive the machine document, so
// a program started later on the machine tells the same.
TEST(OsDisplayName, SameTextAfterTheMachineIsReopened) {
  Testing::TempDir dir;
  MachineProfile p = Builtin("win2008r2-x64");
  p.architecture = 6, p.productInfo = 15, p.serverR2 = true, p.productName = "Custom Server";
  p.version.suiteMask = 0x82;
  std::string error;
  ASSERT_TRUE(Machine::Create(dir.path() + "/pc", p, &error)) << error;
  std::shared_ptr<Machine> reopened(Machine::Open(dir.path() + "/pc", &error));
  ASSERT_TRUE(reopened) << error;
  const MachineProfile& q = reopened->profile();
  EXPECT_EQ(q.architecture, 6);
  EXPECT_EQ(q.productInfo, 15u);
  EXPECT_TRUE(q.serverR2);
  EXPECT_EQ(q.productName, "Custom Server");
  EXPECT_EQ(q.version.suiteMask, 0x82);
  EXPECT_EQ(q.version.productType, 3);
  EXPECT_EQ(q.version.platformId, 2u);
  auto platform =
      CreateEmulatedPlatform(reopened, ProcessKind::Assistant, "tavrel_assistant", &error);
  ASSERT_TRUE(platform) << error;
  Platform::Platform::SetCurrent(platform.get());
  EXPECT_EQ(WideToUtf8(GetOsDisplayName()),
            "Microsoft Windows Server 2008 R2 Enterprise Edition for Itanium-based Systems SP1 "
            "(build 7601)");
  EXPECT_FALSE(IsWindows10ByProductName());
  Platform::Platform::SetCurrent(nullptr);
}

TEST(OsDisplayName, EveryProductKindOfVistaAndLater) {
  const std::pair<uint32_t, const char16_t*> products[] = {
      {1, u" 旗舰版"},
      {2, u" 家庭普通版"},
      {3, u" 家庭高级版"},
      {4, u" 企业版"},
      {6, u" 商用版"},
      {7, u" Standard Edition"},
      {8, u" 数据中心版"},
      {9, u" Small Business Server"},
      {10, u" 企业版"},
      {11, u" 初级版"},
      {12, u" Datacenter Edition (core installation)"},
      {13, u" Standard Edition (core installation)"},
      {14, u" Enterprise Edition (core installation)"},
      {15, u" Enterprise Edition for Itanium-based Systems"},
      {17, u" Web Server Edition"},
      {18, u" Cluster Server Edition"},
      {25, u" Small Business Server Premium Edition"},
      {48, u" 专业版"},
      {5, u""},
      {0, u""},
  };
  for (const auto& [product, text] : products) {
    SCOPED_TRACE(product);
    MachineProfile p = Builtin("win7-x86");
    p.productInfo = product;
    p.version.csdVersion.clear();
    auto m = Make(p);
    EXPECT_EQ(WideToUtf8(GetOsDisplayName()),
              WideToUtf8(u"Microsoft Windows 7" + WString(text) + u" (build 7601) 32位"));
  }
}

// The numbers come from kernel32.dll, not from the version record: Windows
// 8.1 tells unmanifested programs it is 6.2.
TEST(OsDisplayName, Kernel32DecidesAndItsAbsenceIsAnError) {
  MachineProfile p = Builtin("win81-x64");
  p.version.minor = 2;
  auto m = Make(p);
  Files& files = m->platform().files();
  ASSERT_EQ(files.WriteFile(u"C:\\Windows\\System32\\kernel32.dll", Kernel32(6, 3, 9600)),
            ERROR_SUCCESS);
  EXPECT_EQ(WideToUtf8(GetOsDisplayName()),
            WideToUtf8(u"Microsoft Windows 8.1 专业版 (build 9600) 64位"));

  ASSERT_EQ(files.WriteFile(u"C:\\Windows\\System32\\kernel32.dll", Kernel32(6, 3, 9600, false)),
            ERROR_SUCCESS);
  EXPECT_EQ(GetOsDisplayName(), u"Error");
  ASSERT_EQ(files.WriteFile(u"C:\\Windows\\System32\\kernel32.dll", "MZ but nothing else"),
            ERROR_SUCCESS);
  EXPECT_EQ(GetOsDisplayName(), u"Error");
  ASSERT_EQ(files.DeleteFile(u"C:\\Windows\\System32\\kernel32.dll"), ERROR_SUCCESS);
  EXPECT_EQ(GetOsDisplayName(), u"Error");
}

// A 32-bit program on 64-bit Windows reads SysWOW64's kernel32 unless it
// switched redirection off for its thread.
TEST(Wow64, RedirectionDecidesWhichKernel32IsReadAndIsPerThread) {
  auto m = Make(Builtin("win10-x64"));
  ASSERT_EQ(WriteHostFileAtomically(m->HostPath(u"C:\\Windows\\SysWOW64\\kernel32.dll"),
                                    Kernel32(6, 1, 7601)),
            ERROR_SUCCESS);
  const std::string wow = WideToUtf8(u"Microsoft Windows 7 专业版 (build 7601) 64位");
  const std::string native = WideToUtf8(u"Microsoft  (build 19045) 64位");
  EXPECT_EQ(WideToUtf8(GetOsDisplayName()), wow);

  EXPECT_NE(DisableWow64Redirection(), 0);
  EXPECT_EQ(WideToUtf8(GetOsDisplayName()), native);
  std::string otherThread;
  std::thread([&] { otherThread = WideToUtf8(GetOsDisplayName()); }).join();
  EXPECT_EQ(otherThread, wow) << "redirection is switched for the calling thread only";
  EXPECT_NE(RevertWow64Redirection(), 0);
  EXPECT_EQ(WideToUtf8(GetOsDisplayName()), wow);

  // Twice in a row: the second disable stores "off", so the revert leaves it off.
  DisableWow64Redirection();
  DisableWow64Redirection();
  RevertWow64Redirection();
  EXPECT_EQ(WideToUtf8(GetOsDisplayName()), native);
  m->platform().files().SetThreadRedirection(true);
}

TEST(Wow64, NothingToSwitchOutsideWow64) {
  for (auto [profile, kind] :
       {std::pair{"win7-x86", ProcessKind::Assistant}, {"win10-x64", ProcessKind::Native}}) {
    SCOPED_TRACE(profile);
    auto m = Make(Builtin(profile), kind);
    EXPECT_FALSE(IsWow64());
    EXPECT_EQ(DisableWow64Redirection(), 0);
    EXPECT_EQ(RevertWow64Redirection(), 0);
  }
}

TEST(SystemFacts, BitnessWow64AndVista) {
  struct Case {
    const char* profile;
    ProcessKind kind;
    int architecture;
    bool is64, wow64, vista;
    uint32_t major;
  } cases[] = {
      {"win10-x64", ProcessKind::Assistant, -1, true, true, true, 10},
      {"win10-x64", ProcessKind::Native, -1, true, false, true, 10},
      {"win7-x86", ProcessKind::Assistant, -1, false, false, true, 6},
      {"win2008r2-x64", ProcessKind::Native, 6, true, false, true, 6},  // Itanium
      {"winxp-sp3-x86", ProcessKind::Assistant, -1, false, false, false, 5},
      {"winxp-x64", ProcessKind::Assistant, -1, true, true, false, 5},
      {"win2000-x86", ProcessKind::Assistant, -1, false, false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.kind == ProcessKind::Native ? " native" : ""));
    MachineProfile p = Builtin(c.profile);
    p.architecture = c.architecture;
    auto m = Make(p, c.kind);
    EXPECT_EQ(Is64BitWindows(), c.is64);
    EXPECT_EQ(IsWow64(), c.wow64);
    uint32_t major = 99, minor = 99, build = 0;
    EXPECT_EQ(IsVistaOrLater(&major, &minor, &build), c.vista);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(build, p.version.build);
    EXPECT_EQ(IsVistaOrLater(nullptr, nullptr, nullptr), c.vista)
        << "every out-parameter may be null";
  }
}

TEST(ProductName, Windows10IsFoundInAnyCaseInAStringValueThatFits) {
  auto m = Make(Builtin("win10-x64"));
  EXPECT_TRUE(IsWindows10ByProductName()) << "the template's Windows 10 Pro";
  const char16_t* key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    WString value;
    uint32_t type;
    bool expected;
  } cases[] = {
      {u"windows 10 home", REG_SZ, true},
      {u"Microsoft WINDOWS 10 Enterprise LTSC", REG_SZ, true},
      {u"Windows 8.1 Pro", REG_SZ, false},
      {u"Windows 1O Pro", REG_SZ, false},
      {u"Windows 10 Pro", REG_EXPAND_SZ, false},
      {u"Windows 10 " + WString(4100, u'x'), REG_SZ, true},   // 4111 bytes and the zero: fits
      {u"Windows 10 " + WString(4121, u'x'), REG_SZ, false},  // one byte too many
      {u"Windows 10 " + WString(2061, u'版'), REG_SZ,
       false},  // two bytes a character in the ANSI page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.value.substr(0, 40)) + " type " + std::to_string(c.type));
    SetString(Hive::LocalMachine, key, u"ProductName", c.value, c.type);
    EXPECT_EQ(IsWindows10ByProductName(), c.expected);
  }
  DeleteValue(Hive::LocalMachine, key, u"ProductName");
  EXPECT_FALSE(IsWindows10ByProductName());
}

TEST(Browsers, IeVersionFromSvcVersionThenVersion) {
  auto m = Make(Builtin("win10-x64"));
  const char16_t* key = u"SOFTWARE\\Microsoft\\Internet Explorer";
  EXPECT_EQ(GetIeVersion(), u"11.0.19041.0");
  SetString(Hive::LocalMachine, key, u"svcVersion", WString(512, u'9'));  // no room for the zero
  EXPECT_EQ(GetIeVersion(), u"9.11.19041.0");
  DeleteValue(Hive::LocalMachine, key, u"svcVersion");
  EXPECT_EQ(GetIeVersion(), u"9.11.19041.0");
  DeleteValue(Hive::LocalMachine, key, u"Version");
  EXPECT_EQ(GetIeVersion(), u"");

  auto xp = Make(Builtin("winxp-sp3-x86"));
  EXPECT_EQ(GetIeVersion(), u"8.0.6001.18702") << "before IE 10 only Version exists";
}

// Reading needs no write access: a user without administrator rights still
// learns the browser's version and path.
TEST(Browsers, UsersWithoutAdministratorRightsReadThemToo) {
  MachineProfile p = Builtin("win10-x64-user");
  auto m = Make(p);
  m->InstallPrograms();
  EXPECT_EQ(GetIeVersion(), u"11.0.19041.0");
  EXPECT_EQ(GetIePath(), u"C:\\Program Files (x86)\\Internet Explorer\\IEXPLORE.EXE");
}

TEST(Browsers, ChromeAndFirefoxVersions) {
  auto m = Make(Builtin("win10-x64"));
  EXPECT_EQ(GetChromeVersion(), u"");
  EXPECT_EQ(GetFirefoxVersion(), u"");
  SetString(Hive::LocalMachine,
            u"SOFTWARE\\Google\\Update\\ClientState\\{8A69D345-D564-463C-AFF1-A69D9E530F96}", u"pv",
            u"120.0.6099.130");
  SetString(Hive::CurrentUser, u"SOFTWARE\\Mozilla\\Mozilla Firefox", u"", u"121.0 (x86 zh-CN)");
  EXPECT_EQ(GetChromeVersion(), u"120.0.6099.130");
  EXPECT_EQ(GetFirefoxVersion(), u"121.0 (x86 zh-CN)");
  SetString(Hive::CurrentUser, u"SOFTWARE\\Mozilla\\Mozilla Firefox", u"", WString(600, u'1'));
  EXPECT_EQ(GetFirefoxVersion(), u"") << "longer than its 512-character buffer";
}

TEST(Browsers, IePathPrefersAnExistingRegisteredFile) {
  auto m = Make(Builtin("win10-x64"));
  const char16_t* key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
  // Nothing installed: the registered text is all there is.
  EXPECT_EQ(GetIePath(), u"C:\\Program Files (x86)\\Internet Explorer\\IEXPLORE.EXE");
  m->InstallPrograms();
  EXPECT_EQ(GetIePath(), u"C:\\Program Files (x86)\\Internet Explorer\\IEXPLORE.EXE");

  SetString(Hive::LocalMachine, key, u"", u"D:\\Gone\\iexplore.exe");
  EXPECT_EQ(GetIePath(), u"C:\\Program Files (x86)\\Internet Explorer\\iexplore.exe")
      << "the %ProgramFiles% copy when the registered one is missing";

  ASSERT_EQ(
      m->platform().files().DeleteFile(u"C:\\Program Files (x86)\\Internet Explorer\\iexplore.exe"),
      ERROR_SUCCESS);
  EXPECT_EQ(GetIePath(), u"D:\\Gone\\iexplore.exe");
  DeleteValue(Hive::LocalMachine, key, u"");
  EXPECT_EQ(GetIePath(), u"");
  EXPECT_EQ(OpenInIe(u"http://bank.example/"), kHresultFileNotFound);
}

std::vector<nlohmann::json> Starts(const TestMachine& m) {
  std::vector<nlohmann::json> starts;
  std::string log = Testing::ReadHostFile(m.folder() + "/state/standins.log");
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    auto line = nlohmann::json::parse(log.substr(at, end - at), nullptr, false);
    if (!line.is_discarded()) starts.push_back(line);
    at = end + 1;
  }
  return starts;
}

TEST(Browsers, OpenInIeStartsTheBrowserAsTheDesktopUser) {
  auto m = Make(Builtin("win10-x64"));
  m->InstallPrograms();
  EXPECT_EQ(OpenInIe(u"https://bank.example/login?a=1"), 0);
  ASSERT_TRUE(Testing::WaitFor([&] { return !Starts(*m).empty(); }));
  auto start = Starts(*m).front();
  EXPECT_EQ(start["program"], "iexplore");
  EXPECT_EQ(start["args"], nlohmann::json({"https://bank.example/login?a=1"}));

  // The desktop user's token needs rights this user does not have, and the
  // start does not fall back to the program's own rights.
  MachineProfile user = Builtin("win10-x64-user");
  auto u = Make(user);
  u->InstallPrograms();
  EXPECT_EQ(OpenInIe(u"https://bank.example/"), kHresultFail);

  // A command line beyond the start's buffer fails the start.
  auto big = Make(Builtin("win10-x64"));
  big->InstallPrograms();
  EXPECT_EQ(OpenInIe(u"http://bank.example/" + WString(600, u'a')), kHresultFail);
}

}  // namespace
}  // namespace Kestrane::System
