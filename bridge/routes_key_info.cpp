// The key panel's report and PIN change: the key model's answers turned
// into the text the page evaluates, and the PIN change's integer.
#include <mutex>
#include <string>

#include "bridge/key_info_text.h"
#include "bridge/method_routes.h"
#include "key/key_assist.h"
#include "key/key_model.h"
#include "platform/text.h"

namespace Kestrane::UI::Routes {

ScriptValue UpdateKeyInfo(WStringView modelName) {
  Model::KeyModelRegistry* registry = Model::KeyModelRegistry::Current();
  Model::UKey* key = registry ? registry->Find(Platform::WideToUtf8(modelName)) : nullptr;
  if (!key) return ScriptValue::String(u"{}");

  KeyInfoFields fields;
  fields.plugged = key->WasPresent();
  std::lock_guard lock(Model::KeyAssistLock());
  key->LoadSupport();
  if (key->CheckPresence()) {
    key->Open();
    fields.present = true;
    fields.certRegistered = key->CheckCertRegistered() == 0;
    WString date1, date2;
    if (key->GetCertDates(&date1, &date2) == "1") fields.certDates.emplace(date1, date2);
    std::string serial;
    if (key->GetSerial(&serial) == 0) fields.serial = Platform::Utf8ToWide(serial);
    fields.unlocked = key->CheckUnlocked() == 0;
    fields.toolRunning = key->IsToolRunning() == 1;
    key->Close();
  }
  key->UnloadSupport();
  return ScriptValue::String(KeyInfoText(fields));
}

ScriptValue ChangePin(WStringView modelName, WStringView oldPin, WStringView newPin) {
  Model::KeyModelRegistry* registry = Model::KeyModelRegistry::Current();
  Model::UKey* key = registry ? registry->Find(Platform::WideToUtf8(modelName)) : nullptr;
  if (!key) return ScriptValue();
  // The PINs go as their whole UTF-8 bytes: cutting them to 6 would refuse a
  // longer old PIN and silently set a shorter new one.
  const std::string oldBytes = Platform::WideToUtf8(oldPin);
  const std::string newBytes = Platform::WideToUtf8(newPin);
  std::lock_guard lock(Model::KeyAssistLock());
  key->LoadSupport();
  const int32_t changed = key->ChangePin(oldBytes.data(), static_cast<uint32_t>(oldBytes.size()),
                                         newBytes.data(), static_cast<uint32_t>(newBytes.size()));
  key->UnloadSupport();
  return ScriptValue::Int(changed == 0 ? 1 : 0);
}

}  // namespace Kestrane::UI::Routes
