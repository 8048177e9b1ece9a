#include "platform/emulated/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/bounded_json.h"
#include "platform/emulated/backends.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/emulated/pe_image.h"
#include "platform/text.h"
#include "platform/usb.h"

namespace Kestrane::Platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kMachineFile[] = "machine.json";

struct NamedProfile {
  const char* name;
  uint32_t major, minor, build, sp;
  bool os64, admin;
  uint8_t productType = 1;  // 1 workstation, 2 domain controller, 3 server
  uint16_t suiteMask = 0x100;
  int architecture = -1;
  uint32_t productInfo = 48;
  bool serverR2 = false;
  const char* productName = "";
};

constexpr NamedProfile kProfiles[] = {
    {"win10-x64", 10, 0, 19045, 0, true, true},
    {"win10-x64-user", 10, 0, 19045, 0, true, false},
    {"win10-x86", 10, 0, 19045, 0, false, true},
    {"win81-x64", 6, 3, 9600, 0, true, true},
    {"win8-x64", 6, 2, 9200, 0, true, true, 1, 0x100, -1, 4, false, "Windows 8 Enterprise"},
    {"win7-x64", 6, 1, 7601, 1, true, true},
    {"win7-x86", 6, 1, 7601, 1, false, true},
    {"win7-ultimate-x86", 6, 1, 7601, 1, false, true, 1, 0x100, -1, 1, false, "Windows 7 Ultimate"},
    {"vista-x86", 6, 0, 6002, 2, false, true, 1, 0x300, -1, 3, false,
     "Windows Vista (TM) Home Premium"},
    {"win2008r2-x64", 6, 1, 7601, 1, true, true, 3, 0x110, -1, 7, false,
     "Windows Server 2008 R2 Standard"},
    {"winxp-sp3-x86", 5, 1, 2600, 3, false, true},
    {"winxp-x86", 5, 1, 2600, 3, false, true},
    {"winxp-home-x86", 5, 1, 2600, 3, false, true, 1, 0x300},
    {"winxp-x64", 5, 2, 3790, 2, true, true, 1, 0x100, -1, 0, false, "Microsoft Windows XP"},
    {"win2003-x86", 5, 2, 3790, 2, false, true, 3, 0x110, -1, 0, false,
     "Microsoft Windows Server 2003"},
    {"win2003r2-x64", 5, 2, 3790, 2, true, true, 3, 0x112, -1, 0, true,
     "Microsoft Windows Server 2003 R2"},
    {"win2000-x86", 5, 0, 2195, 4, false, true, 1, 0x100, -1, 0, false, "Microsoft Windows 2000"},
    {"winnt4-x86", 4, 0, 1381, 6, false, true, 1, 0x100, -1, 0, false, "Microsoft Windows NT"},
};

json ProfileToJson(const MachineProfile& p) {
  return json{{"name", p.name},
              {"os",
               {{"major", p.version.major},
                {"minor", p.version.minor},
                {"build", p.version.build},
                {"service_pack_major", p.version.servicePackMajor},
                {"service_pack_minor", p.version.servicePackMinor},
                {"suite_mask", p.version.suiteMask},
                {"product_type", p.version.productType},
                {"csd_version", WideToUtf8(p.version.csdVersion)},
                {"platform_id", p.version.platformId},
                {"architecture", p.architecture},
                {"product_info", p.productInfo},
                {"server_r2", p.serverR2},
                {"product_name", p.productName}}},
              {"os64", p.os64},
              {"assistant32", p.assistant32},
              {"admin", p.admin},
              {"user", p.userName},
              {"computer", p.computerName}};
}

