#include "engine/check_category.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "app/strings.h"
#include "app/trace_sink.h"
#include "config/item_config.h"
#include "engine/cache_notices.h"
#include "engine/check_fix.h"
#include "engine/check_fix_dns.h"
#include "engine/check_fix_trust.h"
#include "engine/engine_lock.h"
#include "engine/install_progress.h"
#include "engine/item_install.h"
#include "inspect/cache_cleaning.h"
#include "inspect/security_products.h"
#include "net/connectivity.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using Platform::WString;
using Platform::WStringView;

constexpr char16_t kControlPanelPolicy[] =
    u"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
constexpr char16_t kHomePageValue[] = u"HomePage";

std::atomic<PageTextHook> g_pageText{nullptr};

void ShowPageText(WStringView element, WStringView text) {
  if (PageTextHook hook = g_pageText.load()) hook(element, text);
}

bool RepairsAtOnce(std::string_view keyword) {
  return keyword == "compatibility" || keyword == "registry" || keyword == "trust";
}

// Internet, Trusted sites, Restricted sites, in this order.
constexpr int32_t kCheckedZones[] = {3, 2, 4};

bool ZoneLevels(bool repair) {
  bool ok = true, differed = false;
  for (int32_t zone : kCheckedZones) {
    int32_t current = -1, recommended = -1;
    // A zone whose levels cannot be read counts as in order.
    if (GetZoneLevels(zone, &current, &recommended) < 0 || current < 0 || recommended < 0) continue;
    if (current == recommended) continue;
    differed = true;
    if (!repair || SetZoneLevel(zone, recommended) < 0) ok = false;
  }
  if (repair && differed) {
    // The zone reset takes the registry rules' settings with it: apply them again.
    std::shared_ptr<ItemConfig> config = CurrentItemConfig();
    if (ConfigGroup* rules = config ? config->FindGroup("registry") : nullptr) {
      CheckGroup(*rules, false);
      RepairGroup(*rules);
    }
  }
  return ok;
}

bool HomePageCategory(bool repair) {
  if (!repair) return !IsHomePageLocked();
  // Only an existing REG_DWORD is written; the value is never created.
  auto& registry = Platform::Platform::Current().registry();
  std::unique_ptr<Platform::RegistryKey> key;
  if (registry.OpenKey(Platform::Hive::CurrentUser, kControlPanelPolicy,
                       Platform::KEY_QUERY_VALUE | Platform::KEY_SET_VALUE,
                       &key) != Platform::ERROR_SUCCESS)
    return false;
  uint32_t type = 0, size = 0;
  if (key->QueryValue(kHomePageValue, &type, nullptr, &size) != Platform::ERROR_SUCCESS ||
      type != Platform::REG_DWORD)
    return false;
  return Platform::RegWriteDword(*key, kHomePageValue, 0) == Platform::ERROR_SUCCESS;
}

// The platform's firewall on, and every other firewall Security Center lists
// enabled; a listing that fails is left out.
bool FirewallCategory() {
  bool on = false;
  if (System::GetWindowsFirewallEnabled(&on) < 0) on = false;
  std::vector<System::FirewallProductInfo> products;
  if (System::ListFirewallProducts(&products) >= 0)
    for (const auto& p : products) on = on && p.enabled;
  return on;
}

// Every antivirus product scanning on access and up to date; none at all is
// out of order, a listing that fails is not.
bool AntivirusCategory() {
  std::vector<System::AntivirusProductInfo> products;
  if (System::ListAntivirusProducts(&products) < 0) return true;
  bool ok = !products.empty();
  for (const auto& p : products) {
    ok = ok && p.onAccessScanningEnabled && p.productUptoDate;
    TraceSink::Write(u"Company name: " + p.name + u", watch scan: " +
                     (p.onAccessScanningEnabled ? u"1" : u"0") + u", avdb updated: " +
                     (p.productUptoDate ? u"1" : u"0"));
  }
  return ok;
}

// The page's element of string 117 says "cleaning" (118), then "done" (119).
void ShowCleaningText(int textId) {
  WString element, text;
  if (!LoadResourceString(117, &element) || !LoadResourceString(textId, &text)) return;
  ShowPageText(WStringView(element).substr(0, 255), WStringView(text).substr(0, 255));
}

