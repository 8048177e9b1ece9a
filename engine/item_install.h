// Items: the rows the page shows (browser add-ons, drivers, the key
// software) and the program's own update record. An item is detected through
// its "detect" entries, each served by the handler its "dtype" names, and
// installed through its "installer" entries, which the "install" handler
// downloads, verifies and runs.
//
// The operations work on an item of the one loaded configuration, so that the
// last results they write are the ones the page and a later repair see; the
// caller keeps that configuration alive and holds EngineLock().
#pragma once

#include <cstdint>
#include <string_view>

#include "config/item_config.h"
#include "engine/check_fix.h"
#include "net/http.h"

namespace Kestrane::Assistant {

// "install": one installer entry. Its check always passes; the repair
// downloads the file unless one with the right digests is already in the
// download folder, and runs it, waiting without a time limit.
class ItemInstall final : public ICheckFix {
 public:
  int32_t CheckEntry(ConfigEntry&) override { return kCheckOk; }
  // 2 when the installer ran (whatever its exit code), -2 when it could not
  // be fetched or its digests do not match.
  int32_t FixEntry(ConfigEntry& installer) override;
};

// "uninstall": one uninstaller entry, "cmd" (a command line) or "regid" (an
// uninstall key's "UninstallString"). Runs only as a group of that type.
class ItemUninstall final : public ICheckFix {
 public:
  int32_t CheckEntry(ConfigEntry&) override { return kCheckOk; }
  // 2 when a command was found and run, -2 when there is none.
  int32_t FixEntry(ConfigEntry& uninstaller) override;
};

// Where installers are stored: "Download" beside the program when option
// 1004 is set (made when missing), else the user's temporary folder. With a
// trailing backslash; empty when the folder cannot be made.
WString InstallerDownloadFolder();
// The file name an installer URL is stored under: the part after its last
// "/" (or "\", so a name cannot climb out of the folder); empty when that
// leaves no usable name.
WString InstallerFileName(WStringView url);
// The command line with the first "%1" replaced by `quotedPath`: a "%1"
// already in double quotes is replaced quotes and all, so the path is never
// quoted twice. A command without "%1" is used unchanged.
WString SubstituteInstallerPath(WStringView command, WStringView quotedPath);
// 2 when the file exists and matches the entry's "md5" and "sha1" (any letter
// case; a missing digest is not checked), else -2.
int32_t VerifyInstaller(const ConfigEntry& installer, WStringView path);

// 2 present and current, 1 needs an update, -2 missing, -3 an add-on
// switched off, -5 a "dtype" without handler, or another handler code. Each
// detect entry is checked on its own, so its handler's begin and end steps run
// for every entry. With `stop` the first error ends the walk.
int32_t DetectItem(ConfigItem& item, bool stop);
// DetectItem without stopping; on 32-bit Windows without the 64-bit-only
// ("bit" = "64") detect entries, whose results are then not written back.
int32_t DetectItemHere(ConfigItem& item);
// Runs every installer (their results are not looked at), then checks each
// detect entry and repairs those out of order ("file" entries download with
// the progress function). 2 done, else the first failing repair's code.
int32_t InstallItem(ConfigItem& item, Network::DownloadProgressFn progress, int32_t context);
// InstallItem reporting under the current page row. On 32-bit Windows only
// the installers that are not 64-bit-only run, and no detect entry is
// repaired.
int32_t InstallItemHere(ConfigItem& item);
// Switches the item's browser add-ons on again when the user switched them
// off; installs the item when that does not bring them back.
void RepairDisabledAddOn(ConfigItem& item);

// Whether the program needs the update its configuration describes; with
// `imperative`, whether that update is mandatory ("true" or "1", any case).
bool NeedsAppUpdate(bool* imperative);
// Installs that update; true when the update record then detects in order.
bool InstallAppUpdate(Network::DownloadProgressFn progress, int32_t context);

}  // namespace Kestrane::Assistant
