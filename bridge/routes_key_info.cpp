// The key panel's report and PIN change: the key model's answers turned
// into the text the page evaluates, and the PIN change's integer.
#include <mutex>
#include <string>

#include "bridge/method_routes.h"
#include "key/key_assist.h"
#include "key/key_model.h"
#include "platform/text.h"

namespace Kestrane::UI::Routes {

namespace {

// The page evaluates the report as script: a serial number read from the
// token must not end the string it stands in.
WString QuotedText(WStringView text) {
  WString out;
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out += u'\\';
      out += c;
    } else if (c < 0x20 || c == 0x2028 || c == 0x2029) {
      static const char16_t kHex[] = u"0123456789abcdef";
      out += u"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

ScriptValue UpdateKeyInfo(WStringView modelName) {
  Model::KeyModelRegistry* registry = Model::KeyModelRegistry::Current();
  Model::UKey* key = registry ? registry->Find(Platform::WideToUtf8(modelName)) : nullptr;
  if (!key) return ScriptValue::String(u"{}");

  WString text = key->WasPresent() ? u"{ \"plugged\": \"true\"," : u"{ \"plugged\": \"false\",";
  text += u" \"details\" : [";
  std::lock_guard lock(Model::KeyAssistLock());
  key->LoadSupport();
  if (key->CheckPresence()) {
    key->Open();
    text += u"{ \"key\": \"证书是否注册：\",";
    text += key->CheckCertRegistered() == 0 ? u" \"value\": \"是\"}," : u" \"value\": \"否\"},";
    text += u"{ \"key\": \"CertDate\",";
    WString date1, date2;
    if (key->GetCertDates(&date1, &date2) == "1")
      text += u" \"value\": [{\"date1\":\"" + date1 + u"\"},{\"date2\":\"" + date2 + u"\"}]},";
    else
      text += u" \"value\": \"\"},";
    text += u"{ \"key\": \"serial number\",";
    std::string serial;
    if (key->GetSerial(&serial) == 0)
      text += u" \"value\": \"" + QuotedText(Platform::Utf8ToWide(serial)) + u"\"},";
    else
      text += u" \"value\": \"null\"},";
    text += u"{ \"key\": \"Key是否锁定：\",";
    text += key->CheckUnlocked() == 0 ? u" \"value\": \"是\"}," : u" \"value\": \"否\"},";
    text += u"{ \"key\": \"manage_tool\",";
    text += key->IsToolRunning() == 1 ? u" \"value\": \"true\"}" : u" \"value\": \"false\"}";
    text += u"]";
    key->Close();
  } else {
    text += u"]";
  }
  text += u"}";
  key->UnloadSupport();
  return ScriptValue::String(std::move(text));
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
