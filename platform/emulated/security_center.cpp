// The emulated PC's Security Center, firewall manager and Automatic Updates,
// answered from the machine's state document (see backends.h).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/bounded_json.h"
#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/linux/unique_fd.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

using nlohmann::json;

// Emulates the Windows Security Center WMI classes, the firewall manager and Automatic Updates for
// an emulated machine, backed by a JSON state document in a host file. StateToJson and
// StateFromJson convert a SecurityCenterState to and from that document, and
// ReadSecurityCenterState treats a missing file as the default state. The object chains
// (EmulatedSecurityCenter to Locator, Services, Enumerator and Instance; Manager to Policy and
// Profile; Updates to UpdateSettings) carry only the file path and re-read the file on each query,
// so writes show up on the next call. Each COM-style method first checks ComInitialized, and the
// OsVersion decides which classes, namespace and instance properties exist.
// ChangeSecurityCenterState serializes writers with an exclusive flock on a sibling ".lock" file.
constexpr char kKind[] = "tavrel-security-center";
constexpr int kFormat = 1;
// 4 << 20 is 4,194,304 bytes; ReadFile stops once the text grows past this.
constexpr size_t kMaxDocument = 4 << 20;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);  // E_FAIL

using Fd = UniqueFd;

// ERROR_FILE_NOT_FOUND when missing, ERROR_INVALID_DATA when too large.
int32_t ReadFile(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Any open failure other than a missing file, such as a permission error or a directory in the
  // path, is reported as ERROR_ACCESS_DENIED.
  if (fd.get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  char buf[8192];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_CANTREAD;
    }
    if (n == 0) return ERROR_SUCCESS;
    out->append(buf, static_cast<size_t>(n));
    // Checked after each append, so at most kMaxDocument plus one 8192-byte chunk is held before
    // the read is abandoned.
    if (out->size() > kMaxDocument) return ERROR_INVALID_DATA;
  }
}

const char* KindName(SecurityProduct::Kind kind) {
  return kind == SecurityProduct::Kind::Firewall ? "firewall" : "antivirus";
}

// Text values keep only their text, empty and null keep only the type, and every other type keeps
// its raw bits whatever the type.
json ValueToJson(const WmiValue& v) {
  json j{{"vt", v.vt}};
  if (v.vt == WmiValue::VT_BSTR)
    j["text"] = WideToUtf8(v.text);
  else if (v.vt != WmiValue::VT_EMPTY && v.vt != WmiValue::VT_NULL)
    j["bits"] = v.bits;
  return j;
}

// On success *v has its type set; for a non-text type the "bits" member is optional, and without
// it v->bits keeps whatever it held.
bool ValueFromJson(const json& j, WmiValue* v) {
  if (!j.is_object() || !j.contains("vt") || !j["vt"].is_number_unsigned() ||
      j["vt"].get<uint64_t>() > 0xFFFF)
    return false;
  // The check above limits vt to 0xFFFF, so this narrowing loses nothing.
  v->vt = j["vt"].get<uint16_t>();
  if (v->vt == WmiValue::VT_BSTR) {
    if (!j.contains("text") || !j["text"].is_string()) return false;
    v->text = Utf8ToWide(j["text"].get<std::string>());
  } else if (v->vt != WmiValue::VT_EMPTY && v->vt != WmiValue::VT_NULL && j.contains("bits")) {
    if (!j["bits"].is_number_unsigned()) return false;
    v->bits = j["bits"].get<uint64_t>();
  }
  return true;
}

// Writes the fields StateFromJson reads, in the same shape: each stored property becomes an object
// holding its own name beside the "vt" and "text" or "bits" members.
json StateToJson(const SecurityCenterState& s) {
  json products = json::array();
  for (const auto& p : s.products) {
    json props = json::array();
    for (const auto& [name, value] : p.properties) {
      json one = ValueToJson(value);
      one["name"] = WideToUtf8(name);
      props.push_back(std::move(one));
    }
    products.push_back({{"kind", KindName(p.kind)},
                        {"name", WideToUtf8(p.name)},
                        {"company", WideToUtf8(p.company)},
                        {"version", WideToUtf8(p.version)},
                        {"state", p.state},
                        {"properties", std::move(props)}});
  }
  return json{{"kind", kKind},
              {"format", kFormat},
              {"firewall_enabled", s.firewallEnabled},
              {"automatic_updates_level", s.autoUpdateLevel},
              {"products", std::move(products)}};
}

