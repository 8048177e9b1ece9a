#include "engine/check_fix_registry.h"

#include <cstring>

#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using namespace Platform;

constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr char16_t kPolicyValue[] = u"Disableregistrytools";
constexpr uint32_t kPolicyAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
// A rule's key is opened for writing even to check it, as the repair will.
constexpr uint32_t kRuleAccess = KEY_READ | KEY_WRITE;

constexpr uint32_t kMaxTextChars = 512;
constexpr uint32_t kMaxBinaryBytes = 4096;
constexpr uint32_t kMaxServerPathChars = 260;

// A value that is there but not of the kind or size the rule reads.
constexpr int32_t kWrongKind = 1629;

Registry& Reg() { return Platform::Platform::Current().registry(); }

bool MissingError(int32_t rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

int32_t ReadDword(RegistryKey& key, WStringView name, uint32_t* value) {
  uint8_t data[4] = {};
  uint32_t type = 0, size = sizeof data;
  int32_t rc = key.QueryValue(name, &type, data, &size);
  if (rc == ERROR_MORE_DATA) return kWrongKind;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || size != sizeof data) return kWrongKind;
  *value = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
           uint32_t(data[3]) << 24;
  return ERROR_SUCCESS;
}

int32_t ReadText(RegistryKey& key, WStringView name, uint32_t maxChars, WString* text,
                 uint32_t* kind = nullptr) {
  std::vector<uint8_t> data((maxChars + 1) * 2);
  uint32_t type = 0, size = static_cast<uint32_t>(data.size());
  int32_t rc = key.QueryValue(name, &type, data.data(), &size);
  if (rc == ERROR_MORE_DATA) return kWrongKind;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return kWrongKind;
  *text = RegDataToString(data.data(), size);
  if (kind) *kind = type;
  return ERROR_SUCCESS;
}

int32_t ReadBinary(RegistryKey& key, WStringView name, std::vector<uint8_t>* bytes) {
  bytes->assign(kMaxBinaryBytes, 0);
  uint32_t type = 0, size = kMaxBinaryBytes;
  int32_t rc = key.QueryValue(name, &type, bytes->data(), &size);
  if (rc == ERROR_MORE_DATA) return kWrongKind;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_BINARY) return kWrongKind;
  bytes->resize(size);
  return ERROR_SUCCESS;
}

// The rule's key; in repair mode created (with its parents) when missing.
int32_t OpenRuleKey(const ConfigEntry& rule, bool repair, uint32_t view,
                    std::unique_ptr<RegistryKey>* key) {
  Hive hive;
  WString subkey;
  if (!SplitRuleKey(rule.text, &hive, &subkey)) return ERROR_INVALID_PARAMETER;
  int32_t rc = Reg().OpenKey(hive, subkey, kRuleAccess | view, key);
  if (rc == ERROR_SUCCESS || !repair) return rc;
  return Reg().CreateKey(hive, subkey, kRuleAccess | view, key);
}

uint32_t RuleMask(const ConfigEntry& rule) {
  const std::string& mask = GetAttribute(rule, "mask");
  return mask.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(AtoiLike(mask));
}

int32_t Code(bool good) { return good ? kCheckOk : kCheckFailed; }

// A class id is one key name: nothing that could reach another key.
bool UsableClassId(const std::string& text) {
  return !text.empty() && text.find('\\') == std::string::npos;
}

WString ServerKeyPath(const std::string& clsid) {
  return u"CLSID\\" + Utf8ToWide(clsid) + u"\\InprocServer32";
}

WString SettingsKeyPath(const std::string& clsid) {
  return u"Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\" + Utf8ToWide(clsid);
}

}  // namespace

