/*
 * Answers the query entry that a script reaches through the host. QueryHandler clears the result,
 * runs the command and hands back the answer, returning 1 for handled and 0 for not handled.
 * Commands and their sub-arguments are keywords that QueryKeywordOf turns into codes from one
 * fixed table, or integers taken as codes directly. Run branches on the code to message boxes,
 * settings, key checks, configuration loading, item checks and repairs, system and security
 * queries, and security extensions. List answers are built as Object and Array script objects
 * through the host.
 */
#include "bridge/query_table.h"

#include <memory>
#include <mutex>

#include "app/settings.h"
#include "app/strings.h"
#include "config/item_config.h"
#include "engine/check_fix.h"
#include "engine/engine_lock.h"
#include "engine/item_install.h"
#include "inspect/os_info.h"
#include "inspect/security_components.h"
#include "inspect/security_products.h"
#include "key/key_watcher.h"
#include "net/connectivity.h"
#include "platform/text.h"

namespace Kestrane::UI {

namespace {

using Assistant::MessageKind;

// Handled does not mean answered: type errors and unreadable product lists return handled with an
// empty answer. Not handled means the command or its target was not recognised or found, or an
// answer object could not be made.
constexpr int32_t kHandled = 1;
constexpr int32_t kNotHandled = 0;

// The query entry serves other callers than the shipped pages, so its type
// errors say that a script, not the page, made the mistake.
void ScriptTypeError(const char16_t* text) {
  Assistant::ShowMessage(MessageKind::Error, WString(text), Assistant::IDS_TITLE,
                         WString(u"脚本错误"));
}

// Members keyed by name: the map hands them out in name order, the order
// the answer objects get them in.
using Members = std::map<WString, ScriptValue>;

// The object is filled inside the callback given to NewScriptObject. A negative status counts as
// failure and gives null, which NewArray skips and AnswerObject turns into not handled.
ScriptObjectRef NewObject(IBSDialog* host, const Members& members) {
  ScriptObjectRef made;
  const int32_t status = host->NewScriptObject(u"Object", &made, [&](const ScriptObjectRef& o) {
    for (const auto& [name, value] : members) o->PutMember(name, value);
  });
  return status < 0 ? nullptr : made;
}

// An "Array" of the objects, in list order; the elements that could not be
// made are left out.
ScriptObjectRef NewArray(IBSDialog* host, const std::vector<ScriptObjectRef>& elements) {
  ScriptObjectRef made;
  // Elements are added through the array's own push, one at a time, so they keep list order; the
  // returned length is not used.
  const int32_t status = host->NewScriptObject(u"Array", &made, [&](const ScriptObjectRef& a) {
    for (const auto& e : elements) {
      // Null elements are skipped, so three products whose second object failed give an array of
      // two.
      if (!e) continue;
      ScriptValue length;
      a->InvokeMember(u"push", {ScriptValue::Object(e)}, &length);
    }
  });
  return status < 0 ? nullptr : made;
}

// An answer object, or false when the page could not make it.
bool AnswerObject(const ScriptObjectRef& made, ScriptValue* answer) {
  if (!made) return false;
  *answer = ScriptValue::Object(made);
  return true;
}

// The messages count the command as the first argument, so the key is the second and the value the
// third. Integers and strings go to different writers, and the answer says whether the write
// succeeded.
int32_t SaveSettings(const ScriptValue& key, const ScriptValue& value, ScriptValue* answer) {
  if (!key.isString()) {
    ScriptTypeError(u"save_settings第2个参数应该为String类型！");
    return kHandled;
  }
  const Assistant::SettingsStore& store = Assistant::Settings();
  bool written;
  if (value.isInt())
    written = store.WriteInt(Assistant::kSettingsSection, key.stringValue(), value.intValue());
  else if (value.isString())
    written =
        store.WriteString(Assistant::kSettingsSection, key.stringValue(), value.stringValue());
  else {
    // Booleans too: this entry stores integers and strings only.
    ScriptTypeError(u"save_settings第3个参数使用了不支持的类型！");
    // After a type error the answer stays empty while the call still counts as handled.
    return kHandled;
  }
  *answer = ScriptValue::Bool(written);
  return kHandled;
}

// The default's type picks the reader: an integer default reads an integer and a string default
// reads a string. The answer is whatever the store returns for that key and default.
int32_t LoadSettings(const ScriptValue& key, const ScriptValue& def, ScriptValue* answer) {
  if (!key.isString()) {
    ScriptTypeError(u"load_settings第2个参数应该为String类型！");
    return kHandled;
  }
  const Assistant::SettingsStore& store = Assistant::Settings();
  if (def.isInt())
    *answer = ScriptValue::Int(
        store.GetInt(Assistant::kSettingsSection, key.stringValue(), def.intValue()));
  else if (def.isString())
    *answer = ScriptValue::String(
        store.GetString(Assistant::kSettingsSection, key.stringValue(), def.stringValue()));
  else
    ScriptTypeError(u"load_settings第3个参数使用了不支持的类型！");
  return kHandled;
}

// do_check and do_fix: a keyword names a configuration group, an integer an
// item index. Check and repair run without the page rows and without the
// repairs some categories make when their check fails.
int32_t CheckOrFix(const ScriptValue& target, bool fix, ScriptValue* answer) {
  // The engine lock is held for the whole lookup and run, so other holders of that lock wait until
  // the check or repair returns.
  std::lock_guard guard(Assistant::EngineLock());
  std::shared_ptr<Assistant::ItemConfig> config = Assistant::CurrentItemConfig();
  // With no configuration loaded, the command is not handled.
  if (!config) return kNotHandled;
  if (target.isString()) {
    // Group names are looked up in UTF-8, so the script's string is converted first; an unknown
    // group is not handled.
    Assistant::ConfigGroup* group = config->FindGroup(Platform::WideToUtf8(target.stringValue()));
    if (!group) return kNotHandled;
    *answer = ScriptValue::Int(fix ? Assistant::RepairGroup(*group)
                                   : Assistant::CheckGroup(*group, /*stop=*/true));
    return kHandled;
  }
  if (target.isInt()) {
    // A negative index is refused before the cast, where it would become a huge size_t.
    if (target.intValue() < 0) return kNotHandled;
    Assistant::ConfigItem* item = config->GetItem(static_cast<size_t>(target.intValue()));
    if (!item) return kNotHandled;
    *answer = ScriptValue::Int(fix ? Assistant::InstallItem(*item, nullptr, 0)
                                   : Assistant::DetectItem(*item, /*stop=*/true));
    return kHandled;
  }
  return kNotHandled;
}

// `which` picks one version string, or for all an object of four. Any other code answers an empty
// string and is not handled.
int32_t Version(IBSDialog* host, int32_t which, ScriptValue* answer) {
  switch (which) {
    case kQuerySystem:
      *answer = ScriptValue::String(System::GetOsDisplayName());
      return kHandled;
    case kQueryIe:
      *answer = ScriptValue::String(System::GetIeVersion());
      return kHandled;
    case kQueryFirefox:
      *answer = ScriptValue::String(System::GetFirefoxVersion());
      return kHandled;
    case kQueryChrome:
      *answer = ScriptValue::String(System::GetChromeVersion());
      return kHandled;
    case kQueryAll: {
      Members m = {{u"chrome", ScriptValue::String(System::GetChromeVersion())},
                   {u"firefox", ScriptValue::String(System::GetFirefoxVersion())},
                   {u"ie", ScriptValue::String(System::GetIeVersion())},
                   {u"system", ScriptValue::String(System::GetOsDisplayName())}};
      return AnswerObject(NewObject(host, m), answer) ? kHandled : kNotHandled;
    }
    default:
      *answer = ScriptValue::String(WString());
      return kNotHandled;
  }
}

int32_t FirewallList(IBSDialog* host, ScriptValue* answer) {
  std::vector<System::FirewallProductInfo> products;
  // A list that could not be read answers nothing, not an empty list.
  if (System::ListFirewallProducts(&products) < 0) return kHandled;
  bool on = false;
  // Windows Firewall is appended after the listed products only when its state could be read, with
  // enable taken from that state and an empty version.
  if (System::GetWindowsFirewallEnabled(&on) >= 0)
    products.push_back({on, u"Microsoft Corporation", u"Windows Firewall", WString()});
  std::vector<ScriptObjectRef> objects;
  for (const auto& p : products)
    objects.push_back(NewObject(host, {{u"enable", ScriptValue::Bool(p.enabled)},
                                       {u"company", ScriptValue::String(p.company)},
                                       {u"name", ScriptValue::String(p.name)},
                                       {u"version", ScriptValue::String(p.version)}}));
  return AnswerObject(NewArray(host, objects), answer) ? kHandled : kNotHandled;
}

int32_t AntivirusList(IBSDialog* host, ScriptValue* answer) {
  std::vector<System::AntivirusProductInfo> products;
  // As with firewalls, a failed listing is handled with no answer.
  if (System::ListAntivirusProducts(&products) < 0) return kHandled;
  std::vector<ScriptObjectRef> objects;
  for (const auto& p : products)
    objects.push_back(
        NewObject(host, {{u"company", ScriptValue::String(p.company)},
                         {u"name", ScriptValue::String(p.name)},
                         {u"version", ScriptValue::String(p.version)},
                         {u"onAccessScanningEnabled", ScriptValue::Bool(p.onAccessScanningEnabled)},
                         {u"productUptoDate", ScriptValue::Bool(p.productUptoDate)}}));
  return AnswerObject(NewArray(host, objects), answer) ? kHandled : kNotHandled;
}

// `kind` and `which` arrive as keyword codes. The connection branch ignores `which` and passes no
// argument to the connectivity check.
int32_t DoGet(IBSDialog* host, int32_t kind, int32_t which, ScriptValue* answer) {
  switch (kind) {
    case kQueryVersion:
      return Version(host, which, answer);
    case kQueryConnection:
      *answer = ScriptValue::Bool(Network::IsSystemConnected(nullptr));
      return kHandled;
    case kQuerySecurity:
      switch (which) {
        case kQueryWindowsUpdate:
          *answer = ScriptValue::Bool(System::IsAutomaticUpdateEnabled(nullptr));
          return kHandled;
        case kQueryFirewall:
          return FirewallList(host, answer);
        case kQueryAntivirus:
          return AntivirusList(host, answer);
        default:
          return kNotHandled;
      }
    default:
      return kNotHandled;
  }
}

int32_t Extension(IBSDialog* host, int32_t component, const ScriptValue& flag,
                  ScriptValue* answer) {
  namespace Security = System::Security;
  switch (component) {
    case kQueryAntitrojan:
      *answer = ScriptValue::Int(Security::GetMalwareScannerStatus());
      return kHandled;
    case kQueryKeyhooker: {
      std::vector<Security::HookInfo> hooks;
      const int32_t code = Security::ListKeyboardHooks(hooks);
      // Any code other than kComponentDone is itself the answer, as an integer, in place of the
      // hook list.
      if (code != Security::kComponentDone) {
        *answer = ScriptValue::Int(code);
        return kHandled;
      }
      std::vector<ScriptObjectRef> objects;
      for (const auto& h : hooks)
        objects.push_back(NewObject(host, {{u"cert", ScriptValue::String(h.cert)},
                                           {u"path", ScriptValue::String(h.path)},
                                           {u"type", ScriptValue::Int(h.type)},
                                           {u"verify", ScriptValue::Int(h.verify)}}));
      return AnswerObject(NewArray(host, objects), answer) ? kHandled : kNotHandled;
    }
    case kQueryProtectScreen:
      // Only a boolean says which way to switch.
      if (flag.isBool())
        *answer = ScriptValue::Int(Security::SwitchScreenProtection(flag.boolValue()));
      // Without a boolean flag nothing is switched and the answer stays empty, though the call
      // counts as handled.
      return kHandled;
    default:
      return kNotHandled;
  }
}

int32_t Run(IBSDialog* host, const ScriptValue& command, const ScriptValue& a1,
            const ScriptValue& a2, const ScriptValue& a3, ScriptValue* answer) {
  // An unknown keyword becomes kQueryNone and falls to not handled.
  switch (QueryKeywordOf(command)) {
    case kQueryMessageBox:
      // Text, kind and title: the entry has no room for a main instruction.
      if (!a1.isString()) return kHandled;
      *answer = ScriptValue::Int(Assistant::ShowMessage(
          static_cast<MessageKind>(a2.isInt() ? a2.intValue() : 0), a1.stringValue(),
          a3.isString() ? a3.stringValue() : WString(), WString()));
      return kHandled;
    case kQueryCom:
      *answer = ScriptValue::Object(GetCom(a1.isString() ? a1.stringValue() : WString()));
      return kHandled;
    case kQueryOpenIe:
      if (a1.isString()) System::OpenInIe(a1.stringValue());
      return kHandled;
    case kQuerySaveSettings:
      return SaveSettings(a1, a2, answer);
    case kQueryLoadSettings:
      return LoadSettings(a1, a2, answer);
    case kQueryIsKeyConnect:
      if (a1.isString())
        *answer = ScriptValue::Bool(Model::IsAnyKeyAttached(ParseQueryKeyIdList(a1.stringValue())));
      return kHandled;
    case kQueryGetConfig:
      if (a1.isString())
        *answer = ScriptValue::Bool(Assistant::LoadItemConfig(a1.stringValue()) >= 0);
      return kHandled;
    case kQueryDoGet:
      // Both sub-arguments are resolved as keywords too, so do_get("security", "firewall") and its
      // integer codes reach the same branch.
      return DoGet(host, QueryKeywordOf(a1), QueryKeywordOf(a2), answer);
    case kQueryDoCheck:
      return CheckOrFix(a1, false, answer);
    case kQueryDoFix:
      return CheckOrFix(a1, true, answer);
    case kQueryExtension:
      return Extension(host, QueryKeywordOf(a1), a2, answer);
    default:
      return kNotHandled;
  }
}

}  // namespace

const std::map<WString, int32_t>& QueryKeywords() {
  // Built once on first use. Keywords match exactly, case included, since the map compares whole
  // strings.
  static const std::map<WString, int32_t> table = {
      {u"messagebox", kQueryMessageBox},
      {u"com", kQueryCom},
      {u"open_ie", kQueryOpenIe},
      {u"save_settings", kQuerySaveSettings},
      {u"load_settings", kQueryLoadSettings},
      {u"is_key_connect", kQueryIsKeyConnect},
      {u"get_config", kQueryGetConfig},
      {u"do_get", kQueryDoGet},
      {u"do_check", kQueryDoCheck},
      {u"do_fix", kQueryDoFix},
      {u"extension", kQueryExtension},
      {u"version", kQueryVersion},
      {u"system", kQuerySystem},
      {u"ie", kQueryIe},
      {u"firefox", kQueryFirefox},
      {u"chrome", kQueryChrome},
      {u"all", kQueryAll},
      {u"connection", kQueryConnection},
      {u"security", kQuerySecurity},
      {u"windows_update", kQueryWindowsUpdate},
      {u"firewall", kQueryFirewall},
      {u"antivirus", kQueryAntivirus},
      {u"antitrojan", kQueryAntitrojan},
      {u"keyhooker", kQueryKeyhooker},
      {u"protect_screen", kQueryProtectScreen},
  };
  return table;
}

int32_t QueryKeywordOf(const ScriptValue& value) {
  // Integers pass through unchecked, so any number reaches the switches and unknown ones fall to
  // their default branches.
  if (value.isInt()) return value.intValue();
  if (!value.isString()) return kQueryNone;
  const auto& table = QueryKeywords();
  auto it = table.find(value.stringValue());
  return it == table.end() ? kQueryNone : it->second;
}

int32_t QueryHandler(IBSDialog* host, const ScriptValue& command, const ScriptValue& a1,
                     const ScriptValue& a2, const ScriptValue& a3, ScriptValue* result) {
  // The result is cleared first, so a call that is not handled, or is handled without an answer,
  // leaves it empty.
  if (result) result->Clear();
  if (!host) return kNotHandled;
  ScriptValue answer;
  const int32_t handled = Run(host, command, a1, a2, a3, &answer);
  // A null result still runs the command, and its answer is then dropped.
  if (result) *result = std::move(answer);
  return handled;
}

ScriptObjectRef GetCom(WStringView) { return nullptr; }

}  // namespace Kestrane::UI
