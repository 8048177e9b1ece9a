// get_config, is_config_loaded and get_data: the configuration document as the
// page sees it.
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/settings.h"
#include "app/trace_sink.h"
#include "bridge/method_routes.h"
#include "bridge/page_functions.h"
#include "config/item_config.h"
#include "inspect/os_info.h"
#include "key/key_model.h"
#include "key/key_watcher.h"
#include "net/connectivity.h"
#include "net/http.h"
#include "platform/text.h"

namespace Kestrane::UI::Routes {

namespace {

using Assistant::ConfigItem;
using Assistant::ItemConfig;

constexpr uint32_t kConfigLoadLimitMs = 10000;

// The load runs on a worker that may be abandoned: everything it writes is
// its own, and the caller takes the configuration only from a load that
// finished in time.
struct ConfigLoad {
  ItemConfig config;
  Network::TransferCancel cancel;
};

// setItemInfo(row, name, value); the page's answer does not matter.
void ReportAttribute(IBSDialog* host, uint32_t row, const std::string& name,
                     const std::string& value) {
  // Dispatch order: the last argument first.
  ScriptValue args[3] = {ScriptValue::String(Platform::Utf8ToWide(value)),
                         ScriptValue::String(Platform::Utf8ToWide(name)), ScriptValue::UInt(row)};
  if (host) host->CallScript(u"setItemInfo", args, 3, nullptr);
}

// The key ids of a key item go to the key model its "type" names.
void RegisterKeyIds(const ConfigItem& item, const std::string& keyIds) {
  if (item.attributes.Get("cls") != "key") return;
  Model::KeyModelRegistry* registry = Model::KeyModelRegistry::Current();
  Model::UKey* model = registry ? registry->Find(item.attributes.Get("type")) : nullptr;
  if (!model) return;
  model->AddKeyIds(Assistant::ParseKeyIdList(Platform::Utf8ToWide(keyIds)));
}

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}
WString& SourceOverride() {
  static WString source;
  return source;
}

}  // namespace

// What the page's information line says of an unsigned document taken under "warn".
constexpr char16_t kUnsignedNotice[] = u"检测配置未经银行签名，请确认网络环境安全";

void SetConfigSourceOverride(WString source) {
  std::lock_guard g(OverrideLock());
  SourceOverride() = std::move(source);
}

ScriptValue GetConfig(IBSDialog* host) {
  WString url;
  {
    std::lock_guard g(OverrideLock());
    url = SourceOverride();
  }
  if (url.empty())
    url = Assistant::Settings().GetString(Assistant::kSettingsSection, u"ConfigUrl",
                                          Network::kConfigServerUrl);
  Assistant::TraceSink::Write(u"try to load xml from " + url + u"... ");

  // Every load starts from an empty configuration; a failed one leaves it so.
  Assistant::PublishItemConfig(nullptr);
  auto load = std::make_shared<ConfigLoad>();
  bool loaded = Network::RunConfigLoaderBounded(
      [load](WStringView source, std::stop_token stop) {
        // A loader given up on stops its transfer.
        std::stop_callback cancelOnStop(stop, [&load] { load->cancel.Cancel(); });
        return Assistant::LoadItemConfig(source, &load->config, &load->cancel);
      },
      url, kConfigLoadLimitMs);
  if (!loaded) return ScriptValue::Bool(false);

  auto config = std::make_shared<ItemConfig>(std::move(load->config));
  Assistant::PublishItemConfig(config);

  const bool is64 = System::Is64BitWindows();
  uint32_t row = 0;
  for (size_t i = 0; i < config->items.size(); ++i) {
    const ConfigItem& item = config->items[i];
    if (item.attributes.Get("bit") == "64" && !is64) continue;
    for (const auto& [name, value] : item.attributes) {
      ReportAttribute(host, row, name, value);
      if (name == "keyid") RegisterKeyIds(item, value);
    }
    Assistant::SetDisplayIndex(row, i);
    ++row;
  }
  Model::RefreshKeyPresence();
  // The machine's policy lets an unsigned document through with a warning:
  // the page's information line gives it.
  if (config->loadedUnsigned) {
    Assistant::TraceSink::Write(u"the check-item document is not signed\r\n");
    SetHtmlItemText(host, u"info", kUnsignedNotice);
  }
  return ScriptValue::Bool(true);
}

ScriptValue IsConfigLoaded() { return ScriptValue::Bool(Assistant::IsConfigLoaded()); }

ScriptValue GetData(WStringView key) {
  return ScriptValue::String(
      Platform::Utf8ToWide(Assistant::GetConfigData(Platform::WideToUtf8(key))));
}

}  // namespace Kestrane::UI::Routes
