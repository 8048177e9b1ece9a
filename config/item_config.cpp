/*
 * Turns a check-item XML document into an ItemConfig and keeps one process-wide current
 * configuration. LoadItemConfig reads the text over HTTP or from a file and requires
 * CheckDocumentSignature to pass before ParseItemConfig fills groups, data, items and appinfo. The
 * current configuration is a shared_ptr swapped under one mutex by PublishItemConfig. Readers take
 * a copy of the pointer, so a configuration stays alive while in use after a newer one is
 * published. The same mutex guards the map from display rows to item indexes.
 */
#include "config/item_config.h"

#include <mutex>

#include "config/config_signature.h"
#include "config/xml_document.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

// AttributeMap::Get returns a reference, so a missing name needs a string that outlives every
// call.
const std::string kEmpty;

// Every attribute of the main position, in document order.
void CopyAttributes(const Config::XmlDocument& doc, AttributeMap* map) {
  std::string name, value;
  // AttributeAt answers false past the last attribute; AttributeMap::Set lower-cases names and
  // drops empty values.
  for (size_t n = 0; doc.AttributeAt(n, &name, &value); ++n) map->Set(name, value);
}

ConfigEntry ReadEntry(const Config::XmlDocument& doc) {
  ConfigEntry entry;
  entry.text = doc.ElementText();
  CopyAttributes(doc, &entry.attributes);
  return entry;
}

// Appends every child of that name after the current position.
void ReadEntries(Config::XmlDocument& doc, std::string_view name, std::vector<ConfigEntry>* out) {
  while (doc.FindElement(name)) out->push_back(ReadEntry(doc));
}

// Compares only the first four characters, ignoring case, so both http and https sources go to
// HttpGet.
bool StartsWithHttp(WStringView source) {
  if (source.size() < 4) return false;
  static constexpr char16_t kHttp[] = u"http";
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = source[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != kHttp[i]) return false;
  }
  return true;
}

// The URL up to and including its last "/"; a URL without one is used whole.
std::string BaseOfUrl(WStringView url) {
  std::string narrow = Platform::WideToUtf8(url);
  size_t slash = narrow.rfind('/');
  if (slash != std::string::npos) narrow.resize(slash + 1);
  return narrow;
}

// Function-local statics are built on first use, and that construction is thread-safe, so the lock
// exists before any caller takes it.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<ItemConfig>& Current() {
  static std::shared_ptr<ItemConfig> current = std::make_shared<ItemConfig>();
  return current;
}
DisplayIndexMap& Rows() {
  static DisplayIndexMap rows;
  return rows;
}

// Reads one token as unsigned hexadecimal, as wcstoul does; too large
// saturates. None when there is not a single digit.
std::optional<uint32_t> ParseHexToken(WStringView t) {
  // Example: "-1" gives 0 - 1, which wraps to 0xFFFFFFFF as wcstoul does; a token without a digit
  // gives none and is skipped by the caller.
  const Platform::HexNumber n = Platform::ReadHexNumber(t, 0xFFFFFFFFu);
  if (!n.digits) return std::nullopt;
  if (n.overflow) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(n.magnitude);
  return n.negative ? 0u - v : v;
}

}  // namespace

// Empty values are not stored, so Get cannot tell an empty attribute from a missing one. Names are
// lower-cased here but not in Get, so only a lower-case name finds an entry.
void AttributeMap::Set(std::string_view name, std::string_view value) {
  if (value.empty()) return;
  std::string key(name);
  for (char& c : key) c = Platform::AsciiLower(c);
  map_.insert_or_assign(std::move(key), std::string(value));
}

const std::string& AttributeMap::Get(std::string_view name) const {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? kEmpty : it->second;
}

// Assigning a fresh object resets every field, including loadedUnsigned.
void ItemConfig::Clear() { *this = ItemConfig(); }

