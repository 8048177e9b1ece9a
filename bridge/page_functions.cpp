#include "bridge/page_functions.h"

#include <cstdlib>

#include "app/strings.h"
#include "app/trace_sink.h"
#include "platform/text.h"

namespace Kestrane::UI {

bool ProgressFilter::Report(IBSDialog* host, bool hasProgress, int32_t percent, int32_t item) {
  if (percent != 0 && std::abs(int64_t(percent) - int64_t(last_)) <= 1) return true;
  last_ = percent;
  // Dispatch order: the last argument first.
  ScriptValue args[3] = {ScriptValue::PlainInt(item), ScriptValue::PlainInt(percent),
                         ScriptValue::Bool(hasProgress)};
  if (host) host->CallScript(u"setProgress", args, 3, nullptr);
  return true;
}

ProgressFilter& ProgressFilterFor(DownloadKind kind) {
  static ProgressFilter update, items;
  return kind == DownloadKind::Update ? update : items;
}

void SetHtmlItemTextFromStrings(IBSDialog* host, int keyId, int textId) {
  WString key, text;
  if (!Assistant::LoadResourceString(keyId, &key) || !Assistant::LoadResourceString(textId, &text))
    return;
  SetHtmlItemText(host, WStringView(key).substr(0, 255), WStringView(text).substr(0, 255));
}

void SetHtmlItemText(IBSDialog* host, WStringView key, WStringView text) {
  // Dispatch order: the last argument first.
  ScriptValue args[2] = {ScriptValue::String(WString(text)), ScriptValue::String(WString(key))};
  if (host) host->CallScript(u"setHtmlItemText", args, 2, nullptr);
}

void ReportKeyPresence(IBSDialog* host, const std::map<std::string, bool>& before,
                       const std::map<std::string, bool>& now) {
  for (const auto& [model, present] : now) {
    auto was = before.find(model);
    const bool wasPresent = was != before.end() && was->second;
    const WString name = Platform::Utf8ToWide(model);
    if (present && !wasPresent) {
      Assistant::TraceSink::Write(u"检测到" + name + u"Key插入...\r\n");
      ScriptValue args[1] = {ScriptValue::String(name)};
      if (host) host->CallScript(u"onKeyPlugged", args, 1, nullptr);
      return;
    }
    if (!present && wasPresent) {
      Assistant::TraceSink::Write(u"检测到" + name + u"Key弹出...\r\n");
      if (host) host->CallScript(u"onKeyUnplugged", nullptr, 0, nullptr);
    }
  }
}

}  // namespace Kestrane::UI
