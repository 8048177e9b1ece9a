// msiexec.exe: a package of the emulated PC is a script, and its lines
//   # msi NAME=VALUE
// are its property table (ProductCode, ProductName, ProductVersion,
// Manufacturer) and summary (Template: "x64;1033" for a 64-bit package, else
// a 32-bit one). /i runs the package with "/i" and the public properties
// given, keeps a copy in C:\Windows\Installer, and when it succeeds registers
// the product as Windows Installer does: its uninstall entry ("MsiExec.exe
// /X{CODE}") and, under Installer\UserData, the cached package (LocalPackage).
// /x finds that copy by the product code and runs it with "/x"; when it
// succeeds the registration and the copy go. The package learns from its
// environment: TAVREL_MSI_PACKAGE (the cached copy), TAVREL_MSI_SOURCE (the
// package it was installed from), TAVREL_MSI_PRODUCTCODE, TAVREL_MSI_UILEVEL
// (2 none, 3 basic, 5 full).
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>

#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/standin/wintools.h"

namespace Kestrane::Tools {

using namespace Platform;

namespace {

enum : uint32_t {
  kInstallUserExit = 1602,
  kInstallFailure = 1603,
  kUnknownProduct = 1605,
  kSourceAbsent = 1612,
  kAlreadyRunning = 1618,
  kPackageOpenFailed = 1619,
  kPackageInvalid = 1620,
  kInvalidCommandLine = 1639,
  kRebootInitiated = 1641,
  kRebootRequired = 3010,
};

constexpr char16_t kUninstallKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char16_t kProductsKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\";
constexpr char16_t kCacheFolder[] = u"C:\\Windows\\Installer";
// Property lines are looked for this far into a package only.
constexpr size_t kHeaderBytes = 64 * 1024;
constexpr int kKeyDepth = 16;

bool IsProductCode(WStringView s) {
  if (s.size() != 38 || s.front() != u'{' || s.back() != u'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != u'-' : HexDigitValue(s[i]) < 0) return false;
  }
  return true;
}

// Windows Installer's packed form of a product code: the first three groups
// reversed, then each byte's two digits swapped.
WString PackedCode(WStringView code) {
  WString hex;
  for (char16_t c : code)
    if (HexDigitValue(c) >= 0) hex.push_back(AsciiUpper(static_cast<char>(c)));
  WString out;
  auto reversed = [&](size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(hex[at + n - 1 - i]);
  };
  reversed(0, 8);
  reversed(8, 4);
  reversed(12, 4);
  for (size_t i = 16; i < 32; i += 2) {
    out.push_back(hex[i + 1]);
    out.push_back(hex[i]);
  }
  return out;
}

std::map<std::string, std::string> PackageProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  text = text.substr(0, kHeaderBytes);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos), kBlanksAndLineBreaks);
    pos = end + 1;
    if (line.empty() || line[0] != '#') continue;
    line = TrimStart(line.substr(1));
    if (line.size() < 4 || !AsciiStartsWithNoCase(line, "msi") || !IsBlank(line[3])) continue;
    line = TrimStart(line.substr(4));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, eq)));
    if (!name.empty()) props[name] = std::string(Trim(line.substr(eq + 1)));
  }
  return props;
}

// Deletes a key and its subkeys, no deeper than kKeyDepth.
int32_t DeleteKeyTree(Registry& registry, WStringView path, uint32_t view, int depth = 0) {
  if (depth > kKeyDepth) return ERROR_ACCESS_DENIED;
  std::unique_ptr<RegistryKey> key;
  int32_t e = registry.OpenKey(Hive::LocalMachine, path, KEY_READ | view, &key);
  if (e) return e;
  for (;;) {
    WString child;
    if (key->EnumKey(0, &child) != ERROR_SUCCESS) break;
    if (int32_t c = DeleteKeyTree(registry, WString(path) + u"\\" + child, view, depth + 1))
      return c;
  }
  key.reset();
  return registry.DeleteKey(Hive::LocalMachine, path, view);
}

class Msiexec {
 public:
  Msiexec(EmulatedPlatform& pc, std::ostream& err) : pc_(pc), err_(err) {}

  int Run(WStringView commandLine) {
    uint32_t code = Parse(commandLine);
    if (code == 0 && action_ != Action::Help) code = Act();
    if (!logFile_.empty()) WriteLog(code);
    return static_cast<int>(code);
  }

 private:
  enum class Action { None, Install, Uninstall, Help };

