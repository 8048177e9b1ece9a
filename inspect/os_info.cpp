#include "inspect/os_info.h"

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "app/process_helpers.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace Kestrane::System {

using namespace Platform;

namespace {

// The WOW64 redirection value saved by DisableWow64Redirection.
std::atomic<bool> g_savedRedirection{true};

constexpr uint8_t VER_NT_WORKSTATION = 1;
constexpr uint16_t VER_SUITE_ENTERPRISE = 0x2;
constexpr uint16_t VER_SUITE_DATACENTER = 0x80;
constexpr uint16_t VER_SUITE_PERSONAL = 0x200;
constexpr uint16_t VER_SUITE_BLADE = 0x400;
constexpr uint16_t VER_SUITE_STORAGE_SERVER = 0x2000;
constexpr uint16_t VER_SUITE_COMPUTE_SERVER = 0x4000;
constexpr uint16_t VER_SUITE_WH_SERVER = 0x8000;
constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

// Registry access for the reads below. The values are only read, so only read
// access is asked for: asking for write access too would make every read
// fail for a user without administrator rights.
constexpr uint32_t kReadAccess = KEY_READ;

Platform::Platform& Pc() { return Platform::Platform::Current(); }

bool HiveByName(std::string_view name, Hive* hive) {
  if (name == "HKEY_LOCAL_MACHINE") return *hive = Hive::LocalMachine, true;
  if (name == "HKEY_CURRENT_USER") return *hive = Hive::CurrentUser, true;
  if (name == "HKEY_CLASSES_ROOT") return *hive = Hive::ClassesRoot, true;
  return false;
}

// A string value read into a buffer of `maxChars` characters (zero included);
// a longer value does not fit and fails, as a fixed buffer does.
bool ReadStringValue(Hive hive, WStringView path, WStringView name, size_t maxChars, WString* out) {
  std::unique_ptr<RegistryKey> key;
  if (Pc().registry().OpenKey(hive, path, kReadAccess, &key) != ERROR_SUCCESS) return false;
  uint32_t type = 0, size = 0;
  if (key->QueryValue(name, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  if (size > maxChars * sizeof(char16_t)) return false;
  std::vector<uint8_t> data(size + sizeof(char16_t));
  uint32_t got = size;
  if (key->QueryValue(name, &type, data.data(), &got) != ERROR_SUCCESS) return false;
  *out = RegDataToString(data.data(), got);
  return true;
}

bool FileExists(WStringView path) {
  return Pc().files().GetAttributes(path) != INVALID_FILE_ATTRIBUTES;
}

void ReplaceAll(WString& text, WStringView from, WStringView to) {
  for (size_t at = text.find(from); at != WString::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const char16_t* ProductInfoText(uint32_t product) {
  switch (product) {
    case 1:
      return u" 旗舰版";
    case 2:
      return u" 家庭普通版";
    case 3:
      return u" 家庭高级版";
    case 4:
      return u" 企业版";
    case 6:
      return u" 商用版";
    case 7:
      return u" Standard Edition";
    case 8:
      return u" 数据中心版";
    case 9:
      return u" Small Business Server";
    case 10:
      return u" 企业版";
    case 11:
      return u" 初级版";
    case 12:
      return u" Datacenter Edition (core installation)";
    case 13:
      return u" Standard Edition (core installation)";
    case 14:
      return u" Enterprise Edition (core installation)";
    case 15:
      return u" Enterprise Edition for Itanium-based Systems";
    case 17:
      return u" Web Server Edition";
    case 18:
      return u" Cluster Server Edition";
    case 25:
      return u" Small Business Server Premium Edition";
    case 48:
      return u" 专业版";
    default:
      return u"";
  }
}

void AppendWindows5(WString& s, const OsVersion& v, uint32_t minor, uint16_t arch) {
  const bool workstation = v.productType == VER_NT_WORKSTATION;
  const uint16_t suite = v.suiteMask;
  if (minor == 0) {
    s += u"Windows 2000";
    if (workstation)
      s += u" 专业版";
    else if (suite & VER_SUITE_DATACENTER)
      s += u" 数据中心版";
    else if (suite & VER_SUITE_ENTERPRISE)
      s += u" 高级服务器版";
    else
      s += u" 服务器版";
  } else if (minor == 1) {
    s += u"Windows XP ";
    s += (suite & VER_SUITE_PERSONAL) ? u" 家庭版" : u" 专业版";
  } else if (minor == 2) {
    if (Pc().systemInfo().SystemMetric(SM_SERVERR2) != 0)
      s += u"Windows Server 2003 R2";
    else if (suite & VER_SUITE_STORAGE_SERVER)
      s += u"Windows Storage Server 2003";
    else if (suite & VER_SUITE_WH_SERVER)
      s += u"Windows Home Server";
    else if (workstation && arch == PROCESSOR_ARCHITECTURE_AMD64)
      s += u"Windows XP Professional x64 Edition";
    else
      s += u"Windows Server 2003";
    if (workstation) return;
    if (arch == PROCESSOR_ARCHITECTURE_IA64) {
      if (suite & VER_SUITE_DATACENTER)
        s += u" Datacenter Edition for Itanium-based Systems";
      else if (suite & VER_SUITE_ENTERPRISE)
        s += u" Enterprise Edition for Itanium-based Systems";
    } else if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
      if (suite & VER_SUITE_DATACENTER)
        s += u" Datacenter x64 Edition";
      else if (suite & VER_SUITE_ENTERPRISE)
        s += u" Enterprise x64 Edition";
      else
        s += u" Standard x64 Edition";
    } else {
      if (suite & VER_SUITE_COMPUTE_SERVER)
        s += u" Compute Cluster Edition";
      else if (suite & VER_SUITE_DATACENTER)
        s += u" Datacenter Edition";
      else if (suite & VER_SUITE_ENTERPRISE)
        s += u" Enterprise Edition";
      else if (suite & VER_SUITE_BLADE)
        s += u" Web Edition";
      else
        s += u" Standard Edition";
    }
  }
}

void AppendWindows6(WString& s, const OsVersion& v, uint32_t major, uint32_t minor) {
  const bool workstation = v.productType == VER_NT_WORKSTATION;
  switch (minor) {
    case 0:
      s += workstation ? u"Windows Vista" : u"Windows Server 2008";
      break;
    case 1:
      s += workstation ? u"Windows 7" : u"Windows Server 2008 R2";
      break;
    case 2:
      s += workstation ? u"Windows 8" : u"Windows Server 2012";
      break;
    case 3:
      s += workstation ? u"Windows 8.1" : u"Windows Server 2012 R2";
      break;
    default:
      break;
  }
  uint32_t product = 0;
  if (Pc().systemInfo().ProductInfo(major, minor, 0, 0, &product) == ERROR_SUCCESS)
    s += ProductInfoText(product);
}

}  // namespace

WString GetOsDisplayName() {
  SystemInfo& info = Pc().systemInfo();
  const OsVersion v = info.Version();

  // The version numbers come from kernel32's file version: GetVersionEx
  // answers what the program's manifest lets it see, not the real system.
  FileVersion kernel;
  if (Pc().files().GetFileVersion(info.SystemDirectory() + u"\\kernel32.dll", &kernel) !=
      ERROR_SUCCESS)
    return u"Error";
  const uint32_t major = kernel.major, minor = kernel.minor, build = kernel.build;

  uint16_t arch = PROCESSOR_ARCHITECTURE_INTEL;
  if (info.NativeArchitecture(&arch) != ERROR_SUCCESS) arch = info.ProcessArchitecture();

  if (v.platformId != VER_PLATFORM_WIN32_NT || major <= 4) return u"未知版本的Windows";

  WString s = u"Microsoft ";
  if (major == 5)
    AppendWindows5(s, v, minor, arch);
  else if (major == 6)
    AppendWindows6(s, v, major, minor);

  if (!v.csdVersion.empty()) {
    s += u" ";
    s += v.csdVersion;
    ReplaceAll(s, u"Service Pack ", u"SP");
  }
  s += W(" (build " + std::to_string(build) + ")");
  if (major > 5) {
    if (arch == PROCESSOR_ARCHITECTURE_AMD64)
      s += u" 64位";
    else if (arch == PROCESSOR_ARCHITECTURE_INTEL)
      s += u" 32位";
  }
  return s;
}

bool IsWindows10ByProductName() {
  Hive hive;
  if (!HiveByName("HKEY_LOCAL_MACHINE", &hive)) return false;
  std::unique_ptr<RegistryKey> key;
  if (Pc().registry().OpenKey(hive, u"Software\\Microsoft\\Windows NT\\CurrentVersion",
                              KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  uint32_t type = 0, size = 0;
  if (key->QueryValue(u"ProductName", &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::vector<uint8_t> data(size + sizeof(char16_t));
  if (key->QueryValue(u"ProductName", &type, data.data(), &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  const WString name = RegDataToString(data.data(), size);
  // The 8-bit read goes through a buffer of 4132 bytes: the text in the ANSI
  // code page (two bytes for each character beyond ASCII) and its zero.
  size_t ansiBytes = 1;
  for (char16_t c : name) ansiBytes += c < 0x80 ? 1 : 2;
  if (ansiBytes > 4132) return false;
  return FoldCase(name).find(FoldCase(u"Windows 10")) != WString::npos;
}

bool IsVistaOrLater(uint32_t* major, uint32_t* minor, uint32_t* build) {
  const OsVersion v = Pc().systemInfo().Version();
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  if (build) *build = v.build;
  return v.major > 5;
}

bool Is64BitWindows() {
  SystemInfo& info = Pc().systemInfo();
  uint16_t arch = PROCESSOR_ARCHITECTURE_INTEL;
  if (info.NativeArchitecture(&arch) != ERROR_SUCCESS) arch = info.ProcessArchitecture();
  return arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_IA64;
}

bool IsWow64() { return Pc().systemInfo().IsWow64Process(); }

int32_t DisableWow64Redirection() {
  if (!IsWow64()) return 0;
  g_savedRedirection = Pc().files().SetThreadRedirection(false);
  return 1;
}

int32_t RevertWow64Redirection() {
  if (!IsWow64()) return 0;
  Pc().files().SetThreadRedirection(g_savedRedirection);
  return 1;
}

WString GetIeVersion() {
  constexpr char16_t kKey[] = u"SOFTWARE\\Microsoft\\Internet Explorer";
  WString version;
  if (ReadStringValue(Hive::LocalMachine, kKey, u"svcVersion", 512, &version)) return version;
  if (ReadStringValue(Hive::LocalMachine, kKey, u"Version", 512, &version)) return version;
  return WString();
}

WString GetIePath() {
  WString registered;
  if (ReadStringValue(Hive::LocalMachine,
                      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE", u"",
                      260, &registered) &&
      !registered.empty() && FileExists(registered))
    return registered;
  const WString standard =
      Pc().environment().Expand(u"%ProgramFiles%\\Internet Explorer\\iexplore.exe");
  if (FileExists(standard)) return standard;
  return registered;
}

int32_t OpenInIe(WStringView url) {
  const WString path = GetIePath();
  if (path.empty()) return kHresultFileNotFound;
  WString command = u"\"" + path + u"\" ";
  command += url;
  // As the desktop user: an elevated assistant must not hand its rights to
  // the browser.
  if (Assistant::RunCommand(command, false, false, true) == -1) return kHresultFail;
  return 0;
}

WString GetChromeVersion() {
  WString version;
  ReadStringValue(Hive::LocalMachine,
                  u"SOFTWARE\\Google\\Update\\ClientState\\{8A69D345-D564-463C-AFF1-A69D9E530F96}",
                  u"pv", 512, &version);
  return version;
}

WString GetFirefoxVersion() {
  WString version;
  ReadStringValue(Hive::CurrentUser, u"SOFTWARE\\Mozilla\\Mozilla Firefox", u"", 512, &version);
  return version;
}

}  // namespace Kestrane::System
