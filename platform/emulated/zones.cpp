// Security zones kept in the registry where the platform keeps them, below
// ...\CurrentVersion\Internet Settings of the current user (HKCU) and of the
// machine (HKLM, the 64-bit view: the system's own settings):
//
//   ZoneMap\Domains\<domain>[\<sub-domain>]   one DWORD value per scheme
//                                             ("http", "https", "*") = zone
//   ZoneMap\EscDomains\...                    the same for the enhanced
//                                             security configuration, which is
//                                             off on the emulated PC: kept, not
//                                             consulted
//   Zones\0..4                                DisplayName, Description, Icon,
//                                             MinLevel, RecommendedLevel,
//                                             CurrentLevel, Flags, and one
//                                             DWORD per action ("1400", hex)
//   TemplatePolicies\Low..High                the action values of each level
//
// <domain> is the host's last two labels, or its last one when the other is
// the wildcard; the labels before it form the sub-domain key ("*" for every
// host below the domain). Readers look at the current user first, then the
// machine, then the platform's defaults below: a machine folder made before
// zones were kept has none of these keys and answers the defaults, nothing is
// written when it opens. Writes go to the current user.
#include "platform/zones.h"

#include <algorithm>
#include <array>

#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

constexpr WStringView kSettings =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr size_t kMaxUrl = 2084;  // the platform's longest URL
constexpr size_t kMaxLabel = 63;

// Actions of the emulated PC's templates: download signed and unsigned
// ActiveX controls, run ActiveX controls, run scripts, file download, logon.
// Values: 0 allow, 1 prompt, 3 refuse; logon 0x10000 prompt, 0x20000
// automatic in the intranet only, 0 automatic with the current user.
struct Template {
  uint32_t level;
  const char16_t* name;
  std::array<std::pair<const char16_t*, uint32_t>, 6> actions;
};
constexpr std::array<Template, 5> kTemplates = {{
    {URLTEMPLATE_LOW,
     u"Low",
     {{{u"1001", 0}, {u"1004", 1}, {u"1200", 0}, {u"1400", 0}, {u"1803", 0}, {u"1A00", 0}}}},
    {URLTEMPLATE_MEDLOW,
     u"MedLow",
     {{{u"1001", 1}, {u"1004", 3}, {u"1200", 0}, {u"1400", 0}, {u"1803", 0}, {u"1A00", 0x20000}}}},
    {URLTEMPLATE_MEDIUM,
     u"Medium",
     {{{u"1001", 1}, {u"1004", 3}, {u"1200", 0}, {u"1400", 0}, {u"1803", 0}, {u"1A00", 0x20000}}}},
    {URLTEMPLATE_MEDHIGH,
     u"MedHigh",
     {{{u"1001", 1}, {u"1004", 3}, {u"1200", 1}, {u"1400", 0}, {u"1803", 0}, {u"1A00", 0x20000}}}},
    {URLTEMPLATE_HIGH,
     u"High",
     {{{u"1001", 3}, {u"1004", 3}, {u"1200", 3}, {u"1400", 3}, {u"1803", 3}, {u"1A00", 0x10000}}}},
}};

const Template* FindTemplate(uint32_t level) {
  for (const auto& t : kTemplates)
    if (t.level == level) return &t;
  return nullptr;
}

// The zones as the platform ships them; current = recommended.
struct ZoneDefault {
  const char16_t* displayName;
  const char16_t* description;
  const char16_t* icon;
  uint32_t minLevel, level, flags;
};
constexpr std::array<ZoneDefault, 5> kZoneDefaults = {{
    {u"Computer", u"Your computer", u"explorer.exe#0100", URLTEMPLATE_LOW, URLTEMPLATE_LOW, 0x21},
    {u"Local intranet",
     u"This zone contains all websites that are on your organization's intranet.",
     u"shell32.dll#0018", URLTEMPLATE_LOW, URLTEMPLATE_MEDLOW, 0xDB},
    {u"Trusted sites",
     u"This zone contains websites that you trust not to damage your computer or data.",
     u"inetcpl.cpl#00004480", URLTEMPLATE_LOW, URLTEMPLATE_MEDIUM,
     0x43 | ZAFLAGS_REQUIRE_VERIFICATION},
    {u"Internet", u"This zone is for all websites that you haven't placed in other zones.",
     u"inetcpl.cpl#001313", URLTEMPLATE_MEDIUM, URLTEMPLATE_MEDHIGH, 0x01},
    {u"Restricted sites",
     u"This zone is for websites that might damage your computer or your files.",
     u"inetcpl.cpl#00004481", URLTEMPLATE_HIGH, URLTEMPLATE_HIGH, 0x03},
}};