  uint32_t Usage(const std::string& why) {
    return Say(
        kInvalidCommandLine,
        why +
            "\n\nUsage: msiexec /i <Product.msi | ProductCode> [/quiet | /passive | /q[n|b|r|f]] "
            "[/norestart] [/l*v <LogFile>] [PROPERTY=Value ...]\n"
            "       msiexec /x <Product.msi | ProductCode> [options as above]");
  }

  uint32_t Parse(WStringView commandLine) {
    std::vector<WString> args = SplitCommandLine(commandLine);
    auto take = [&](size_t* i, WString* out) {
      if (*i + 1 >= args.size()) return false;
      *out = args[++*i];
      return true;
    };
    for (size_t i = 1; i < args.size(); ++i) {
      const WString& a = args[i];
      if (a.empty() || (a[0] != u'/' && a[0] != u'-')) {
        size_t eq = a.find(u'=');
        if (eq == WString::npos || eq == 0) return Usage("Invalid command line: " + Narrow(a));
        properties_.push_back(a);
        continue;
      }
      const WString flag = AsciiLower(a.substr(1));
      if (flag.empty()) return Usage("Invalid command line: " + Narrow(a));
      auto actionWith = [&](Action action, size_t glued) -> uint32_t {
        if (action_ != Action::None) return Usage("Only one of /i and /x may be given.");
        action_ = action;
        // "/X{CODE}", as uninstall strings have it, or the target next.
        if (a.size() > glued + 1) {
          target_ = a.substr(glued + 1);
          return 0;
        }
        return take(&i, &target_) ? 0
                                  : Usage("/" + Narrow(flag) + " needs a package or product code.");
      };
      uint32_t e = 0;
      if (flag == u"package" || flag == u"uninstall")
        e = actionWith(flag == u"package" ? Action::Install : Action::Uninstall, flag.size());
      else if (flag[0] == u'i' && (flag.size() == 1 || flag[1] == u'{'))
        e = actionWith(Action::Install, 1);
      else if (flag[0] == u'x' && (flag.size() == 1 || flag[1] == u'{'))
        e = actionWith(Action::Uninstall, 1);
      else if (flag == u"quiet" || flag == u"qn" || flag == u"q" || flag == u"qn+" ||
               flag == u"qn-")
        uiLevel_ = 2;
      else if (flag == u"passive" || flag.rfind(u"qb", 0) == 0)
        uiLevel_ = 3;
      else if (flag == u"qr")
        uiLevel_ = 4;
      else if (flag == u"qf")
        uiLevel_ = 5;
      else if (flag == u"norestart" || flag == u"forcerestart" || flag == u"promptrestart")
        continue;
      else if (flag == u"log" ||
               (flag[0] == u'l' && flag.find_first_not_of(u"iwearucmopvx+!*", 1) == WString::npos))
        e = take(&i, &logFile_) ? 0 : Usage("/l needs a log file.");
      else if (flag == u"?" || flag == u"h" || flag == u"help") {
        action_ = Action::Help;
        Say(0, "Usage: msiexec /i|/x <Product.msi | ProductCode> [options]");
      } else
        e = Usage("Unsupported option: " + Narrow(a));
      if (e) return e;
    }
    if (action_ == Action::None) return Usage("No action: /i or /x is needed.");
    return 0;
  }

  uint32_t Act() {
    // One installation at a time on a machine, as the real service allows.
    std::unique_ptr<MutexHandle> running;
    bool exists = false;
    if (pc_.processes().CreateMutex(u"Global\\_MSIExecute", &running, &exists) == ERROR_SUCCESS &&
        exists)
      return Say(kAlreadyRunning,
                 "Another installation is already in progress. Complete that installation "
                 "before proceeding with this install.");
    pc_.environment().Set(u"TAVREL_MSI_UILEVEL", W(std::to_string(uiLevel_)));
    if (IsProductCode(target_)) return ByProduct(target_);
    return action_ == Action::Install ? InstallPackage() : UninstallPackage();
  }

  static bool Succeeded(uint32_t code) {
    return code == 0 || code == kRebootRequired || code == kRebootInitiated;
  }

  // The package's own failure as the installation's.
  uint32_t PackageFailed(uint32_t code) {
    if (code == kInstallUserExit) return Say(code, "The installation was cancelled.");
    return Say(kInstallFailure, "The package ended with " + std::to_string(code) +
                                    ": Fatal error during installation.");
  }

  uint32_t RunPackage(const WString& package, const char16_t* verb, uint32_t* code) {
    WString line = QuoteArgument(package) + u" " + verb;
    for (const auto& p : properties_) line += u" " + QuoteArgument(p);
    if (int32_t e = RunAndWait(pc_.processes(), line, code))
      return Say(kInstallFailure, "The package " + Narrow(package) + " could not be run (error " +
                                      std::to_string(e) + ").");
    return 0;
  }