// True when any part of the document produced something; loadedUnsigned is not considered.
bool ItemConfig::IsLoaded() const {
  return !documentAttributes.empty() || !data.empty() || !groups.empty() || !items.empty() ||
         !appInfo.attributes.empty() || !appInfo.detects.empty() || !appInfo.installers.empty() ||
         !appInfo.uninstallers.empty();
}

ConfigItem* ItemConfig::GetItem(size_t index) {
  return index < items.size() ? &items[index] : nullptr;
}
const ConfigItem* ItemConfig::GetItem(size_t index) const {
  return index < items.size() ? &items[index] : nullptr;
}

ConfigGroup* ItemConfig::FindGroup(std::string_view type) {
  for (auto& g : groups)
    if (g.type == type) return &g;
  return nullptr;
}
const ConfigGroup* ItemConfig::FindGroup(std::string_view type) const {
  // Shares the lookup of the non-const overload; nothing is changed through the cast.
  return const_cast<ItemConfig*>(this)->FindGroup(type);
}

std::string ItemConfig::ResolveUrl(std::string_view value) const {
  if (value.empty() || value.find("://") != std::string_view::npos) return std::string(value);
  return documentAttributes.Get("base") + std::string(value);
}

std::string ItemConfig::Data(std::string_view name) const {
  auto it = data.find(std::string(name));
  return it == data.end() ? std::string() : it->second;
}

// False only when the text does not parse or has no checkitems element; a document with none of
// the other elements still returns true.
bool ParseItemConfig(std::string_view text, ItemConfig* config) {
  Config::XmlDocument doc;
  if (!doc.SetText(text) || !doc.FindElement("checkitems")) return false;
  CopyAttributes(doc, &config->documentAttributes);
  doc.EnterElement();

  // config elements with the same type attribute merge their entries into one group, in document
  // order.
  while (doc.FindElement("config")) {
    std::string type = doc.AttributeValue("type");
    ConfigGroup* group = config->FindGroup(type);
    if (!group) {
      config->groups.push_back(ConfigGroup{std::move(type), {}});
      group = &config->groups.back();
    }
    doc.EnterElement();
    ReadEntries(doc, "entry", &group->entries);
    doc.LeaveElement();
  }

  doc.ResetPosition();
  while (doc.FindElement("data")) config->data[doc.AttributeValue("name")] = doc.ElementText();

  // Items are searched on from the last data element: an item that stands
  // before a data element is not loaded.
  while (doc.FindElement("item")) {
    // ResetPosition between the kinds lets each search begin again inside the item instead of
    // after the previous kind's last match.
    ConfigItem& item = config->items.emplace_back();
    CopyAttributes(doc, &item.attributes);
    doc.EnterElement();
    ReadEntries(doc, "detect", &item.detects);
    doc.ResetPosition();
    ReadEntries(doc, "installer", &item.installers);
    doc.ResetPosition();
    ReadEntries(doc, "uninstaller", &item.uninstallers);
    doc.LeaveElement();
  }

  doc.ResetPosition();
  // Several appinfo elements merge into the single appInfo: later attributes replace earlier ones
  // of the same name, and entries are appended.
  while (doc.FindElement("appinfo")) {
    CopyAttributes(doc, &config->appInfo.attributes);
    doc.EnterElement();
    ReadEntries(doc, "detect", &config->appInfo.detects);
    doc.ResetPosition();
    ReadEntries(doc, "installer", &config->appInfo.installers);
    doc.LeaveElement();
  }
  return true;
}

// The source itself is the replay key, so each source keeps its own newest signing time. The URL
// base is set before parsing, and a base attribute in the document, copied afterwards, replaces
// it.
int32_t LoadItemConfig(WStringView source, ItemConfig* config, Network::TransferCancel* cancel) {
  config->Clear();
  std::string body;
  const bool isUrl = StartsWithHttp(source);
  if (isUrl) {
    int32_t rc = Network::HttpGet(source, &body, cancel);
    if (rc < 0) return rc;
  } else {
    int32_t rc = Platform::Platform::Current().files().ReadFile(source, &body);
    if (rc != Platform::ERROR_SUCCESS) return HResultFromWin32(rc);
  }
  // The document decides what runs with administrator rights: its signer is
  // checked before anything of it is read.
  const int32_t signature = CheckDocumentSignature(source, isUrl, body, source, cancel);
  if (signature < 0) return signature;
  if (isUrl) config->documentAttributes.Set("base", BaseOfUrl(source));
  if (!ParseItemConfig(body, config)) {
    // Nothing of a document that did not parse is kept.
    config->Clear();
    return E_FAIL_HRESULT;
  }
  // Reached only on success; lets callers tell the user the document was taken unsigned under
  // warn.
  config->loadedUnsigned = signature == kSignatureWaived;
  return 0;
}

