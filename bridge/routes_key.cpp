#include "bridge/routes_key.h"

#include <atomic>
#include <map>
#include <mutex>

#include "app/assistant_app.h"
#include "bridge/method_routes.h"
#include "bridge/page_functions.h"
#include "key/key_watcher.h"
#include "platform/text.h"

namespace Kestrane::UI {

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

using Platform::HexDigitValue;

// The C library's reading of a base-16 number: blanks, a sign, "0x", then
// digits up to the first other character. Answers the magnitude (saturated
// at `limit`), the sign, and whether any digit was read.
struct HexNumber {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  bool digits = false;
};

HexNumber ReadHex(WStringView s, uint64_t limit) {
  HexNumber n;
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) n.negative = s[i++] == u'-';
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') &&
      i + 2 < s.size() && HexDigitValue(s[i + 2]) >= 0)
    i += 2;
  for (; i < s.size() && HexDigitValue(s[i]) >= 0; ++i) {
    n.digits = true;
    if (!n.overflow) {
      n.magnitude = n.magnitude * 16 + uint64_t(HexDigitValue(s[i]));
      if (n.magnitude > limit) n.overflow = true;
    }
  }
  return n;
}

uint32_t ReadUnsignedHex(WStringView token) {
  HexNumber n = ReadHex(token, 0xFFFFFFFFu);
  if (!n.digits) return 0;
  if (n.overflow) return 0xFFFFFFFFu;
  const uint32_t v = uint32_t(n.magnitude);
  return n.negative ? uint32_t(0u - v) : v;
}

std::atomic<IBSDialog*> g_page{nullptr};

IBSDialog* Page() {
  if (IBSDialog* page = g_page.load()) return page;
  Assistant::CAssistantApp* app = Assistant::CAssistantApp::Current();
  return app ? dynamic_cast<IBSDialog*>(app->Host()) : nullptr;
}

class PageKeyEvents final : public Model::KeyPresenceEvents {
 public:
  void KeyPlugged(const std::string& model) override {
    ReportKeyPresence(Page(), {{model, false}}, {{model, true}});
  }
  void KeyUnplugged(const std::string& model) override {
    ReportKeyPresence(Page(), {{model, true}}, {{model, false}});
  }
};

PageKeyEvents g_events;

}  // namespace

std::vector<uint32_t> ParseKeyIdList(WStringView list) {
  std::vector<uint32_t> ids;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != u'|' && list[i] != u',') continue;
    if (i > start) ids.push_back(ReadUnsignedHex(list.substr(start, i - start)));
    start = i + 1;
  }
  return ids;
}

uint32_t ParseSpecificKeyId(WStringView text) {
  HexNumber n = ReadHex(text, 0x80000000u);
  if (!n.digits) return 0;
  if (n.negative) return n.overflow ? 0x80000000u : uint32_t(0u - uint32_t(n.magnitude));
  return n.overflow || n.magnitude > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(n.magnitude);
}

void SetKeyEventPage(IBSDialog* page) { g_page.store(page); }

void StartKeyWatcher() {
  static std::once_flag once;
  std::call_once(once, [] {
    Model::SetKeyPresenceEvents(&g_events);
    Model::WatchDeviceChanges(&Model::KeyPresenceCallback);
  });
}

namespace Routes {

ScriptValue IsKeyConnect(WStringView idList) {
  return ScriptValue::Bool(Model::IsAnyKeyAttached(ParseKeyIdList(idList)));
}

ScriptValue IsSpecificKeyInsert(WStringView id) {
  return ScriptValue::Bool(Model::IsAnyKeyAttached({ParseSpecificKeyId(id)}));
}

}  // namespace Routes

}  // namespace Kestrane::UI