  // The cached package of an installed product; empty when the product is
  // unknown.
  WString LocalPackage(WStringView code) {
    std::unique_ptr<RegistryKey> key;
    WString local;
    const WString path = kProductsKey + PackedCode(code) + u"\\InstallProperties";
    if (pc_.registry().OpenKey(Hive::LocalMachine, path, KEY_READ | KEY_WOW64_64KEY, &key) ||
        RegReadString(*key, u"LocalPackage", &local))
      return WString();
    return local;
  }

  uint32_t ByProduct(const WString& code) {
    WString local = LocalPackage(code);
    if (local.empty())
      return Say(kUnknownProduct,
                 "This action is only valid for products that are currently installed.");
    if (!IsFile(pc_.files(), local))
      return Say(kSourceAbsent,
                 "The installation source for this product is not available. Verify that the "
                 "source exists and that you can access it.");
    pc_.environment().Set(u"TAVREL_MSI_PACKAGE", local);
    pc_.environment().Set(u"TAVREL_MSI_PRODUCTCODE", code);
    uint32_t result = 0;
    if (action_ == Action::Install) {
      // Maintenance: the product's package again.
      if (uint32_t e = RunPackage(local, u"/i", &result)) return e;
      return Succeeded(result) ? Say(result, "Configuration completed successfully.")
                               : PackageFailed(result);
    }
    if (uint32_t e = RunPackage(local, u"/x", &result)) return e;
    if (!Succeeded(result)) return PackageFailed(result);
    Unregister(code);
    pc_.files().DeleteFile(local);
    return Say(result, "Removal completed successfully.");
  }

  // Reads a package given by its path: 0, or the failure answered.
  uint32_t OpenPackage(WString* path, std::string* text) {
    *path = AbsolutePath(pc_.files(), target_);
    if (!IsFile(pc_.files(), *path) || pc_.files().ReadFile(*path, text) != ERROR_SUCCESS)
      return Say(kPackageOpenFailed,
                 "This installation package could not be opened. Verify that the package exists "
                 "and that you can access it, or contact the application vendor to verify that "
                 "this is a valid Windows Installer package.");
    props_ = PackageProperties(*text);
    auto code = props_.find("ProductCode");
    if (text->rfind("#!", 0) != 0 || (code != props_.end() && !IsProductCode(W(code->second))))
      return Say(kPackageInvalid,
                 "This installation package could not be opened. Contact the application vendor "
                 "to verify that this is a valid Windows Installer package.");
    return 0;
  }

  uint32_t UninstallPackage() {
    WString path;
    std::string text;
    if (uint32_t e = OpenPackage(&path, &text)) return e;
    auto code = props_.find("ProductCode");
    if (code == props_.end())
      return Say(kUnknownProduct,
                 "This action is only valid for products that are currently installed.");
    return ByProduct(W(code->second));
  }

  uint32_t InstallPackage() {
    WString path;
    std::string text;
    if (uint32_t e = OpenPackage(&path, &text)) return e;
    Files& files = pc_.files();
    files.CreateDirectory(kCacheFolder);
    WString cached;
    std::random_device random;
    for (int tries = 0; tries < 100 && cached.empty(); ++tries) {
      char name[16];
      std::snprintf(name, sizeof name, "%x.msi", static_cast<unsigned>(random()));
      WString candidate = WString(kCacheFolder) + u"\\" + W(name);
      if (files.GetAttributes(candidate) == INVALID_FILE_ATTRIBUTES) cached = candidate;
    }
    if (cached.empty() || files.WriteFile(cached, text) != ERROR_SUCCESS)
      return Say(kInstallFailure,
                 "The package could not be copied to " + Narrow(kCacheFolder) + ".");
    auto code = props_.find("ProductCode");
    const WString productCode = code == props_.end() ? WString() : W(code->second);
    pc_.environment().Set(u"TAVREL_MSI_PACKAGE", cached);
    pc_.environment().Set(u"TAVREL_MSI_SOURCE", path);
    pc_.environment().Set(u"TAVREL_MSI_PRODUCTCODE", productCode);
    uint32_t result = 0;
    uint32_t e = RunPackage(path, u"/i", &result);
    if (e || !Succeeded(result) || productCode.empty()) {
      // Nothing will ask for this copy.
      files.DeleteFile(cached);
      if (e) return e;
      if (!Succeeded(result)) return PackageFailed(result);
      return Say(result, "Installation completed successfully.");
    }
    const WString previous = LocalPackage(productCode);
    if (int32_t r = Register(productCode, path, cached)) {
      files.DeleteFile(cached);
      return Say(kInstallFailure,
                 "Error writing the product's registration (error " + std::to_string(r) + ").");
    }
    if (!previous.empty() && !EqualsNoCase(previous, cached)) files.DeleteFile(previous);
    return Say(result, "Installation completed successfully.");
  }

