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

using Platform::HexNumber;
using Platform::ReadHexNumber;

uint32_t ReadUnsignedHex(WStringView token) {
  HexNumber n = ReadHexNumber(token, 0xFFFFFFFFu);
  if (!n.digits) return 0;
  if (n.overflow) return 0xFFFFFFFFu;
  const uint32_t v = uint32_t(n.magnitude);
  return n.negative ? uint32_t(0u - v) : v;
}

std::atomic<IBSDialog*> g_page{nullptr};

class PageKeyEvents final : public Model::KeyPresenceEvents {
 public:
  void KeyPlugged(const std::string& model) override {
    ReportKeyPresence(EventPage(), {{model, false}}, {{model, true}});
  }
  void KeyUnplugged(const std::string& model) override {
    ReportKeyPresence(EventPage(), {{model, true}}, {{model, false}});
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
  HexNumber n = ReadHexNumber(text, 0x80000000u);
  if (!n.digits) return 0;
  if (n.negative) return n.overflow ? 0x80000000u : uint32_t(0u - uint32_t(n.magnitude));
  return n.overflow || n.magnitude > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(n.magnitude);
}

void SetKeyEventPage(IBSDialog* page) { g_page.store(page); }

IBSDialog* EventPage() {
  if (IBSDialog* page = g_page.load()) return page;
  Assistant::CAssistantApp* app = Assistant::CAssistantApp::Current();
  return app ? dynamic_cast<IBSDialog*>(app->Host()) : nullptr;
}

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
