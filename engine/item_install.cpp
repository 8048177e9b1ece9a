#include "engine/item_install.h"

#include <memory>

#include "app/app_options.h"
#include "app/process_helpers.h"
#include "config/config_signature.h"
#include "engine/download_notify.h"
#include "engine/engine_lock.h"
#include "engine/install_progress.h"
#include "inspect/os_info.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using Platform::Utf8ToWide;

// RegQueryValueExW into a buffer of this many characters, terminator included.
constexpr size_t kUninstallStringBuffer = 512;

constexpr char16_t kUninstallKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

bool DigestMatches(const ConfigEntry& entry, std::string_view name, WStringView path,
                   DigestKind kind) {
  const std::string& expected = GetAttribute(entry, name);
  return expected.empty() || Platform::AsciiLower(expected) == FileDigestHex(path, kind);
}

bool IsOnly64Bit(const ConfigEntry& entry) { return GetAttribute(entry, "bit") == "64"; }

// The uninstall string of key `name`: the machine's key in the view the
// scope gives, else the user's.
WString ReadUninstallString(WStringView name, uint32_t viewFlag) {
  auto& registry = Platform::Platform::Current().registry();
  const WString path = WString(kUninstallKey) + WString(name);
  std::unique_ptr<Platform::RegistryKey> key;
  if (registry.OpenKey(Platform::Hive::LocalMachine, path, Platform::KEY_READ | viewFlag, &key) !=
          Platform::ERROR_SUCCESS &&
      registry.OpenKey(Platform::Hive::CurrentUser, path, Platform::KEY_READ | viewFlag, &key) !=
          Platform::ERROR_SUCCESS)
    return WString();
  WString value;
  uint32_t type = 0;
  if (Platform::RegReadString(*key, u"UninstallString", &value, &type) != Platform::ERROR_SUCCESS)
    return WString();
  if (type != Platform::REG_SZ && type != Platform::REG_EXPAND_SZ) return WString();
  // A value longer than the buffer does not read at all, rather than as a
  // cut command that would run something else.
  if (value.size() >= kUninstallStringBuffer) return WString();
  return value;
}

}  // namespace

WString InstallerDownloadFolder() {
  auto& platform = Platform::Platform::Current();
  if (AppOptions::Get(kOptionDownloadBesideProgram) == 0) return TempPath(platform.environment());
  const WString folder =
      Platform::CanonicalizePath(platform.files().ModuleFileName() + u"\\..\\Download");
  const uint32_t attributes = platform.files().GetAttributes(folder);
  if (attributes == Platform::INVALID_FILE_ATTRIBUTES) {
    if (platform.files().CreateDirectory(folder) != Platform::ERROR_SUCCESS) return WString();
  } else if (!(attributes & Platform::FILE_ATTRIBUTE_DIRECTORY)) {
    return WString();
  }
  return folder + u"\\";
}

WString InstallerFileName(WStringView url) {
  const size_t slash = url.find_last_of(u"/\\");
  WString name(slash == WStringView::npos ? url : url.substr(slash + 1));
  if (name == u"." || name == u"..") return WString();
  return name;
}

WString SubstituteInstallerPath(WStringView command, WStringView quotedPath) {
  WString line(command);
  size_t at = line.find(u"\"%1\"");
  if (at != WString::npos) return line.replace(at, 4, quotedPath);
  at = line.find(u"%1");
  if (at != WString::npos) line.replace(at, 2, quotedPath);
  return line;
}

int32_t VerifyInstaller(const ConfigEntry& installer, WStringView path) {
  if (!FileExists(path)) return kCheckFailed;
  if (!DigestMatches(installer, "md5", path, DigestKind::Md5)) return kCheckFailed;
  if (!DigestMatches(installer, "sha1", path, DigestKind::Sha1)) return kCheckFailed;
  return kCheckOk;
}

int32_t ItemInstall::FixEntry(ConfigEntry& installer) {
  const WString url = Utf8ToWide(ResolveConfigUrl(installer.text));
  const WString name = InstallerFileName(url);
  const WString folder = InstallerDownloadFolder();
  if (name.empty() || folder.empty()) return kCheckFailed;
  const WString local = folder + name;
  // An installer downloaded earlier is run again as long as it still matches.
  if (VerifyInstaller(installer, local) != kCheckOk) {
    const DownloadNotify notify = ReadDownloadNotify(installer);
    // The body goes to a file of its own and takes the installer's name only
    // once whole: a download cut short (the program killed, the connection
    // lost) must never leave a file there that the next attempt would run
    // as an installer downloaded earlier.
    auto& files = Platform::Platform::Current().files();
    const WString part = local + u".part";
    if (Network::HttpDownload(url, part, notify.progress, notify.context) < 0) {
      files.DeleteFile(part);
      return kCheckFailed;
    }
    if (files.MoveFile(part, local, Platform::MOVEFILE_REPLACE_EXISTING) !=
        Platform::ERROR_SUCCESS) {
      files.DeleteFile(part);
      return kCheckFailed;
    }
    // A mismatching file stays; the next attempt finds it wrong and downloads again.
    if (VerifyInstaller(installer, local) != kCheckOk) return kCheckFailed;
  }
  if (installer.signedPackage) {
    // Its digests travel in the document; the signature is the bank's word.
    std::string bytes;
    if (Platform::Platform::Current().files().ReadFile(local, &bytes) != Platform::ERROR_SUCCESS)
      return kCheckFailed;
    if (CheckDocumentSignature(url, Platform::AsciiLower(url).rfind(u"http", 0) == 0, bytes, u"") <
        0)
      return kCheckFailed;
  }
  const WString quoted = u"\"" + local + u"\"";
  const WString command = Utf8ToWide(GetAttribute(installer, "command"));
  bool started = false;
  if (!command.empty())
    RunCommand(SubstituteInstallerPath(command, quoted), false, true, false, &started);
  else
    RunShell(quoted, Utf8ToWide(GetAttribute(installer, "parameter")), false, true, &started);
  // The installer's exit code says nothing the detect entries will not; an
  // installer that never ran, though, did not install anything.
  return started ? kCheckOk : kCheckFailed;
}