// A member's text; "" when it is missing or not text (value() would throw).
std::string TextOf(const json& j, const char* name) {
  // find avoids the exception that value() or a typed get would raise on a missing or mistyped
  // member.
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing member is accepted and leaves *out as it was, so callers keep their default; only a
// present non-string member fails.
bool StringMember(const json& j, const char* name, WString* out) {
  if (!j.contains(name)) return true;
  if (!j[name].is_string()) return false;
  *out = Utf8ToWide(j[name].get<std::string>());
  return true;
}

// On failure *why holds a message naming the problem; the two header checks leave *s untouched,
// but later failures leave it reset and partly filled.
bool StateFromJson(const json& doc, SecurityCenterState* s, std::string* why) {
  auto fail = [&](const std::string& what) {
    *why = what;
    return false;
  };
  if (!doc.is_object() || TextOf(doc, "kind") != kKind)
    return fail("not a Security Center document");
  if (!doc.contains("format") || !doc["format"].is_number_integer() ||
      doc["format"].get<int64_t>() != kFormat)
    return fail("format not known to this build");
  *s = SecurityCenterState();
  // Optional top-level members that are absent keep the values of a default-constructed
  // SecurityCenterState.
  if (doc.contains("firewall_enabled")) {
    if (!doc["firewall_enabled"].is_boolean()) return fail("firewall_enabled is not a boolean");
    s->firewallEnabled = doc["firewall_enabled"].get<bool>();
  }
  if (doc.contains("automatic_updates_level")) {
    const json& l = doc["automatic_updates_level"];
    if (!l.is_number_integer() || l.get<int64_t>() < 0 || l.get<int64_t>() > 4)
      return fail("automatic_updates_level is not a level from 0 to 4");
    s->autoUpdateLevel = l.get<int32_t>();
  }
  if (!doc.contains("products")) return true;
  if (!doc["products"].is_array()) return fail("products is not a list");
  for (const json& pj : doc["products"]) {
    // products holds the entries accepted so far, so the label is the entry's 1-based position,
    // e.g. "product 3" for the third entry.
    const std::string at = "product " + std::to_string(s->products.size() + 1);
    if (!pj.is_object()) return fail(at + " is not an object");
    SecurityProduct p;
    const std::string kind = TextOf(pj, "kind");
    if (kind == "antivirus")
      p.kind = SecurityProduct::Kind::AntiVirus;
    else if (kind == "firewall")
      p.kind = SecurityProduct::Kind::Firewall;
    else
      return fail(at + ": kind is neither antivirus nor firewall");
    // Unlike company and version, a name must be present and non-empty.
    if (!StringMember(pj, "name", &p.name) || p.name.empty()) return fail(at + ": no name");
    if (!StringMember(pj, "company", &p.company) || !StringMember(pj, "version", &p.version))
      return fail(at + ": company or version is not text");
    // The upper bound keeps get<uint32_t> from truncating, e.g. 4294967296 is rejected rather than
    // read as 0.
    if (!pj.contains("state") || !pj["state"].is_number_unsigned() ||
        pj["state"].get<uint64_t>() > 0xFFFFFFFFu)
      return fail(at + ": state is not a 32-bit number");
    p.state = pj["state"].get<uint32_t>();
    if (pj.contains("properties")) {
      if (!pj["properties"].is_array()) return fail(at + ": properties is not a list");
      // Stored properties keep their order and duplicates here; InstanceOf later lets a later one
      // replace an earlier one of the same name.
      for (const json& vj : pj["properties"]) {
        WmiValue v;
        WString name;
        if (!vj.is_object() || !StringMember(vj, "name", &name) || name.empty() ||
            !ValueFromJson(vj, &v))
          return fail(at + ": a property without a name or a typed value");
        p.properties.emplace_back(std::move(name), std::move(v));
      }
    }
    s->products.push_back(std::move(p));
  }
  return true;
}

// Security Center came with Windows XP service pack 2; Vista brought its
// second generation; server editions have none.
int Generation(const OsVersion& v) {
  // Only the combination platformId 2 and productType 1 gets a generation; for example 5.1 with
  // service pack 1 gives 0, with service pack 2 gives 1, and any major version of 6 or more gives
  // 2.
  if (v.platformId != 2 || v.productType != 1) return 0;
  if (v.major >= 6) return 2;
  if (v.major == 5 && v.minor == 1 && v.servicePackMajor >= 2) return 1;
  if (v.major == 5 && v.minor == 2) return 1;  // XP x64 shipped with it
  return 0;
}

// The firewall manager came with XP service pack 2 and Server 2003 service pack 1.
bool HasFirewallManager(const OsVersion& v) {
  // Does not look at productType, so the manager can exist where Generation gives 0, e.g. 5.2 with
  // service pack 1 and a productType other than 1.
  if (v.major >= 6) return true;
  if (v.major == 5 && v.minor == 1) return v.servicePackMajor >= 2;
  if (v.major == 5 && v.minor == 2) return v.servicePackMajor >= 1;
  return false;
}

// WMI and Automatic Updates exist from Windows 2000 on.
bool HasWmi(const OsVersion& v) { return v.major >= 5; }

WmiValue Bstr(WStringView text) {
  WmiValue v;
  v.vt = WmiValue::VT_BSTR;
  v.text = WString(text);
  return v;
}

// A true VT_BOOL is all sixteen bits set, as VARIANT_TRUE is -1.
WmiValue Bool(bool on) {
  WmiValue v;
  v.vt = WmiValue::VT_BOOL;
  v.bits = on ? 0xFFFF : 0;
  return v;
}

// WMI hands uint32 properties over as VT_I4.
WmiValue I4(uint32_t value) {
  WmiValue v;
  v.vt = WmiValue::VT_I4;
  v.bits = value;
  return v;
}

// A stable instance GUID from the product's class and name.
WString InstanceGuid(const SecurityProduct& p) {
  // A 64-bit FNV-1a hash over "<class>/<case-folded name>", so names differing only in letter case
  // share a GUID and the result does not change between runs.
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : SecurityProductClass(p.kind) + u"/" + FoldCase(p.name)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[48];
  // Each group takes a different slice of the hash: the top 32 bits, two 16-bit halves, the top 16
  // bits with bit 15 flipped, and the low 48 bits of h*31; the 38 characters fit in buf.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(h >> 32),
                static_cast<unsigned>((h >> 16) & 0xFFFF), static_cast<unsigned>(h & 0xFFFF),
                static_cast<unsigned>((h >> 48) ^ 0x8000),
                static_cast<unsigned long long>((h * 31) & 0xFFFFFFFFFFFFull));
  return Utf8ToWide(buf);
}