bool ProfileFromJson(const json& j, MachineProfile* p) {
  if (!j.is_object() || !j.contains("os") || !j["os"].is_object()) return false;
  const json& os = j["os"];
  p->name = j.value("name", std::string("custom"));
  p->version.major = os.value("major", 10u);
  p->version.minor = os.value("minor", 0u);
  p->version.build = os.value("build", 0u);
  p->version.servicePackMajor = os.value("service_pack_major", 0u);
  p->version.servicePackMinor = os.value("service_pack_minor", 0u);
  p->version.suiteMask = os.value("suite_mask", uint16_t{0x100});
  p->version.productType = os.value("product_type", uint8_t{1});
  p->version.csdVersion = W(os.value("csd_version", std::string()));
  p->version.platformId = os.value("platform_id", 2u);
  p->architecture = os.value("architecture", -1);
  p->productInfo = os.value("product_info", 48u);
  p->serverR2 = os.value("server_r2", false);
  p->productName = os.value("product_name", std::string());
  p->os64 = j.value("os64", true);
  p->assistant32 = j.value("assistant32", true);
  p->admin = j.value("admin", true);
  p->userName = j.value("user", std::string("User"));
  p->computerName = j.value("computer", std::string("TAVREL-PC"));
  return !p->userName.empty();
}

bool IsEmptyDir(const std::string& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

std::string Errno(int e) { return std::strerror(e); }

uint16_t NativeArchitectureOf(const MachineProfile& p) {
  if (p.architecture >= 0) return static_cast<uint16_t>(p.architecture);
  return p.os64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
}

struct IeRelease {
  const char16_t* version;
  const char16_t* svcVersion;  // empty before IE 10
};

IeRelease IeReleaseOf(const OsVersion& v) {
  if (v.major <= 5) return {u"8.0.6001.18702", u""};
  if (v.major == 6 && v.minor == 0) return {u"9.0.8112.16421", u""};
  if (v.major == 6 && v.minor == 2) return {u"10.0.9200.16384", u"10.0.9200.16384"};
  if (v.major == 6) return {u"9.11.9600.19596", u"11.0.9600.19596"};
  return {u"9.11.19041.0", u"11.0.19041.0"};
}

// The system's kernel32.dll: its file version is what programs read to learn
// the real Windows version. A 64-bit system also has the 32-bit one.
bool WriteSystemLibraries(const std::string& driveC, const MachineProfile& p, std::string* error) {
  PeImageOptions o;
  o.major = static_cast<uint16_t>(p.version.major);
  o.minor = static_cast<uint16_t>(p.version.minor);
  o.build = static_cast<uint16_t>(p.version.build);
  o.fileDescription = u"Windows NT BASE API Client DLL";
  o.originalFilename = u"kernel32";
  struct Target {
    const char* folder;
    bool pe32Plus;
  };
  std::vector<Target> targets = {{"Windows/System32", p.os64}};
  if (p.os64) targets.push_back({"Windows/SysWOW64", false});
  for (const auto& t : targets) {
    o.pe32Plus = t.pe32Plus;
    std::string path = driveC + "/" + t.folder + "/kernel32.dll";
    if (int32_t e = WriteHostFileAtomically(path, MakePeImage(o))) {
      *error = path + ": cannot write (error " + std::to_string(e) + ")";
      return false;
    }
  }
  return true;
}

// Standard folders of a fresh drive.
bool MakeDrive(const Machine& m, std::string* error) {
  const MachineProfile& p = m.profile();
  const std::string c = m.drivePath('C');
  std::vector<std::string> dirs = {"Windows/System32/drivers/etc",
                                   "Windows/System",
                                   "Windows/Temp",
                                   "Program Files/Common Files",
                                   "Program Files/Internet Explorer",
                                   "ProgramData",
                                   "Users/Public",
                                   "Users/" + p.userName + "/AppData/Roaming",
                                   "Users/" + p.userName + "/AppData/Local/Temp",
                                   "Users/" + p.userName + "/Desktop"};
  if (p.os64) {
    dirs.push_back("Windows/SysWOW64");
    dirs.push_back("Program Files (x86)/Common Files");
    dirs.push_back("Program Files (x86)/Internet Explorer");
  }
  dirs.push_back(WideToUtf8(m.programFolder()).substr(3));
  for (auto& d : dirs) {
    std::string path = c + "/" + d;
    for (auto& ch : path)
      if (ch == '\\') ch = '/';
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      *error = path + ": cannot create folder: " + ec.message();
      return false;
    }
  }
  std::string hosts = c + "/Windows/System32/drivers/etc/hosts";
  if (int32_t e = WriteHostFileAtomically(hosts, "")) {
    *error = hosts + ": cannot write (error " + std::to_string(e) + ")";
    return false;
  }
  return WriteSystemLibraries(c, p, error);
}