bool CleaningCategory(bool ssl) {
  ShowCleaningText(118);
  if (ssl)
    System::ClearSslState(nullptr);
  else
    System::ClearIeCache(System::kCacheHistory | System::kCacheTemporaryFiles |
                         System::kCacheCookies);
  if (ssl)
    ShowSslCacheNotice();
  else
    ShowIeCacheNotice();
  ShowCleaningText(119);
  return true;
}

// The built-in category of that keyword; nothing when there is none.
std::optional<bool> RunBuiltIn(std::string_view keyword, bool checkMode) {
  if (keyword == "level") return ZoneLevels(!checkMode);
  if (keyword == "proxy") return IsProxyConfigured();
  if (keyword == "home_page") return HomePageCategory(!checkMode);
  if (keyword == "cache") {
    if (!checkMode) {
      System::ClearSslState(nullptr);
      System::ClearIeCache(System::kCacheHistory | System::kCacheTemporaryFiles);
    }
    return true;
  }
  if (keyword == "sslcache" || keyword == "iecache")
    return checkMode ? false : CleaningCategory(keyword == "sslcache");
  if (keyword == "firewall") return FirewallCategory();
  if (keyword == "antivirus") return AntivirusCategory();
  if (keyword == "winupdate") return System::IsAutomaticUpdateEnabled(nullptr);
  if (keyword == "connection") {
    Network::UpdateInternetState(3000, 2000);
    return Network::InternetState.load() != Network::INTERNET_STATE_NONE;
  }
  return std::nullopt;
}

int32_t StatusOf(int32_t detected) {
  switch (detected) {
    case kCheckAddonOff:
      return kItemAddOnOff;
    case kCheckNeedsUpdate:
      return kItemNotPassed;
    case kCheckOk:
      return kItemPassed;
    default:
      return kItemMissing;
  }
}

}  // namespace

bool RunCheckFix(std::string_view keyword, bool checkMode) {
  std::lock_guard guard(EngineLock());
  // The entries' last results live in the published configuration, so a
  // repair after a check skips what the check found in order.
  std::shared_ptr<ItemConfig> config = CurrentItemConfig();
  ConfigGroup* group = config ? config->FindGroup(keyword) : nullptr;
  if (!group) return RunBuiltIn(keyword, checkMode).value_or(false);
  if (RepairsAtOnce(keyword)) {
    if (CheckGroup(*group, true) == kCheckOk) return true;
    return RepairGroup(*group) == kCheckOk;
  }
  if (checkMode) return CheckGroup(*group, false) == kCheckOk;
  return RepairGroup(*group) == kCheckOk;
}

std::optional<int32_t> RunItemRow(int32_t row, bool checkMode) {
  std::lock_guard guard(EngineLock());
  std::shared_ptr<ItemConfig> config = CurrentItemConfig();
  ConfigItem* item =
      config ? config->GetItem(ItemIndexForRow(static_cast<uint32_t>(row)).value_or(0)) : nullptr;
  if (!item) return std::nullopt;
  if (!checkMode) {
    SetCurrentInstallRow(row);
    const int32_t d = DetectItemHere(*item);
    if (d == kCheckAddonOff) {
      RepairDisabledAddOn(*item);
    } else if (d == kCheckFailed || d == kCheckNeedsUpdate) {
      // Nothing can be downloaded without a network, but the key software
      // brings what it needs.
      if (Network::InternetState.load() > Network::INTERNET_STATE_NONE ||
          GetAttribute(item->attributes, "cls") == "key") {
        ShowPageText(u"info",
                     u"正在安装" + Platform::Utf8ToWide(GetAttribute(item->attributes, "name")));
        InstallItemHere(*item);
      }
    } else {
      InstallItemHere(*item);
    }
  }
  return StatusOf(DetectItemHere(*item));
}

bool IsHomePageLocked() {
  auto& registry = Platform::Platform::Current().registry();
  std::unique_ptr<Platform::RegistryKey> key;
  if (registry.OpenKey(Platform::Hive::CurrentUser, kControlPanelPolicy, Platform::KEY_READ,
                       &key) != Platform::ERROR_SUCCESS)
    return false;
  uint8_t data[4] = {};
  uint32_t type = 0, size = sizeof data;
  return key->QueryValue(kHomePageValue, &type, data, &size) == Platform::ERROR_SUCCESS &&
         type == Platform::REG_DWORD && size == sizeof data && data[0] == 1 && data[1] == 0 &&
         data[2] == 0 && data[3] == 0;
}

void SetPageTextHook(PageTextHook hook) { g_pageText.store(hook); }

}  // namespace Kestrane::Assistant