using Properties = std::vector<std::pair<WString, WmiValue>>;

// Replaces the first property whose name matches without regard to case, keeping its position, or
// appends when none matches.
void Put(Properties* props, WStringView name, WmiValue value) {
  for (auto& [n, v] : *props)
    if (EqualsNoCase(n, name)) {
      v = std::move(value);
      return;
    }
  props->emplace_back(WString(name), std::move(value));
}

// The instance's properties as the machine's generation shows them.
Properties InstanceOf(const SecurityProduct& p, int generation) {
  // __CLASS, displayName and instanceGuid come first in every instance, whatever the generation.
  Properties props;
  Put(&props, u"__CLASS", Bstr(SecurityProductClass(p.kind)));
  Put(&props, u"displayName", Bstr(p.name));
  Put(&props, u"instanceGuid", Bstr(InstanceGuid(p)));
  // Derived from the state number, e.g. 0x1010 gives on true and upToDate false, while 0x1000
  // gives both true.
  const bool on = (p.state & 0x1000) != 0;
  const bool upToDate = (p.state & 0xFF) == 0;
  // The second generation shows only the packed productState, as I4; the first shows company,
  // version and per-kind booleans instead.
  if (generation == 2) {
    Put(&props, u"productState", I4(p.state));
  } else {
    Put(&props, u"companyName", Bstr(p.company));
    Put(&props, u"versionNumber", Bstr(p.version));
    if (p.kind == SecurityProduct::Kind::Firewall) {
      Put(&props, u"enabled", Bool(on));
    } else {
      Put(&props, u"onAccessScanningEnabled", Bool(on));
      Put(&props, u"productUptoDate", Bool(upToDate));
    }
  }
  // Stored properties are applied last, so a stored "displayName" or "productState" replaces the
  // derived value of that name.
  for (const auto& [name, value] : p.properties) Put(&props, name, value);
  return props;
}