// Writes template keys and values in one registry view.
class TemplateWriter {
 public:
  TemplateWriter(Registry& r, uint32_t view) : r_(r), view_(view) {}
  int32_t String(Hive h, const char16_t* path, const char16_t* name, WStringView value) {
    std::unique_ptr<RegistryKey> key;
    if (int32_t e = r_.CreateKey(h, path, KEY_ALL_ACCESS | view_, &key)) return e;
    return RegWriteString(*key, name, value, REG_SZ);
  }
  int32_t ExpandString(Hive h, const char16_t* path, const char16_t* name, WStringView value) {
    std::unique_ptr<RegistryKey> key;
    if (int32_t e = r_.CreateKey(h, path, KEY_ALL_ACCESS | view_, &key)) return e;
    return RegWriteString(*key, name, value, REG_EXPAND_SZ);
  }
  int32_t Dword(Hive h, const char16_t* path, const char16_t* name, uint32_t value) {
    std::unique_ptr<RegistryKey> key;
    if (int32_t e = r_.CreateKey(h, path, KEY_ALL_ACCESS | view_, &key)) return e;
    return RegWriteDword(*key, name, value);
  }
  int32_t Key(Hive h, const char16_t* path) {
    std::unique_ptr<RegistryKey> key;
    return r_.CreateKey(h, path, KEY_ALL_ACCESS | view_, &key);
  }

 private:
  Registry& r_;
  uint32_t view_;
};