  std::string Property(const char* name, const std::string& fallback = std::string()) {
    auto it = props_.find(name);
    return it == props_.end() ? fallback : it->second;
  }

  bool Is64BitPackage() {
    std::string platform = AsciiLower(Property("Template"));
    platform = platform.substr(0, platform.find(';'));
    return platform == "x64" || platform == "amd64" || platform == "arm64" || platform == "intel64";
  }

  int32_t Register(const WString& code, const WString& source, const WString& cached) {
    const WString name = W(Property("ProductName", Narrow(PathFileName(source))));
    const WString version = W(Property("ProductVersion"));
    const WString publisher = W(Property("Manufacturer"));
    char date[16] = "";
    std::time_t now = std::chrono::system_clock::to_time_t(pc_.clock().Now());
    std::tm tm{};
    if (gmtime_r(&now, &tm)) std::strftime(date, sizeof date, "%Y%m%d", &tm);
    Registry& r = pc_.registry();
    // The uninstall entry is in the package's own view, the Installer's
    // records always in the system's.
    const uint32_t view = Is64BitPackage() ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    return r.Transact([&]() -> int32_t {
      std::unique_ptr<RegistryKey> key;
      if (int32_t e =
              r.CreateKey(Hive::LocalMachine, kUninstallKey + code, KEY_ALL_ACCESS | view, &key))
        return e;
      const std::pair<const char16_t*, WString> values[] = {
          {u"DisplayName", name},
          {u"DisplayVersion", version},
          {u"Publisher", publisher},
          {u"InstallDate", W(date)},
          {u"InstallSource", PathFolder(source) + u"\\"},
          {u"UninstallString", u"MsiExec.exe /X" + code},
          {u"ModifyPath", u"MsiExec.exe /I" + code},
      };
      for (const auto& [valueName, value] : values)
        if (int32_t e = RegWriteString(*key, valueName, value, REG_SZ)) return e;
      if (int32_t e = RegWriteDword(*key, u"WindowsInstaller", 1)) return e;
      std::unique_ptr<RegistryKey> props;
      if (int32_t e = r.CreateKey(Hive::LocalMachine,
                                  kProductsKey + PackedCode(code) + u"\\InstallProperties",
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, &props))
        return e;
      for (const auto& [valueName, value] : values)
        if (int32_t e = RegWriteString(*props, valueName, value, REG_SZ)) return e;
      return RegWriteString(*props, u"LocalPackage", cached, REG_SZ);
    });
  }

  void Unregister(const WString& code) {
    Registry& r = pc_.registry();
    for (uint32_t view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
      DeleteKeyTree(r, kUninstallKey + code, view);
    DeleteKeyTree(r, kProductsKey + PackedCode(code), KEY_WOW64_64KEY);
  }

  uint32_t Say(uint32_t code, const std::string& text) {
    err_ << "msiexec: " << text << "\n";
    log_ += "MSI (s): " + text + "\r\n";
    if (code != 0 && code != kRebootRequired && uiLevel_ > 2) {
      DialogRequest box;
      box.kind = 5;
      box.title = u"Windows Installer";
      box.text = W(text);
      pc_.dialogs().Show(box);
    }
    return code;
  }

  void WriteLog(uint32_t code) {
    std::string text = "=== Verbose logging started ===\r\n" + log_ +
                       "MainEngineThread is returning " + std::to_string(code) +
                       "\r\n=== Verbose logging stopped ===\r\n";
    WString path = AbsolutePath(pc_.files(), logFile_);
    if (int32_t e = pc_.files().WriteFile(path, text))
      err_ << "msiexec: cannot write the log " << Narrow(path) << " (error " << e << ")\n";
  }

  EmulatedPlatform& pc_;
  std::ostream& err_;
  Action action_ = Action::None;
  WString target_;
  std::vector<WString> properties_;
  WString logFile_;
  int uiLevel_ = 5;
  std::map<std::string, std::string> props_;
  std::string log_;
};

}  // namespace

int RunMsiexec(EmulatedPlatform& pc, WStringView commandLine, std::ostream& err) {
  return Msiexec(pc, err).Run(commandLine);
}

}  // namespace Kestrane::Tools