class Instance final : public WbemClassObject {
 public:
  explicit Instance(Properties props) : props_(std::move(props)) {}
  // Lookup ignores letter case; the value is copied out and the instance stays unchanged, so
  // repeated Gets return the same value.
  int32_t Get(WStringView name, WmiValue* value) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!value) return WBEM_E_INVALID_PARAMETER;
    for (const auto& [n, v] : props_)
      if (EqualsNoCase(n, name)) {
        *value = v;
        return WBEM_S_NO_ERROR;
      }
    return WBEM_E_NOT_FOUND;
  }

 private:
  Properties props_;
};

class Enumerator final : public WbemEnumerator {
 public:
  explicit Enumerator(std::vector<Properties> instances) : instances_(std::move(instances)) {}
  // The first argument is ignored; each call hands out at most one instance.
  int32_t Next(uint32_t, std::unique_ptr<WbemClassObject>* object) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!object) return WBEM_E_INVALID_PARAMETER;
    // *object is null whenever the call does not return WBEM_S_NO_ERROR.
    object->reset();
    // Instances are moved out as they are handed over, so each is returned once; after the last,
    // every call returns WBEM_S_FALSE.
    if (next_ >= instances_.size()) return WBEM_S_FALSE;
    *object = std::make_unique<Instance>(std::move(instances_[next_++]));
    return WBEM_S_NO_ERROR;
  }

 private:
  std::vector<Properties> instances_;
  size_t next_ = 0;
};

// "SELECT * FROM name" with any letter case and blanks between the words.
bool ParseSelectAll(WStringView query, WString* className) {
  // Splits on space, tab, CR and LF, so "select  *\tfrom FirewallProduct" gives the four words it
  // needs.
  std::vector<WString> words;
  WString word;
  for (char16_t c : query) {
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // Exactly four words, so a WHERE clause or "SELECT *FROM x" (three words) is rejected.
  if (words.size() != 4 || !EqualsNoCase(words[0], u"SELECT") || words[1] != u"*" ||
      !EqualsNoCase(words[2], u"FROM"))
    return false;
  // The class name may hold only ASCII letters, digits and underscores.
  for (char16_t c : words[3])
    if (!(c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
          (c >= u'A' && c <= u'Z')))
      return false;
  *className = words[3];
  return true;
}

class Services final : public WbemServices {
 public:
  Services(std::string stateFile, int generation)
      : stateFile_(std::move(stateFile)), generation_(generation) {}

  // On any failure *out is null; the state file is read anew on each successful parse of a known
  // class.
  int32_t ExecQuery(WStringView language, WStringView query,
                    std::unique_ptr<WbemEnumerator>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!out) return WBEM_E_INVALID_PARAMETER;
    out->reset();
    if (!EqualsNoCase(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    WString className;
    if (!ParseSelectAll(query, &className)) return WBEM_E_INVALID_QUERY;
    // Stays empty for AntiSpywareProduct, which the second generation accepts but which always
    // yields an empty enumerator.
    std::optional<SecurityProduct::Kind> kind;
    if (EqualsNoCase(className, u"AntiVirusProduct"))
      kind = SecurityProduct::Kind::AntiVirus;
    else if (EqualsNoCase(className, u"FirewallProduct"))
      kind = SecurityProduct::Kind::Firewall;
    else if (!(generation_ == 2 && EqualsNoCase(className, u"AntiSpywareProduct")))
      return WBEM_E_INVALID_CLASS;
    SecurityCenterState state;
    // A read or parse failure of the state file ends the query with WBEM_E_FAILED and no
    // enumerator.
    if (ReadSecurityCenterState(stateFile_, &state)) return WBEM_E_FAILED;
    std::vector<Properties> instances;
    if (kind)
      for (const auto& p : state.products)
        if (p.kind == *kind) instances.push_back(InstanceOf(p, generation_));
    *out = std::make_unique<Enumerator>(std::move(instances));
    return WBEM_S_NO_ERROR;
  }

 private:
  const std::string stateFile_;
  const int generation_;
};

class Locator final : public WbemLocator {
 public:
  Locator(std::string stateFile, OsVersion version)
      : stateFile_(std::move(stateFile)), version_(std::move(version)) {}

  // The namespace matches without regard to letter case; its name also sets the generation the
  // Services object uses.
  int32_t ConnectServer(WStringView nameSpace, std::unique_ptr<WbemServices>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!out) return WBEM_E_INVALID_PARAMETER;
    out->reset();
    // Either slash separates the parts, and a leading "\\.\" names this computer.
    WString ns(nameSpace);
    // Turns "//./root/SecurityCenter2" into "\\.\root\SecurityCenter2", which the next step
    // reduces to "root\SecurityCenter2".
    for (auto& c : ns)
      if (c == u'/') c = u'\\';
    if (StartsWithNoCase(ns, u"\\\\.\\")) ns.erase(0, 4);
    // The list is empty where Generation is 0, so a machine with WMI but no Security Center, such
    // as version 5.0, gets WBEM_E_INVALID_NAMESPACE for every namespace.
    for (const WString& have : SecurityCenterNamespaces(version_))
      if (EqualsNoCase(ns, have)) {
        *out = std::make_unique<Services>(stateFile_,
                                          EqualsNoCase(have, u"root\\SecurityCenter2") ? 2 : 1);
        return WBEM_S_NO_ERROR;
      }
    return WBEM_E_INVALID_NAMESPACE;
  }

 private:
  const std::string stateFile_;
  const OsVersion version_;
};

class Profile final : public FirewallProfile {
 public:
  explicit Profile(std::string stateFile) : stateFile_(std::move(stateFile)) {}
  // Reads the state file on each call, so a change written between calls is seen by the next one.
  int32_t FirewallEnabled(int16_t* enabled) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!enabled) return static_cast<int32_t>(0x80004003);  // E_POINTER
    SecurityCenterState state;
    // Any nonzero code from ReadSecurityCenterState becomes E_FAIL, and *enabled is left as it
    // was.
    if (ReadSecurityCenterState(stateFile_, &state)) return kFail;
    *enabled = state.firewallEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 private:
  const std::string stateFile_;
};