std::shared_ptr<ItemConfig> CurrentItemConfig() {
  std::lock_guard g(StateLock());
  return Current();
}

void PublishItemConfig(std::shared_ptr<ItemConfig> config) {
  // A null config is replaced by an empty one, so Current never holds null and readers dereference
  // without checks.
  if (!config) config = std::make_shared<ItemConfig>();
  std::lock_guard g(StateLock());
  Current() = std::move(config);
}

int32_t LoadItemConfig(WStringView source) {
  // The empty config is published first, so during the load and after a failure nothing of the old
  // document is visible; the fresh one replaces it only on success.
  PublishItemConfig(nullptr);
  auto fresh = std::make_shared<ItemConfig>();
  int32_t rc = LoadItemConfig(source, fresh.get());
  if (rc >= 0) PublishItemConfig(std::move(fresh));
  return rc;
}

bool IsConfigLoaded() { return CurrentItemConfig()->IsLoaded(); }
size_t ItemCount() { return CurrentItemConfig()->items.size(); }

std::optional<ConfigItem> GetItem(size_t index) {
  auto config = CurrentItemConfig();
  const ConfigItem* item = config->GetItem(index);
  if (!item) return std::nullopt;
  // Returns a copy, which stays valid if another configuration is published meanwhile.
  return *item;
}

std::optional<ConfigGroup> FindGroup(std::string_view type) {
  auto config = CurrentItemConfig();
  const ConfigGroup* group = config->FindGroup(type);
  if (!group) return std::nullopt;
  return *group;
}

ConfigItem GetAppInfo() { return CurrentItemConfig()->appInfo; }
std::string ResolveConfigUrl(std::string_view value) {
  return CurrentItemConfig()->ResolveUrl(value);
}
std::string GetConfigData(std::string_view name) { return CurrentItemConfig()->Data(name); }

const std::string& GetAttribute(const AttributeMap& map, std::string_view name) {
  return map.Get(name);
}
const std::string& GetAttribute(const ConfigEntry& entry, std::string_view name) {
  return entry.attributes.Get(name);
}

void SetDisplayIndex(uint32_t row, size_t itemIndex) {
  std::lock_guard g(StateLock());
  // Maps a display row to an item index; publishing a new configuration does not clear these rows.
  Rows()[row] = itemIndex;
}

std::optional<size_t> ItemIndexForRow(uint32_t row) {
  std::lock_guard g(StateLock());
  auto it = Rows().find(row);
  if (it == Rows().end()) return std::nullopt;
  return it->second;
}

DisplayIndexMap DisplayIndex() {
  std::lock_guard g(StateLock());
  return Rows();
}

std::vector<uint32_t> ParseKeyIdList(WStringView list) {
  std::vector<uint32_t> ids;
  size_t start = 0;
  // Tokens are split at '|' or ','; empty tokens and tokens without a hex digit are skipped. The
  // loop runs while start <= size so the token after the last separator is read, and start then
  // passes size. Example: "1A,,ff|" gives 0x1A and 0xFF.
  while (start <= list.size()) {
    size_t end = list.find_first_of(u"|,", start);
    if (end == WStringView::npos) end = list.size();
    if (end > start) {
      if (auto id = ParseHexToken(list.substr(start, end - start))) ids.push_back(*id);
    }
    start = end + 1;
  }
  return ids;
}

}  // namespace Kestrane::Assistant