WString ZonePath(uint32_t zone) {
  return WString(kSettings) + u"\\Zones\\" + static_cast<char16_t>(u'0' + zone);
}

WString Join(const std::vector<WString>& labels, size_t from, size_t to) {
  WString s;
  for (size_t i = from; i < to; ++i) s += (i > from ? u"." : u"") + labels[i];
  return s;
}

bool IsLabelChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
         c >= 0x80;
}

// "[scheme://]host[/]": the scheme in letters, digits, "+-." (two at least)
// or "*"; the host
// in labels of letters, digits, "-" and "_", the first of which may be the
// wildcard "*". Lower-cased.
bool ParsePattern(WStringView text, WString* scheme, std::vector<WString>* labels) {
  if (text.empty() || text.size() > kMaxUrl) return false;
  WString lower = AsciiLower(text);
  WStringView rest = lower;
  *scheme = u"*";
  if (size_t at = rest.find(u"://"); at != WStringView::npos) {
    WStringView s = rest.substr(0, at);
    if (s.empty()) return false;
    if (s != u"*") {
      // One letter before ":" is a drive, never a scheme.
      if (s.size() < 2 || !(s[0] >= u'a' && s[0] <= u'z')) return false;
      for (char16_t c : s)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' ||
              c == u'.'))
          return false;
    }
    *scheme = WString(s);
    rest.remove_prefix(at + 3);
  }
  if (!rest.empty() && rest.back() == u'/') rest.remove_suffix(1);
  labels->clear();
  size_t start = 0;
  for (;;) {
    size_t end = rest.find(u'.', start);
    WStringView label =
        rest.substr(start, end == WStringView::npos ? WStringView::npos : end - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label == u"*") {
      if (!labels->empty()) return false;
    } else if (!std::all_of(label.begin(), label.end(), IsLabelChar)) {
      return false;
    }
    labels->emplace_back(label);
    if (end == WStringView::npos) break;
    start = end + 1;
  }
  return !(labels->size() == 1 && (*labels)[0] == u"*");
}

// The domain key's label count: the last two labels, or the last one when
// the other is the wildcard.
size_t DomainLabels(const std::vector<WString>& labels) {
  if (labels.size() < 2 || labels[labels.size() - 2] == u"*") return 1;
  return 2;
}

WString MappingKeyPath(const std::vector<WString>& labels) {
  size_t d = DomainLabels(labels);
  size_t split = labels.size() - d;
  WString path = WString(kSettings) + u"\\ZoneMap\\Domains\\" + Join(labels, split, labels.size());
  if (split > 0) path += u"\\" + Join(labels, 0, split);
  return path;
}