class Policy final : public FirewallPolicy {
 public:
  explicit Policy(std::string stateFile) : stateFile_(std::move(stateFile)) {}
  // Creates a Profile sharing the same state file path; no file access happens here.
  int32_t CurrentProfile(std::unique_ptr<FirewallProfile>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    *out = std::make_unique<Profile>(stateFile_);
    return S_OK;
  }

 private:
  const std::string stateFile_;
};

class Manager final : public FirewallManager {
 public:
  explicit Manager(std::string stateFile) : stateFile_(std::move(stateFile)) {}
  // Only passes the state file path down to a new Policy; no file access happens here.
  int32_t LocalPolicy(std::unique_ptr<FirewallPolicy>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    *out = std::make_unique<Policy>(stateFile_);
    return S_OK;
  }

 private:
  const std::string stateFile_;
};

class UpdateSettings final : public AutomaticUpdatesSettings {
 public:
  explicit UpdateSettings(std::string stateFile) : stateFile_(std::move(stateFile)) {}
  // Returns the stored level, which StateFromJson keeps between 0 and 4, or 0 for a state from a
  // missing file.
  int32_t NotificationLevel(int32_t* level) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!level) return static_cast<int32_t>(0x80004003);
    SecurityCenterState state;
    if (ReadSecurityCenterState(stateFile_, &state)) return kFail;
    *level = state.autoUpdateLevel;
    return S_OK;
  }

 private:
  const std::string stateFile_;
};

class Updates final : public AutomaticUpdates {
 public:
  explicit Updates(std::string stateFile) : stateFile_(std::move(stateFile)) {}
  int32_t Settings(std::unique_ptr<AutomaticUpdatesSettings>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    *out = std::make_unique<UpdateSettings>(stateFile_);
    return S_OK;
  }

 private:
  const std::string stateFile_;
};

// Process-wide, as the platform's COM security is.
std::atomic<bool> g_securityInitialized{false};

class EmulatedSecurityCenter final : public SecurityCenter {
 public:
  EmulatedSecurityCenter(std::string stateFile, OsVersion version)
      : stateFile_(std::move(stateFile)), version_(std::move(version)) {}