int32_t ItemUninstall::FixEntry(ConfigEntry& uninstaller) {
  Wow64Scope scope(uninstaller);
  const std::string& type = GetAttribute(uninstaller, "type");
  WString command;
  if (type == "cmd")
    command = ExpandPath(Utf8ToWide(uninstaller.text));
  else if (type == "regid")
    command = ReadUninstallString(Utf8ToWide(uninstaller.text), scope.ViewFlag());
  if (command.empty()) return kCheckFailed;
  bool started = false;
  RunCommand(command, false, true, false, &started);
  return started ? kCheckOk : kCheckFailed;
}

int32_t DetectItem(ConfigItem& item, bool stop) {
  std::lock_guard guard(EngineLock());
  bool remembered = false, update = false;
  int32_t code = kCheckOk;
  for (ConfigEntry& entry : item.detects) {
    ICheckFix* handler = FindHandler(GetAttribute(entry, "dtype"));
    if (!handler) return kCheckNoDetect;
    // One entry at a time, so that the handler's begin and end steps run for
    // each.
    const int32_t b = CheckEntries(*handler, &entry, 1, true);
    if (b == kCheckNeedsUpdate) {
      update = true;
    } else if (b != kCheckOk) {
      code = b;
      remembered = true;
      if (stop) break;
    }
  }
  if (remembered) return code;
  return update ? kCheckNeedsUpdate : kCheckOk;
}

int32_t DetectItemHere(ConfigItem& item) {
  std::lock_guard guard(EngineLock());
  if (System::Is64BitWindows()) return DetectItem(item, false);
  ConfigItem here = item;
  std::erase_if(here.detects, IsOnly64Bit);
  return DetectItem(here, false);
}

int32_t InstallItem(ConfigItem& item, Network::DownloadProgressFn progress, int32_t context) {
  std::lock_guard guard(EngineLock());
  const DownloadNotify notify{progress, context};
  ICheckFix* install = FindHandler("install");
  if (install) {
    for (ConfigEntry& installer : item.installers) {
      if (install->CheckEntry(installer) != kCheckOk) continue;
      StoreDownloadNotify(installer, notify);
      // A failed installer is not the item's failure: the detect entries
      // below say whether the item is in order.
      install->FixEntry(installer);
    }
  }
  for (ConfigEntry& entry : item.detects) {
    const std::string& type = GetAttribute(entry, "dtype");
    ICheckFix* handler = FindHandler(type);
    if (!handler) continue;
    // A check that fails before reaching the entry leaves no stale "in
    // order" behind for the repair to skip.
    entry.lastResult = 0;
    int32_t t = CheckEntries(*handler, &entry, 1, true);
    if (t == kCheckOk) continue;
    if (type == "file") StoreDownloadNotify(entry, notify);
    t = FixEntries(*handler, &entry, 1);
    if (t != kCheckOk) return t;
  }
  return kCheckOk;
}

int32_t InstallItemHere(ConfigItem& item) {
  std::lock_guard guard(EngineLock());
  if (System::Is64BitWindows()) return InstallItem(item, &ItemReporter, 0);
  // On 32-bit Windows only the installers run; detect entries are not
  // repaired there.
  ConfigItem here;
  here.attributes = item.attributes;
  here.installers = item.installers;
  std::erase_if(here.installers, IsOnly64Bit);
  return InstallItem(here, &ItemReporter, 0);
}

void RepairDisabledAddOn(ConfigItem& item) {
  std::lock_guard guard(EngineLock());
  if (ICheckFix* clsid = FindHandler("clsid")) {
    std::vector<ConfigEntry> addOns;
    for (const ConfigEntry& detect : item.detects)
      if (GetAttribute(detect, "dtype") == "clsid")
        addOns.push_back(ConfigEntry{0, detect.text, {}});
    CheckEntries(*clsid, addOns.data(), addOns.size(), false);
    for (const ConfigEntry& a : addOns)
      if (a.lastResult == kCheckAddonOff) {
        FixEntries(*clsid, addOns.data(), addOns.size());
        break;
      }
  }
  if (DetectItem(item, false) == kCheckAddonOff) InstallItemHere(item);
}

bool NeedsAppUpdate(bool* imperative) {
  std::lock_guard guard(EngineLock());
  std::shared_ptr<ItemConfig> config = CurrentItemConfig();
  if (!config) return false;
  const bool needed = DetectItem(config->appInfo, true) != kCheckOk;
  if (imperative) {
    const std::string value =
        Platform::AsciiLower(GetAttribute(config->appInfo.attributes, "imperative"));
    *imperative = value == "true" || value == "1";
  }
  return needed;
}

bool InstallAppUpdate(Network::DownloadProgressFn progress, int32_t context) {
  std::lock_guard guard(EngineLock());
  std::shared_ptr<ItemConfig> config = CurrentItemConfig();
  if (!config) return false;
  for (ConfigEntry& installer : config->appInfo.installers) installer.signedPackage = true;
  for (ConfigEntry& detect : config->appInfo.detects) detect.signedPackage = true;
  return InstallItem(config->appInfo, progress, context) == kCheckOk;
}

}  // namespace Kestrane::Assistant