// A URL's scheme and host labels; `local` for a path on this computer.
bool ParseUrl(WStringView url, WString* scheme, std::vector<WString>* labels, bool* local) {
  labels->clear();
  *local = false;
  if (url.empty() || url.size() > kMaxUrl) return false;
  auto isDrive = [](WStringView s) {
    return s.size() >= 2 && ((s[0] | 0x20) >= u'a' && (s[0] | 0x20) <= u'z') && s[1] == u':' &&
           (s.size() == 2 || s[2] == u'\\' || s[2] == u'/');
  };
  if (isDrive(url)) {
    *local = true;
    return true;
  }
  WString lower = AsciiLower(url);
  WStringView rest = lower;
  *scheme = u"http";  // a bare site reads as the browser would complete it
  size_t colon = rest.find(u':');
  size_t sep = rest.find(u"://");
  if (sep != WStringView::npos && sep == colon) {
    *scheme = WString(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else if (colon != WStringView::npos && rest.substr(0, 5) == u"file:") {
    rest.remove_prefix(5);
  } else if (colon != WStringView::npos && colon > 0 &&
             std::all_of(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(colon),
                         [](char16_t c) { return c >= u'a' && c <= u'z'; }) &&
             (colon + 1 == rest.size() || rest[colon + 1] < u'0' || rest[colon + 1] > u'9')) {
    return true;  // an address with a scheme and no host
  }
  if (*scheme == u"file" || lower.starts_with(u"file:")) {
    *scheme = u"file";
    while (!rest.empty() && (rest[0] == u'/' || rest[0] == u'\\')) {
      rest.remove_prefix(1);
      if (isDrive(rest) || rest.empty()) {
        *local = true;
        return true;
      }
    }
    if (isDrive(rest)) {
      *local = true;
      return true;
    }
  }
  size_t end = rest.find_first_of(u"/\\?#");
  WStringView host = rest.substr(0, end);
  if (size_t at = host.rfind(u'@'); at != WStringView::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host[0] != u'[') {
    if (size_t port = host.rfind(u':'); port != WStringView::npos) host = host.substr(0, port);
  }
  if (!host.empty() && host.back() == u'.') host.remove_suffix(1);
  if (host.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find(u'.', start);
    WStringView label =
        host.substr(start, dot == WStringView::npos ? WStringView::npos : dot - start);
    if (label.empty()) return false;
    labels->emplace_back(label);
    if (dot == WStringView::npos) break;
    start = dot + 1;
  }
  return true;
}

class RegistryZones final : public Zones {
 public:
  explicit RegistryZones(Registry& registry) : registry_(registry) {}

  int32_t MapUrlToZone(WStringView url, uint32_t, uint32_t* zone) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!zone) return E_INVALIDARG;
    WString scheme;
    std::vector<WString> labels;
    bool local = false;
    if (!ParseUrl(url, &scheme, &labels, &local)) return E_INVALIDARG;
    if (local) {
      *zone = URLZONE_LOCAL_MACHINE;
      return S_OK;
    }
    if (labels.empty()) {  // an address without a host ("about:blank")
      *zone = URLZONE_INTERNET;
      return S_OK;
    }
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine})
      if (Lookup(hive, scheme, labels, zone)) return S_OK;
    *zone = URLZONE_INTERNET;
    return S_OK;
  }

  int32_t SetZoneMapping(uint32_t zone, WStringView pattern, uint32_t flags) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    WString scheme;
    std::vector<WString> labels;
    if (zone > URLZONE_UNTRUSTED || flags > SZM_DELETE || !ParsePattern(pattern, &scheme, &labels))
      return E_INVALIDARG;
    const WString path = MappingKeyPath(labels);
    uint32_t existing = 0;
    bool mapped = false;
    {
      std::unique_ptr<RegistryKey> key;
      if (registry_.OpenKey(Hive::CurrentUser, path, KEY_READ, &key) == ERROR_SUCCESS)
        mapped = RegReadDword(*key, scheme, &existing) == ERROR_SUCCESS;
    }
    if (flags == SZM_DELETE) {
      // Nothing of that pattern in that zone: "not found", so that a caller
      // removing it from a zone it is not in learns that nothing was removed.
      if (!mapped || existing != zone) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
      return HResultFromWin32(registry_.Transact([&]() -> int32_t {
        std::unique_ptr<RegistryKey> key;
        if (int32_t e = registry_.OpenKey(Hive::CurrentUser, path, KEY_ALL_ACCESS, &key)) return e;
        if (int32_t e = key->DeleteValue(scheme)) return e;
        key.reset();
        RemoveEmptyKeys(path);
        return ERROR_SUCCESS;
      }));
    }
    if (mapped) return existing == zone ? S_OK : HResultFromWin32(ERROR_FILE_EXISTS);
    if (scheme != u"https" && (ReadZone(zone).flags & ZAFLAGS_REQUIRE_VERIFICATION))
      return E_ACCESSDENIED;
    return HResultFromWin32(registry_.Transact([&]() -> int32_t {
      std::unique_ptr<RegistryKey> key;
      if (int32_t e = registry_.CreateKey(Hive::CurrentUser, path, KEY_ALL_ACCESS, &key)) return e;
      return RegWriteDword(*key, scheme, zone);
    }));
  }

  int32_t GetZoneAttributes(uint32_t zone, ZONEATTRIBUTES* attributes) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!attributes || attributes->size != kZoneAttributesSize || zone > URLZONE_UNTRUSTED)
      return E_INVALIDARG;
    *attributes = ReadZone(zone);
    return S_OK;
  }

  int32_t SetZoneAttributes(uint32_t zone, const ZONEATTRIBUTES* a) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!a || a->size != kZoneAttributesSize || zone > URLZONE_UNTRUSTED) return E_INVALIDARG;
    WString display, description, icon;
    if (!Terminated(a->displayName, &display) || !Terminated(a->description, &description) ||
        !Terminated(a->iconPath, &icon))
      return E_INVALIDARG;
    return HResultFromWin32(registry_.Transact([&]() -> int32_t {
      std::unique_ptr<RegistryKey> key;
      if (int32_t e = registry_.CreateKey(Hive::CurrentUser, ZonePath(zone), KEY_ALL_ACCESS, &key))
        return e;
      int32_t e = RegWriteString(*key, u"DisplayName", display);
      if (!e) e = RegWriteString(*key, u"Description", description);
      if (!e) e = RegWriteString(*key, u"Icon", icon);
      if (!e) e = RegWriteDword(*key, u"MinLevel", a->minLevel);
      if (!e) e = RegWriteDword(*key, u"RecommendedLevel", a->recommendedLevel);
      if (!e) e = RegWriteDword(*key, u"CurrentLevel", a->currentLevel);
      if (!e) e = RegWriteDword(*key, u"Flags", a->flags);
      return e;
    }));
  }

  int32_t CopyTemplatePoliciesToZone(uint32_t level, uint32_t zone, uint32_t reserved) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    const Template* t = FindTemplate(level);
    if (!t || zone > URLZONE_UNTRUSTED || reserved != 0) return E_INVALIDARG;
    std::vector<std::pair<WString, uint32_t>> policies = TemplatePolicies(*t);
    return HResultFromWin32(registry_.Transact([&]() -> int32_t {
      std::unique_ptr<RegistryKey> key;
      if (int32_t e = registry_.CreateKey(Hive::CurrentUser, ZonePath(zone), KEY_ALL_ACCESS, &key))
        return e;
      for (const auto& [action, value] : policies)
        if (int32_t e = RegWriteDword(*key, action, value)) return e;
      return ERROR_SUCCESS;
    }));
  }

 private:
  // The machine's keys are the system's own: the 64-bit view.
  static uint32_t View(Hive hive) {
    return hive == Hive::LocalMachine ? uint32_t{KEY_WOW64_64KEY} : 0u;
  }

  static bool Terminated(const char16_t* field, size_t n, WString* out) {
    const char16_t* end = std::find(field, field + n, u'\0');
    if (end == field + n) return false;
    out->assign(field, end);
    return true;
  }
  template <size_t N>
  static bool Terminated(const char16_t (&field)[N], WString* out) {
    return Terminated(field, N, out);
  }
  template <size_t N>
  static void Copy(char16_t (&field)[N], WStringView text) {
    size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.begin(), n, field);
    std::fill(field + n, field + N, u'\0');
  }

  // Each value from the current user, else the machine, else the default.
  ZONEATTRIBUTES ReadZone(uint32_t zone) {
    const ZoneDefault& d = kZoneDefaults[zone];
    std::unique_ptr<RegistryKey> keys[2];
    registry_.OpenKey(Hive::CurrentUser, ZonePath(zone), KEY_READ, &keys[0]);
    registry_.OpenKey(Hive::LocalMachine, ZonePath(zone), KEY_READ | KEY_WOW64_64KEY, &keys[1]);
    auto dword = [&](const char16_t* name, uint32_t fallback) {
      for (auto& k : keys) {
        uint32_t v = 0;
        if (k && RegReadDword(*k, name, &v) == ERROR_SUCCESS) return v;
      }
      return fallback;
    };
    auto text = [&](const char16_t* name, const char16_t* fallback) {
      for (auto& k : keys) {
        WString v;
        if (k && RegReadString(*k, name, &v) == ERROR_SUCCESS) return v;
      }
      return WString(fallback);
    };
    ZONEATTRIBUTES a{};
    a.size = kZoneAttributesSize;
    Copy(a.displayName, text(u"DisplayName", d.displayName));
    Copy(a.description, text(u"Description", d.description));
    Copy(a.iconPath, text(u"Icon", d.icon));
    a.minLevel = dword(u"MinLevel", d.minLevel);
    a.recommendedLevel = dword(u"RecommendedLevel", d.level);
    a.currentLevel = dword(u"CurrentLevel", d.level);
    a.flags = dword(u"Flags", d.flags);
    return a;
  }

  // The machine's template key when it has one, else the built-in table.
  std::vector<std::pair<WString, uint32_t>> TemplatePolicies(const Template& t) {
    std::vector<std::pair<WString, uint32_t>> out;
    std::unique_ptr<RegistryKey> key;
    if (registry_.OpenKey(Hive::LocalMachine, WString(kSettings) + u"\\TemplatePolicies\\" + t.name,
                          KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
      WString name;
      uint32_t type = 0;
      std::vector<uint8_t> data;
      for (uint32_t i = 0; key->EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i)
        if (type == REG_DWORD && data.size() == 4)
          out.emplace_back(name, uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                     uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
      return out;
    }
    for (const auto& [action, value] : t.actions) out.emplace_back(action, value);
    return out;
  }

  // The most specific mapping of one hive: the host's own key, then the
  // wildcards from the longest sub-domain to the shortest, then the
  // wildcard of a one-label domain; within a key the scheme, then "*".
  bool Lookup(Hive hive, const WString& scheme, const std::vector<WString>& labels,
              uint32_t* zone) {
    const WString domains = WString(kSettings) + u"\\ZoneMap\\Domains\\";
    std::vector<WString> candidates;
    size_t d = DomainLabels(labels);
    size_t split = labels.size() - d;
    const WString domain = domains + Join(labels, split, labels.size());
    candidates.push_back(split ? domain + u"\\" + Join(labels, 0, split) : domain);
    for (size_t i = 1; i <= split; ++i)
      candidates.push_back(domain + u"\\*" + (i < split ? u"." + Join(labels, i, split) : u""));
    if (d == 2) candidates.push_back(domains + labels.back() + u"\\*");
    for (const WString& path : candidates) {
      std::unique_ptr<RegistryKey> key;
      if (registry_.OpenKey(hive, path, KEY_READ | View(hive), &key) != ERROR_SUCCESS) continue;
      for (const WString& name : {scheme, WString(u"*")})
        if (RegReadDword(*key, name, zone) == ERROR_SUCCESS && *zone <= URLZONE_UNTRUSTED)
          return true;
    }
    return false;
  }

  // Drops the sub-domain and domain keys a removed mapping leaves empty.
  void RemoveEmptyKeys(WString path) {
    const WString domains = WString(kSettings) + u"\\ZoneMap\\Domains";
    while (path.size() > domains.size() && path.starts_with(domains + u"\\")) {
      std::unique_ptr<RegistryKey> key;
      uint32_t subKeys = 0, values = 0;
      if (registry_.OpenKey(Hive::CurrentUser, path, KEY_READ, &key) != ERROR_SUCCESS ||
          key->QueryInfo(&subKeys, &values) != ERROR_SUCCESS || subKeys || values)
        return;
      key.reset();
      if (registry_.DeleteKey(Hive::CurrentUser, path) != ERROR_SUCCESS) return;
      path.resize(path.rfind(u'\\'));
    }
  }

  Registry& registry_;
};

}  // namespace