std::vector<uint8_t> DecodeBinaryText(std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool SplitRuleKey(std::string_view text, Hive* hive, WString* subkey) {
  size_t slash = text.find('\\');
  if (slash == std::string_view::npos) return false;
  std::string root = AsciiUpper(text.substr(0, slash));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE")
    *hive = Hive::LocalMachine;
  else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT")
    *hive = Hive::ClassesRoot;
  else
    *hive = Hive::CurrentUser;
  *subkey = Utf8ToWide(text.substr(slash + 1));
  return true;
}

bool IsPolicyLocked(WStringView key, WStringView value) {
  std::unique_ptr<RegistryKey> opened;
  if (Reg().OpenKey(Hive::CurrentUser, key, kPolicyAccess, &opened) != ERROR_SUCCESS) return false;
  uint32_t locked = 0;
  return ReadDword(*opened, value, &locked) == ERROR_SUCCESS && locked != 0;
}

int32_t LiftPolicyLock(WStringView key, WStringView value) {
  std::unique_ptr<RegistryKey> opened;
  if (Reg().OpenKey(Hive::CurrentUser, key, kPolicyAccess, &opened) != ERROR_SUCCESS)
    return kCheckOk;
  uint32_t locked = 0;
  if (ReadDword(*opened, value, &locked) != ERROR_SUCCESS || locked == 0) return kCheckOk;
  return Code(opened->DeleteValue(value) == ERROR_SUCCESS);
}

int32_t CheckFixRegistry::BeginCheck() {
  return IsPolicyLocked(kPolicyKey, kPolicyValue) ? kCheckFailed : kCheckOk;
}

int32_t CheckFixRegistry::BeginFix() { return LiftPolicyLock(kPolicyKey, kPolicyValue); }

int32_t CheckFixRegistry::CheckEntry(ConfigEntry& rule) {
  Wow64Scope scope(rule);
  std::unique_ptr<RegistryKey> key;
  if (OpenRuleKey(rule, false, scope.ViewFlag(), &key) != ERROR_SUCCESS) return kCheckFailed;
  const std::string& type = GetAttribute(rule, "type");
  WString name = Utf8ToWide(GetAttribute(rule, "name"));
  const std::string& value = GetAttribute(rule, "value");
  if (type == "reg_dword") {
    uint32_t stored = 0, mask = RuleMask(rule);
    uint32_t required = static_cast<uint32_t>(AtoiLike(value));
    return Code(ReadDword(*key, name, &stored) == ERROR_SUCCESS &&
                (stored & mask) == (required & mask));
  }
  if (type == "reg_sz") {
    WString stored;
    return Code(ReadText(*key, name, kMaxTextChars, &stored) == ERROR_SUCCESS &&
                stored == Utf8ToWide(value));
  }
  if (type == "reg_binary") {
    std::vector<uint8_t> stored;
    // The whole value must match: a stored prefix of the required bytes is
    // not the value the rule asks for.
    return Code(ReadBinary(*key, name, &stored) == ERROR_SUCCESS &&
                stored == DecodeBinaryText(value));
  }
  uint32_t kind = 0, size = 0;
  return Code(key->QueryValue(name, &kind, nullptr, &size) == ERROR_SUCCESS &&
              size <= kMaxBinaryBytes);
}

int32_t CheckFixRegistry::FixEntry(ConfigEntry& rule) {
  Wow64Scope scope(rule);
  std::unique_ptr<RegistryKey> key;
  if (OpenRuleKey(rule, true, scope.ViewFlag(), &key) != ERROR_SUCCESS) return kCheckFailed;
  const std::string& type = GetAttribute(rule, "type");
  WString name = Utf8ToWide(GetAttribute(rule, "name"));
  const std::string& value = GetAttribute(rule, "value");
  if (type == "reg_dword") {
    uint32_t stored = 0, mask = RuleMask(rule);
    uint32_t required = static_cast<uint32_t>(AtoiLike(value));
    int32_t rc = ReadDword(*key, name, &stored);
    if (rc == ERROR_SUCCESS) {
      if ((stored & mask) == (required & mask)) return kCheckOk;
      return Code(RegWriteDword(*key, name, (required & mask) | (stored & ~mask)) == ERROR_SUCCESS);
    }
    // A missing value gets the required value whole; a value of another
    // kind belongs to someone else and is left alone.
    if (!MissingError(rc)) return kCheckFailed;
    return Code(RegWriteDword(*key, name, required) == ERROR_SUCCESS);
  }
  if (type == "reg_sz") {
    WString stored, required = Utf8ToWide(value);
    int32_t rc = ReadText(*key, name, kMaxTextChars, &stored);
    if (rc == ERROR_SUCCESS && stored == required) return kCheckOk;
    if (rc != ERROR_SUCCESS && !MissingError(rc)) return kCheckFailed;
    return Code(RegWriteString(*key, name, required, REG_SZ) == ERROR_SUCCESS);
  }
  if (type == "reg_binary") {
    std::vector<uint8_t> stored, required = DecodeBinaryText(value);
    int32_t rc = ReadBinary(*key, name, &stored);
    if (rc == ERROR_SUCCESS && stored == required) return kCheckOk;
    if (rc != ERROR_SUCCESS && !MissingError(rc)) return kCheckFailed;
    return Code(key->SetValue(name, REG_BINARY, required.data(),
                              static_cast<uint32_t>(required.size())) == ERROR_SUCCESS);
  }
  // An existence rule says nothing about what to write.
  return kCheckFailed;
}

int32_t CheckFixCOM::CheckEntry(ConfigEntry& entry) {
  if (!UsableClassId(entry.text)) return kCheckFailed;
  Wow64Scope scope(entry);
  WString server;
  {
    std::unique_ptr<RegistryKey> key;
    if (Reg().OpenKey(Hive::ClassesRoot, ServerKeyPath(entry.text), KEY_READ | scope.ViewFlag(),
                      &key) != ERROR_SUCCESS)
      return kCheckFailed;
    uint32_t kind = 0;
    if (ReadText(*key, u"", kMaxServerPathChars, &server, &kind) != ERROR_SUCCESS)
      return kCheckFailed;
    if (kind == REG_EXPAND_SZ) server = ExpandPath(server);
  }
  int32_t c = VerifyFile(entry, server);
  if (c != kCheckOk) return c;
  std::unique_ptr<RegistryKey> settings;
  if (Reg().OpenKey(Hive::CurrentUser, SettingsKeyPath(entry.text), KEY_READ | scope.ViewFlag(),
                    &settings) != ERROR_SUCCESS)
    return kCheckOk;
  uint32_t flags = 0;
  if (ReadDword(*settings, u"Flags", &flags) == ERROR_SUCCESS && flags == 1) return kCheckAddonOff;
  return kCheckOk;
}

int32_t CheckFixCOM::FixEntry(ConfigEntry& entry) {
  Wow64Scope scope(entry);
  int32_t c = CheckEntry(entry);
  if (c == kCheckFailed) return kCheckCannot;  // a missing server is the installer's work
  if (c != kCheckAddonOff) return c;
  WString path = SettingsKeyPath(entry.text);
  int32_t rc = Reg().DeleteKey(Hive::CurrentUser, path, scope.ViewFlag());
  if (rc == ERROR_SUCCESS || MissingError(rc)) return kCheckOk;
  // A settings key with subkeys cannot be deleted; clearing its Flags value
  // switches the add-on on all the same.
  std::unique_ptr<RegistryKey> settings;
  if (Reg().OpenKey(Hive::CurrentUser, path, KEY_SET_VALUE | scope.ViewFlag(), &settings) !=
      ERROR_SUCCESS)
    return kCheckFailed;
  rc = settings->DeleteValue(u"Flags");
  return Code(rc == ERROR_SUCCESS || MissingError(rc));
}

}  // namespace Kestrane::Assistant