// The registry of a fresh machine: version record, browser associations and
// the keys the system expects to exist.
// The system keeps copies of its version records in the 32-bit view of a
// 64-bit system, so the template writes both views.
int32_t PopulateView(Registry& r, const MachineProfile& p, uint32_t view) {
  TemplateWriter w(r, view);
  {
    const char16_t* nt = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const auto& v = p.version;
    WString product = !p.productName.empty()         ? W(p.productName)
                      : v.major == 10                ? u"Windows 10 Pro"
                      : v.major == 6 && v.minor == 3 ? u"Windows 8.1 Pro"
                      : v.major == 6 && v.minor == 1 ? u"Windows 7 Professional"
                                                     : u"Microsoft Windows XP";
    int32_t e = 0;
    auto ok = [&](int32_t r2) {
      if (r2 && !e) e = r2;
    };
    ok(w.String(Hive::LocalMachine, nt, u"ProductName", product));
    ok(w.String(Hive::LocalMachine, nt, u"CurrentBuild", W(std::to_string(v.build))));
    ok(w.String(Hive::LocalMachine, nt, u"CurrentVersion",
                v.major >= 10 ? WString(u"6.3")
                              : W(std::to_string(v.major) + "." + std::to_string(v.minor))));
    if (v.major >= 10) {
      ok(w.Dword(Hive::LocalMachine, nt, u"CurrentMajorVersionNumber", v.major));
      ok(w.Dword(Hive::LocalMachine, nt, u"CurrentMinorVersionNumber", v.minor));
    }
    if (!v.csdVersion.empty()) ok(w.String(Hive::LocalMachine, nt, u"CSDVersion", v.csdVersion));
    // Internet Explorer as each system last shipped it: before IE 10 only
    // "Version" exists.
    const IeRelease release = IeReleaseOf(v);
    ok(w.String(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", u"Version",
                release.version));
    if (*release.svcVersion)
      ok(w.String(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", u"svcVersion",
                  release.svcVersion));
    const WString iePath = view == KEY_WOW64_32KEY
                               ? u"C:\\Program Files (x86)\\Internet Explorer\\IEXPLORE.EXE"
                               : u"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE";
    const char16_t* appPath =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
    ok(w.String(Hive::LocalMachine, appPath, u"", iePath));
    ok(w.String(Hive::LocalMachine, appPath, u"Path", PathFolder(iePath) + u";"));
    const WString ie = u"\"C:\\Program Files\\Internet Explorer\\iexplore.exe\" %1";
    for (const char16_t* scheme : {u"SOFTWARE\\Classes\\http\\shell\\open\\command",
                                   u"SOFTWARE\\Classes\\https\\shell\\open\\command"})
      ok(w.String(Hive::LocalMachine, scheme, u"", ie));
    // Packages open with msiexec, as the system registers them (a machine
    // made before has no such class: its scripts still run themselves).
    ok(w.String(Hive::LocalMachine, u"SOFTWARE\\Classes\\.msi", u"", u"Msi.Package"));
    ok(w.ExpandString(Hive::LocalMachine, u"SOFTWARE\\Classes\\Msi.Package\\shell\\Open\\command",
                      u"", u"\"%SystemRoot%\\System32\\msiexec.exe\" /i \"%1\" %*"));
    ok(w.String(Hive::LocalMachine, u"SOFTWARE\\Classes\\http", u"URL Protocol", u""));
    ok(w.String(Hive::LocalMachine, u"SOFTWARE\\Classes\\https", u"URL Protocol", u""));
    ok(w.Key(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager"));
    ok(w.Key(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ok(w.Key(Hive::CurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ok(w.Key(Hive::CurrentUser,
             u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
    return e;
  }
}

int32_t PopulateRegistry(Registry& r, const MachineProfile& p) {
  return r.Transact([&]() -> int32_t {
    int32_t e = PopulateView(r, p, KEY_WOW64_64KEY);
    if (!e && p.os64) e = PopulateView(r, p, KEY_WOW64_32KEY);
    if (!e) e = WriteDefaultZones(r);
    if (!e) e = WriteDefaultServices(r, p);
    // A new PC takes only signed check-item documents (the demo bank's key is
    // built into the program). The value sits in the assistant's own view,
    // the 32-bit one on a 64-bit system; a folder made before has none and
    // keeps loading unsigned documents until it is set.
    if (!e)
      e = TemplateWriter(r, p.os64 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY)
              .String(Hive::LocalMachine, u"SOFTWARE\\Kestrane\\tavrel_assistant\\ConfigSignature",
                      u"Policy", u"require");
    return e;
  });
}

class ProfileSystemInfo final : public SystemInfo {
 public:
  ProfileSystemInfo(MachineProfile p, bool wow64) : p_(std::move(p)), wow64_(wow64) {}
  OsVersion Version() override { return p_.version; }
  bool Is64BitOs() override { return p_.os64; }
  bool IsWow64Process() override { return wow64_; }
  bool IsAdministrator() override { return p_.admin; }
  int32_t NativeArchitecture(uint16_t* architecture) override {
    // The function came with Windows XP.
    const OsVersion& v = p_.version;
    if (v.major < 5 || (v.major == 5 && v.minor == 0)) return ERROR_PROC_NOT_FOUND;
    *architecture = NativeArchitectureOf(p_);
    return ERROR_SUCCESS;
  }
  uint16_t ProcessArchitecture() override {
    return wow64_ ? uint16_t{PROCESSOR_ARCHITECTURE_INTEL} : NativeArchitectureOf(p_);
  }
  int32_t ProductInfo(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t* productType) override {
    if (p_.version.major < 6) return ERROR_PROC_NOT_FOUND;  // the function came with Vista
    *productType = p_.productInfo;
    return ERROR_SUCCESS;
  }
  int32_t SystemMetric(int index) override { return index == SM_SERVERR2 && p_.serverR2 ? 1 : 0; }

 private:
  MachineProfile p_;
  bool wow64_;
};

// Makes or renews a symbolic link; a regular file in its place is kept.
bool EnsureLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return true;
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n >= 0 && std::string(buf, n) == target) return true;
  }
  std::string tmp = link + ".link-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
    *error = link + ": cannot make link: " + Errno(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string Machine::DefaultFolder() {
  if (const char* m = std::getenv("TAVREL_MACHINE"); m && *m) return m;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    return std::string(x) + "/tavrel/machine";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/tavrel/machine";
}

bool Machine::BuiltinProfile(const std::string& name, MachineProfile* out) {
  for (const auto& np : kProfiles) {
    if (name != np.name) continue;
    MachineProfile p;
    p.name = np.name;
    p.version.major = np.major;
    p.version.minor = np.minor;
    p.version.build = np.build;
    p.version.servicePackMajor = np.sp;
    if (np.sp) p.version.csdVersion = W("Service Pack " + std::to_string(np.sp));
    p.version.suiteMask = np.suiteMask;
    p.version.productType = np.productType;
    p.os64 = np.os64;
    p.admin = np.admin;
    p.architecture = np.architecture;
    p.productInfo = np.productInfo;
    p.serverR2 = np.serverR2;
    p.productName = np.productName;
    *out = p;
    return true;
  }
  return false;
}

std::string Machine::ProfileNames() {
  std::string s;
  for (const auto& np : kProfiles) s += (s.empty() ? "" : ", ") + std::string(np.name);
  return s;
}

std::string Machine::drivePath(char letter) const {
  char l = AsciiLower(letter);
  return folder_ + "/drive_" + std::string(1, l);
}

std::u16string Machine::programFolder() const {
  return profile_.os64 ? u"C:\\Program Files (x86)\\Kestrane\\Tavrel"
                       : u"C:\\Program Files\\Kestrane\\Tavrel";
}

std::unique_ptr<Machine> Machine::Create(const std::string& folder, const MachineProfile& profile,
                                         std::string* error) {
  std::error_code ec;
  if (fs::exists(folder, ec) && !IsEmptyDir(folder)) {
    *error = folder + ": already exists and is not empty; nothing was changed";
    return nullptr;
  }
  fs::create_directories(folder + "/state", ec);
  if (ec) {
    *error = folder + ": cannot create the machine folder: " + ec.message();
    return nullptr;
  }
  std::unique_ptr<Machine> m(
      new Machine(fs::absolute(folder).lexically_normal().string(), profile));
  if (!m->folder_.empty() && m->folder_.back() == '/') m->folder_.pop_back();
  if (!MakeDrive(*m, error)) return nullptr;
  RegistryOptions ro;
  ro.os64 = profile.os64;
  auto reg = OpenSqliteRegistry(m->registryPath(), ro, error);
  if (!reg) return nullptr;
  if (int32_t e = PopulateRegistry(*reg, profile)) {
    *error =
        m->registryPath() + ": cannot write the initial registry (error " + std::to_string(e) + ")";
    return nullptr;
  }
  const std::string securityCenter = m->statePath("security_center.json");
  if (int32_t e = WriteDefaultSecurityCenter(securityCenter)) {
    *error = securityCenter + ": cannot write (error " + std::to_string(e) + ")";
    return nullptr;
  }
  // The profile goes last: a folder without it was never finished.
  json doc{{"kind", "tavrel-machine"}, {"format", kFormat}, {"profile", ProfileToJson(profile)}};
  std::string path = m->folder_ + "/" + kMachineFile;
  if (int32_t e = WriteHostFileAtomically(path, doc.dump(2) + "\n")) {
    *error = path + ": cannot write (error " + std::to_string(e) + ")";
    return nullptr;
  }
  return m;
}

std::unique_ptr<Machine> Machine::Open(const std::string& folder, std::string* error) {
  std::error_code ec;
  if (!fs::exists(folder, ec) || IsEmptyDir(folder)) {
    MachineProfile p;
    BuiltinProfile("win10-x64", &p);
    return Create(folder, p, error);
  }
  if (!fs::is_directory(folder, ec)) {
    *error = folder + ": not a folder";
    return nullptr;
  }
  std::string path = folder + "/" + kMachineFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error =
        path + ": missing; " + folder + " is not a Tavrel machine folder (nothing was changed)";
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  json doc = ParseBoundedJson(ss.str());
  if (doc.is_discarded() || !doc.is_object()) {
    *error = path + ": damaged (not a JSON document); nothing was changed";
    return nullptr;
  }
  const auto kind = doc.find("kind");
  if (kind == doc.end() || !kind->is_string() || *kind != "tavrel-machine" ||
      !doc.contains("format") || !doc["format"].is_number_integer()) {
    *error = path + ": not a Tavrel machine document";
    return nullptr;
  }
  int format = doc["format"].get<int>();
  if (format > kFormat || format < 1) {
    *error = path + ": format " + std::to_string(format) +
             " is not known to this build (it reads format " + std::to_string(kFormat) + ")";
    return nullptr;
  }
  MachineProfile profile;
  bool profileRead = false;
  // A member of another type makes value() throw: that profile is damaged too.
  try {
    profileRead = doc.contains("profile") && ProfileFromJson(doc["profile"], &profile);
  } catch (const json::exception&) {
  }
  if (!profileRead) {
    *error = path + ": damaged profile";
    return nullptr;
  }
  std::unique_ptr<Machine> m(
      new Machine(fs::absolute(folder).lexically_normal().string(), profile));
  if (!m->folder_.empty() && m->folder_.back() == '/') m->folder_.pop_back();
  if (!fs::exists(m->registryPath(), ec)) {
    *error = m->registryPath() + ": missing; the machine folder is damaged";
    return nullptr;
  }
  fs::create_directories(m->folder_ + "/state", ec);
  return m;
}

bool Machine::InstallProgramLinks(const std::string& binDir, std::string* error) const {
  const std::string c = drivePath('C');
  auto host = [&](WStringView winPath) {
    std::string s = c + "/" + WideToUtf8(winPath.substr(3));
    for (auto& ch : s)
      if (ch == '\\') ch = '/';
    return s;
  };
  const std::string prog = host(programFolder());
  struct Link {
    std::string at, target;
  };
  std::vector<Link> links = {
      {prog + "/tavrel_assistant.exe", "tavrel_assistant"},
      {prog + "/keyassist2k.dll", "libkeyassist2k.so"},
      {prog + "/keyassist3k.dll", "libkeyassist3k.so"},
      {prog + "/OSTSysTray.exe", "tavrel_standin"},
      {prog + "/VAV_EV_ERE.dll", "libVAV_EV_ERE.so"},
      {host(u"C:\\Program Files\\Internet Explorer\\iexplore.exe"), "tavrel_standin"},
  };
  if (profile_.os64)
    links.push_back(
        {host(u"C:\\Program Files (x86)\\Internet Explorer\\iexplore.exe"), "tavrel_standin"});
  // The system programs installers are run with; a 64-bit system has the
  // 32-bit ones too, where redirection sends 32-bit programs.
  for (const char* tool : {"msiexec.exe", "regsvr32.exe", "cmd.exe"}) {
    links.push_back({c + "/Windows/System32/" + tool, "tavrel_wintools"});
    if (profile_.os64) links.push_back({c + "/Windows/SysWOW64/" + tool, "tavrel_wintools"});
  }
  std::error_code ec;
  for (const auto& l : links) {
    std::string target = binDir + "/" + l.target;
    if (!fs::exists(target, ec)) continue;
    fs::create_directories(fs::path(l.at).parent_path(), ec);
    if (!EnsureLink(l.at, target, error)) return false;
  }
  return true;
}

bool InstallOwnLink(const Machine& machine, const std::string& programName,
                    const std::string& selfPath, std::string* error) {
  std::string prog = machine.drivePath('C') + "/" + WideToUtf8(machine.programFolder()).substr(3);
  for (auto& ch : prog)
    if (ch == '\\') ch = '/';
  std::error_code ec;
  fs::create_directories(prog, ec);
  return EnsureLink(prog + "/" + programName + ".exe", selfPath, error);
}

std::unique_ptr<EmulatedPlatform> CreateEmulatedPlatform(std::shared_ptr<Machine> machine,
                                                         ProcessKind kind,
                                                         const std::string& programName,
                                                         std::string* error) {
  std::unique_ptr<EmulatedPlatform> p(new EmulatedPlatform());
  const MachineProfile& prof = machine->profile();
  const bool wow64 = prof.os64 && ((kind == ProcessKind::Assistant && prof.assistant32) ||
                                   kind == ProcessKind::Wow64);
  const bool admin = prof.admin || kind == ProcessKind::System;
  RegistryOptions ro;
  ro.os64 = prof.os64;
  ro.wow64View = wow64;
  ro.admin = admin;
  p->registry_ = OpenSqliteRegistry(machine->registryPath(), ro, error);
  if (!p->registry_) return nullptr;
  p->environment_ = CreateEmulatedEnvironment(prof, wow64);
  FilesOptions fo;
  fo.driveC = machine->drivePath('C');
  fo.wow64 = wow64;
  fo.admin = admin;
  // A folder made before the store existed has none yet: it reads as empty
  // and is made by the first attribute or hold set.
  fo.stateFile = machine->statePath("files.db");
  fo.moduleFileName = machine->programFolder() + u"\\" + W(programName) + u".exe";
  p->files_ = CreateEmulatedFiles(fo, *p->registry_);
  ProcessesOptions po;
  po.machineFolder = machine->folder();
  po.mutexFolder = machine->statePath("mutex");
  po.admin = admin;
  p->processes_ = CreateEmulatedProcesses(po, *p->files_, *p->environment_, *p->registry_);
  // Only administrators hold the system-time privilege by default.
  p->clock_ = CreateEmulatedClock(machine->statePath("clock.json"), admin);
  p->debug_ = CreateFileDebugOutput(machine->debugLogPath());
  p->dialogs_ = CreateDialogs(DialogsOptionsFromEnvironment());
  p->systemInfo_ = std::make_unique<ProfileSystemInfo>(prof, wow64);
  p->scsiDevices_ = CreateEmulatedScsiDevices(machine->statePath("scsi_devices.json"),
                                              machine->statePath("scsi_requests.log"));
  p->modules_ = CreateEmulatedModules(*p->files_, *p->environment_);
  p->certificates_ = CreateRegistryCertificates(
      *p->registry_, [platform = p.get()]() -> Dialogs& { return platform->dialogs(); });
  p->zones_ = CreateRegistryZones(*p->registry_);
  // A folder made before the run-state store existed has none: its services
  // are as the machine's start leaves them until the first change makes it.
  ServicesOptions so;
  so.stateFile = machine->statePath("services.db");
  so.admin = admin;
  p->services_ = CreateEmulatedServices(so, *p->registry_);
  // A folder made before the Security Center document existed reads the
  // template's defaults until the first change writes it.
  p->securityCenter_ =
      CreateEmulatedSecurityCenter(machine->statePath("security_center.json"), prof.version);
  // A folder made before the browser-state store existed has none: its cache,
  // history and SSL sessions read as empty until the first change makes it.
  InetCacheOptions io;
  io.stateFile = machine->statePath("inetcache.db");
  io.sslEmptyCacheByProfile = SslEmptyCacheByProfile(prof.version);
  p->inetCache_ = CreateEmulatedInetCache(io);
  // TAVREL_USB=host shows the host's real devices instead of the machine's.
  const char* usbSource = std::getenv("TAVREL_USB");
  p->usb_ = usbSource && std::string(usbSource) == "host"
                ? CreateHostUsb("/sys")
                : CreateEmulatedUsb(machine->statePath("usb.json"));
  NetworkOptions no;
  no.stateFile = machine->statePath("network.json");
  no.hostsFile = machine->drivePath('C') + "/Windows/System32/drivers/etc/hosts";
  p->network_ = CreateEmulatedNetwork(no, *p->registry_);
  p->httpTransport_ = CreateCurlHttpTransport(p->network_.get());
  p->machine_ = std::move(machine);
  return p;
}

std::unique_ptr<Platform> Platform::OpenForLibrary(const std::string& programName,
                                                   std::string* error) {
  std::shared_ptr<Machine> machine = Machine::Open(Machine::DefaultFolder(), error);
  if (!machine) return nullptr;
  return CreateEmulatedPlatform(std::move(machine), ProcessKind::Assistant, programName, error);
}

}  // namespace Kestrane::Platform
