// The item configuration walk on arbitrary text, and the key-id lists of
// whatever it loaded. Checks the model's own rules on every result.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/item_config.h"
#include "fuzz/fuzz_check.h"
#include "platform/text.h"

using namespace Kestrane::Assistant;

namespace {

void CheckMap(const AttributeMap& map) {
  for (const auto& [name, value] : map) {
    FUZZ_CHECK(!value.empty());
    for (char c : name) FUZZ_CHECK(c < 'A' || c > 'Z');
  }
}

void CheckItem(const ConfigItem& item) {
  CheckMap(item.attributes);
  for (const auto* list : {&item.detects, &item.installers, &item.uninstallers})
    for (const ConfigEntry& e : *list) {
      FUZZ_CHECK(e.lastResult == 0);
      CheckMap(e.attributes);
    }
  // Key ids are read from any text without trouble.
  const std::string& ids = item.attributes.Get("keyid");
  if (!ids.empty()) {
    auto list = Kestrane::Platform::Utf8ToWide(ids);
    FUZZ_CHECK(ParseKeyIdList(list).size() <= list.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ItemConfig config;
  if (!ParseItemConfig(text, &config)) {
    FUZZ_CHECK(!config.IsLoaded());
    return 0;
  }
  CheckMap(config.documentAttributes);
  std::set<std::string> types;
  for (const ConfigGroup& g : config.groups) {
    FUZZ_CHECK(types.insert(g.type).second);
    FUZZ_CHECK(config.FindGroup(g.type) == &g);
    for (const ConfigEntry& e : g.entries) CheckMap(e.attributes);
  }
  for (const ConfigItem& item : config.items) CheckItem(item);
  CheckItem(config.appInfo);
  FUZZ_CHECK(config.appInfo.uninstallers.empty());
  FUZZ_CHECK(config.GetItem(config.items.size()) == nullptr);
  // Every element is at least "<a/>" long.
  FUZZ_CHECK(config.items.size() <= size / 4);
  const std::string resolved = config.ResolveUrl("pkg/x");
  FUZZ_CHECK(resolved == config.documentAttributes.Get("base") + "pkg/x");
  return 0;
}
