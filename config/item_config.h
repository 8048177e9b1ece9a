// The check-item configuration: the document fetched from the download server
// that lists the repair groups, the items the page shows one row each, named
// data values and the program's own update record.
//
// There is one configuration in the process. A load builds a new one
// privately and publishes it only when it finished in time; readers take a
// snapshot, so a load that runs meanwhile never changes what they hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Network {
class TransferCancel;
}

namespace Kestrane::Assistant {

using Platform::WString;
using Platform::WStringView;

// Results of a load.
enum : int32_t {
  E_FAIL_HRESULT = static_cast<int32_t>(0x80004005),
  E_NOTIMPL_HRESULT = static_cast<int32_t>(0x80004001),
};

// A file error becomes a failure result, so it can never read as success.
using Platform::HResultFromWin32;

// Attribute name to value, names in lower case, ordered by their bytes.
// Empty values are not stored; a later value of the same name wins.
class AttributeMap {
 public:
  using Map = std::map<std::string, std::string>;

  // Stores `value` under the ASCII lower case of `name`.
  void Set(std::string_view name, std::string_view value);
  // The value of an exact (lower-case) name; empty when missing.
  const std::string& Get(std::string_view name) const;
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  bool operator==(const AttributeMap&) const = default;

 private:
  Map map_;
};

// One leaf element: entry, detect, installer or uninstaller.
struct ConfigEntry {
  int32_t lastResult = 0;  // of the last check or repair of this entry
  std::string text;        // the element's character data
  AttributeMap attributes;
  // The program's own update package: its installer is run only with a
  // signature the machine's policy accepts.
  bool signedPackage = false;
};

struct ConfigGroup {
  std::string type;  // as written, case kept
  std::vector<ConfigEntry> entries;
};

struct ConfigItem {
  AttributeMap attributes;
  std::vector<ConfigEntry> detects;
  std::vector<ConfigEntry> installers;
  std::vector<ConfigEntry> uninstallers;
};

struct ItemConfig {
  AttributeMap documentAttributes;  // the root's attributes, plus "base"
  std::map<std::string, std::string> data;
  std::vector<ConfigGroup> groups;  // at most one per type text
  std::vector<ConfigItem> items;    // position = item index
  ConfigItem appInfo;
  // Taken without a signature because the machine's policy only warns.
  bool loadedUnsigned = false;

  void Clear();
  // True when any of the eight parts holds something.
  bool IsLoaded() const;
  ConfigItem* GetItem(size_t index);
  const ConfigItem* GetItem(size_t index) const;
  ConfigGroup* FindGroup(std::string_view type);
  const ConfigGroup* FindGroup(std::string_view type) const;
  // The value unchanged when empty or holding "://", else "base" + value.
  std::string ResolveUrl(std::string_view value) const;
  // The data value of that name; empty when there is none.
  std::string Data(std::string_view name) const;
};

// Page row to item index; items hidden on this machine take no row.
using DisplayIndexMap = std::map<uint32_t, size_t>;

// Walks the document into `config` (appending to what it holds). False when
// the text is not well formed or has no "checkitems" root.
bool ParseItemConfig(std::string_view text, ItemConfig* config);

// Empties `config` and loads it from a URL (a source beginning with "http",
// any letter case) or a file: a path on the machine's drive or a host
// absolute path. 0 when loaded; E_FAIL_HRESULT when the text does not parse;
// otherwise the fetch or file error as a negative result. `cancel` (may be
// null) stops a fetch from another thread.
int32_t LoadItemConfig(WStringView source, ItemConfig* config,
                       Network::TransferCancel* cancel = nullptr);

// The process's configuration.
std::shared_ptr<ItemConfig> CurrentItemConfig();
// Replaces it; null publishes an empty configuration.
void PublishItemConfig(std::shared_ptr<ItemConfig> config);
// Loads into a new configuration on the caller's thread and publishes it
// when loaded; any failure leaves the process's configuration empty.
int32_t LoadItemConfig(WStringView source);

bool IsConfigLoaded();
size_t ItemCount();
// Copies from the current configuration; none past the last item or for a
// type no group has (exact text).
std::optional<ConfigItem> GetItem(size_t index);
std::optional<ConfigGroup> FindGroup(std::string_view type);
ConfigItem GetAppInfo();
std::string ResolveConfigUrl(std::string_view value);
std::string GetConfigData(std::string_view name);

const std::string& GetAttribute(const AttributeMap& map, std::string_view name);
const std::string& GetAttribute(const ConfigEntry& entry, std::string_view name);

// The row map of the last get_config. Rows of an earlier run beyond the
// last row of a later one keep their items.
void SetDisplayIndex(uint32_t row, size_t itemIndex);
std::optional<size_t> ItemIndexForRow(uint32_t row);
DisplayIndexMap DisplayIndex();

// Key ids as an item's "keyid" lists them: tokens between "|" and ","
// (empty ones skipped), each read as unsigned hexadecimal with an optional
// 0x prefix up to the first other character. Tokens without a single hex
// digit are no id and are left out.
std::vector<uint32_t> ParseKeyIdList(WStringView list);

}  // namespace Kestrane::Assistant