std::unique_ptr<Zones> CreateRegistryZones(Registry& registry) {
  return std::make_unique<RegistryZones>(registry);
}

bool SplitZoneUrl(WStringView url, WString* scheme, std::vector<WString>* hostLabels, bool* local) {
  return ParseUrl(url, scheme, hostLabels, local);
}

int32_t ZoneMappingPlace(WStringView pattern, WString* keyPath, WString* valueName) {
  std::vector<WString> labels;
  if (!ParsePattern(pattern, valueName, &labels)) return E_INVALIDARG;
  *keyPath = MappingKeyPath(labels);
  return S_OK;
}

std::vector<ZoneMappingRecord> ListZoneMappings(Registry& registry, Hive hive) {
  std::vector<ZoneMappingRecord> out;
  const uint32_t view = hive == Hive::LocalMachine ? uint32_t{KEY_WOW64_64KEY} : 0u;
  std::unique_ptr<RegistryKey> domains;
  if (registry.OpenKey(hive, WString(kSettings) + u"\\ZoneMap\\Domains", KEY_READ | view,
                       &domains) != ERROR_SUCCESS)
    return out;
  auto values = [&](RegistryKey& key, const WString& host) {
    WString name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; key.EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
      if (type != REG_DWORD || data.size() != 4) continue;
      uint32_t zone = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                      uint32_t(data[3]) << 24;
      out.push_back({name == u"*" ? host : name + u"://" + host, zone});
    }
  };
  // Two levels only: domain keys and their sub-domain keys.
  WString domain;
  for (uint32_t i = 0; domains->EnumKey(i, &domain) == ERROR_SUCCESS; ++i) {
    std::unique_ptr<RegistryKey> dk;
    if (domains->OpenSubKey(domain, KEY_READ | view, &dk) != ERROR_SUCCESS) continue;
    values(*dk, domain);
    WString sub;
    for (uint32_t j = 0; dk->EnumKey(j, &sub) == ERROR_SUCCESS; ++j) {
      std::unique_ptr<RegistryKey> sk;
      if (dk->OpenSubKey(sub, KEY_READ | view, &sk) == ERROR_SUCCESS)
        values(*sk, sub + u"." + domain);
    }
  }
  return out;
}

