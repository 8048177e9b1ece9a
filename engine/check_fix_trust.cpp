#include "engine/check_fix_trust.h"

#include <array>

#include "inspect/os_info.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/zones.h"

namespace Kestrane::Assistant {

namespace {

using namespace Platform;

constexpr std::array<uint32_t, 6> kLevels = {URLTEMPLATE_CUSTOM,  URLTEMPLATE_LOW,
                                             URLTEMPLATE_MEDLOW,  URLTEMPLATE_MEDIUM,
                                             URLTEMPLATE_MEDHIGH, URLTEMPLATE_HIGH};

// The registry's own limit on key depth bounds the walk below.
constexpr int kMaxDepth = 512;

uint32_t ZoneOrInternet(int32_t zone) {
  return zone >= 0 && zone <= 4 ? static_cast<uint32_t>(zone) : URLZONE_INTERNET;
}

// Deletes `name` below `parent` with everything under it, deepest keys
// first, without recursion: each pass walks down the first children to a
// leaf and deletes it.
void DeleteKeyTree(RegistryKey& parent, const WString& name, uint32_t view) {
  for (;;) {
    WString path = name;
    std::unique_ptr<RegistryKey> key;
    if (parent.OpenSubKey(path, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS) return;
    WString child;
    int depth = 0;
    while (key->EnumKey(0, &child) == ERROR_SUCCESS) {
      if (++depth > kMaxDepth) return;
      path += u"\\" + child;
      std::unique_ptr<RegistryKey> next;
      if (key->OpenSubKey(child, KEY_ALL_ACCESS | view, &next) != ERROR_SUCCESS) return;
      key = std::move(next);
    }
    key.reset();
    if (parent.DeleteSubKey(path, view) != ERROR_SUCCESS) return;
    if (path == name) return;
  }
}

// Machine-wide site lists would override what the user's own list says.
void RemoveMachineSiteLists() {
  const uint32_t view = System::IsWow64() ? uint32_t{KEY_WOW64_64KEY} : 0u;
  std::unique_ptr<RegistryKey> zoneMap;
  if (Platform::Platform::Current().registry().OpenKey(
          Hive::LocalMachine,
          u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap",
          KEY_ALL_ACCESS | view, &zoneMap) != ERROR_SUCCESS)
    return;
  DeleteKeyTree(*zoneMap, u"Domains", view);
  DeleteKeyTree(*zoneMap, u"EscDomains", view);
}

}  // namespace

int32_t GetUrlZone(WStringView url) {
  RemoveMachineSiteLists();
  uint32_t zone = 0;
  if (Platform::Platform::Current().zones().MapUrlToZone(url, 0, &zone) < 0) return -1;
  return static_cast<int32_t>(zone);
}

bool AddZoneMapping(WStringView url, uint32_t zone, bool remove) {
  Zones& zones = Platform::Platform::Current().zones();
  const uint32_t flag = remove ? SZM_DELETE : SZM_CREATE;
  int32_t hr = zones.SetZoneMapping(zone, url, flag);
  if (hr == Platform::HResultFromWin32(ERROR_FILE_EXISTS)) {
    int32_t other = GetUrlZone(url);
    if (other != -1) {
      zones.SetZoneMapping(static_cast<uint32_t>(other), url, SZM_DELETE);
      hr = zones.SetZoneMapping(zone, url, flag);
    }
  }
  if (hr == E_ACCESSDENIED) {
    ZONEATTRIBUTES a{};
    a.size = kZoneAttributesSize;
    if (zones.GetZoneAttributes(zone, &a) >= 0 && (a.flags & ZAFLAGS_REQUIRE_VERIFICATION)) {
      a.flags &= ~ZAFLAGS_REQUIRE_VERIFICATION;
      zones.SetZoneAttributes(zone, &a);
      hr = zones.SetZoneMapping(zone, url, flag);
      // The rule comes back even when the retry failed: a zone left without
      // it would take plain-http sites from then on.
      a.flags |= ZAFLAGS_REQUIRE_VERIFICATION;
      zones.SetZoneAttributes(zone, &a);
    }
  }
  return hr >= 0;
}

int32_t GetZoneLevels(int32_t zone, int32_t* current, int32_t* recommended) {
  if (!current && !recommended) return E_POINTER;
  ZONEATTRIBUTES a{};
  a.size = kZoneAttributesSize;
  int32_t hr = Platform::Platform::Current().zones().GetZoneAttributes(ZoneOrInternet(zone), &a);
  if (hr < 0) return hr;
  for (size_t i = 0; i < kLevels.size(); ++i) {
    if (current && a.currentLevel == kLevels[i]) *current = static_cast<int32_t>(i);
    if (recommended && a.recommendedLevel == kLevels[i]) *recommended = static_cast<int32_t>(i);
  }
  return hr;
}

int32_t SetZoneLevel(int32_t zone, int32_t index) {
  Zones& zones = Platform::Platform::Current().zones();
  const uint32_t z = ZoneOrInternet(zone);
  ZONEATTRIBUTES a{};
  a.size = kZoneAttributesSize;
  int32_t hr = zones.GetZoneAttributes(z, &a);
  if (hr < 0) return hr;
  if (index >= 0 && index < static_cast<int32_t>(kLevels.size()))
    a.currentLevel = kLevels[static_cast<size_t>(index)];
  hr = zones.SetZoneAttributes(z, &a);
  if (hr < 0) return hr;
  return zones.CopyTemplatePoliciesToZone(a.currentLevel, z, 0);
}

int32_t CheckFixTrust::CheckEntry(ConfigEntry& entry) {
  return GetUrlZone(Utf8ToWide(entry.text)) == static_cast<int32_t>(URLZONE_TRUSTED) ? kCheckOk
                                                                                     : kCheckFailed;
}

int32_t CheckFixTrust::FixEntry(ConfigEntry& entry) {
  const WString site = Utf8ToWide(entry.text);
  if (GetUrlZone(site) == static_cast<int32_t>(URLZONE_TRUSTED)) return kCheckOk;
  return AddZoneMapping(site, URLZONE_TRUSTED, false) ? kCheckOk : kCheckFailed;
}

}  // namespace Kestrane::Assistant