  // exchange makes only the first call in the process succeed, whichever EmulatedSecurityCenter
  // makes it; every later call gets RPC_E_TOO_LATE.
  int32_t InitializeSecurity() override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    return g_securityInitialized.exchange(true) ? RPC_E_TOO_LATE : S_OK;
  }
  // Available from major version 5 on, even where no Security Center namespace exists.
  int32_t CreateLocator(std::unique_ptr<WbemLocator>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!HasWmi(version_)) return REGDB_E_CLASSNOTREG;
    *out = std::make_unique<Locator>(stateFile_, version_);
    return S_OK;
  }
  int32_t CreateFirewallManager(std::unique_ptr<FirewallManager>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    // Follows HasFirewallManager, so a machine may have the firewall manager without any Security
    // Center namespace.
    if (!HasFirewallManager(version_)) return REGDB_E_CLASSNOTREG;
    *out = std::make_unique<Manager>(stateFile_);
    return S_OK;
  }
  int32_t CreateAutomaticUpdates(std::unique_ptr<AutomaticUpdates>* out) override {
    if (!ComInitialized()) return CO_E_NOTINITIALIZED;
    if (!HasWmi(version_)) return REGDB_E_CLASSNOTREG;
    *out = std::make_unique<Updates>(stateFile_);
    return S_OK;
  }

 private:
  const std::string stateFile_;
  const OsVersion version_;
};

}  // namespace

WString SecurityProductClass(SecurityProduct::Kind kind) {
  return kind == SecurityProduct::Kind::Firewall ? u"FirewallProduct" : u"AntiVirusProduct";
}

// Gives at most one namespace: the first generation's or the second's, never both.
std::vector<WString> SecurityCenterNamespaces(const OsVersion& version) {
  switch (Generation(version)) {
    case 1:
      return {u"root\\SecurityCenter"};
    case 2:
      return {u"root\\SecurityCenter2"};
    default:
      return {};
  }
}

// Two-space indentation and a trailing newline.
std::string SecurityCenterDocument(const SecurityCenterState& state) {
  // Texts come from wide strings, so they are valid UTF-8; replacing keeps a
  // fault there from ever throwing.
  return StateToJson(state).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool ParseSecurityCenterDocument(std::string_view text, SecurityCenterState* out,
                                 std::string* why) {
  // A discarded value marks text that ParseBoundedJson would not accept as JSON.
  json doc = ParseBoundedJson(text);
  if (doc.is_discarded()) {
    *why = "not a JSON document";
    return false;
  }
  return StateFromJson(doc, out, why);
}

// error may be null; when set it reads "<path>: <reason>".
int32_t ReadSecurityCenterState(const std::string& path, SecurityCenterState* out,
                                std::string* error) {
  std::string text;
  int32_t e = ReadFile(path, &text);
  // A missing file is the default state, not an error, so a machine with no document behaves as
  // one with defaults.
  if (e == ERROR_FILE_NOT_FOUND) {
    *out = SecurityCenterState();
    return ERROR_SUCCESS;
  }
  std::string why;
  if (e == ERROR_INVALID_DATA) {
    why = "larger than a Security Center document can be";
  } else if (e) {
    why = "cannot be read";
  } else if (ParseSecurityCenterDocument(text, out, &why)) {
    return ERROR_SUCCESS;
  }
  if (error) *error = path + ": " + why;
  // Read failures keep their own code; a file that is too large or fails to parse returns
  // ERROR_INVALID_DATA.
  return e && e != ERROR_INVALID_DATA ? e : ERROR_INVALID_DATA;
}

// change edits the state in place; a nonzero result from it is returned and nothing is written.
int32_t ChangeSecurityCenterState(const std::string& path,
                                  const std::function<int32_t(SecurityCenterState*)>& change) {
  // The lock lives in a separate file beside the document, so writing the document does not
  // disturb the lock, and the lock file is left behind afterwards.
  const std::string lockPath = path + ".lock";
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  // The lock is released when lock closes on return, after the write, so read, change and write
  // run as one step among callers of this function; ReadSecurityCenterState takes no lock.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return ERROR_ACCESS_DENIED;
  SecurityCenterState state;
  // A document that cannot be read or parsed is not overwritten; its error code is returned
  // instead.
  if (int32_t e = ReadSecurityCenterState(path, &state)) return e;
  if (int32_t e = change(&state)) return e;
  return WriteHostFileAtomically(path, SecurityCenterDocument(state));
}

// Writes without taking the ".lock" file, replacing whatever document was there.
int32_t WriteDefaultSecurityCenter(const std::string& path) {
  return WriteHostFileAtomically(path, SecurityCenterDocument(SecurityCenterState()));
}

// No file access happens here; the state file is first read when a query or setting is asked for.
std::unique_ptr<SecurityCenter> CreateEmulatedSecurityCenter(const std::string& stateFile,
                                                             const OsVersion& version) {
  return std::make_unique<EmulatedSecurityCenter>(stateFile, version);
}

}  // namespace Kestrane::Platform