int32_t WriteDefaultZones(Registry& registry) {
  return registry.Transact([&]() -> int32_t {
    for (Hive hive : {Hive::LocalMachine, Hive::CurrentUser}) {
      const uint32_t access =
          KEY_ALL_ACCESS | (hive == Hive::LocalMachine ? uint32_t{KEY_WOW64_64KEY} : 0u);
      std::unique_ptr<RegistryKey> key;
      for (const char16_t* map : {u"\\ZoneMap\\Domains", u"\\ZoneMap\\EscDomains"})
        if (int32_t e = registry.CreateKey(hive, WString(kSettings) + map, access, &key)) return e;
      for (uint32_t zone = 0; zone < kZoneDefaults.size(); ++zone) {
        const ZoneDefault& d = kZoneDefaults[zone];
        if (int32_t e = registry.CreateKey(hive, ZonePath(zone), access, &key)) return e;
        int32_t e = RegWriteString(*key, u"DisplayName", d.displayName);
        if (!e) e = RegWriteString(*key, u"Description", d.description);
        if (!e) e = RegWriteString(*key, u"Icon", d.icon);
        if (!e) e = RegWriteDword(*key, u"MinLevel", d.minLevel);
        if (!e) e = RegWriteDword(*key, u"RecommendedLevel", d.level);
        if (!e) e = RegWriteDword(*key, u"CurrentLevel", d.level);
        if (!e) e = RegWriteDword(*key, u"Flags", d.flags);
        for (const auto& [action, value] : FindTemplate(d.level)->actions)
          if (!e) e = RegWriteDword(*key, action, value);
        if (e) return e;
      }
    }
    for (const Template& t : kTemplates) {
      std::unique_ptr<RegistryKey> key;
      if (int32_t e = registry.CreateKey(Hive::LocalMachine,
                                         WString(kSettings) + u"\\TemplatePolicies\\" + t.name,
                                         KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key))
        return e;
      for (const auto& [action, value] : t.actions)
        if (int32_t e = RegWriteDword(*key, action, value)) return e;
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace Kestrane::Platform
