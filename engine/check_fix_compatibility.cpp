/*
 * Reads and extends the browser's compatibility-view list, a binary registry value of a 24-byte
 * header followed by entries of an 18-byte head and UTF-16 characters. IsOnCompatList walks the
 * user's value, or the machine's when the user's is absent; AddToCompatList appends one entry to
 * the user's value, creating key and header when absent. BeginCheck caches the all-sites switch in
 * allSites_, which CheckEntry and FixEntry on the same object consult first, so it must run before
 * them.
 */
#include "engine/check_fix_compatibility.h"

#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using Platform::Hive;
using Platform::RegistryKey;
using Platform::WString;
using Platform::WStringView;

constexpr char16_t kEmulationKey[] = u"Software\\Microsoft\\Internet Explorer\\BrowserEmulation";
constexpr char16_t kAllSitesValue[] = u"AllSitesCompatibilityMode";
constexpr char16_t kListKey[] =
    u"Software\\Microsoft\\Internet Explorer\\BrowserEmulation\\ClearableListData";
constexpr char16_t kListValue[] = u"UserFilter";

// The most of the list that is ever read; a longer list cannot be read.
constexpr uint32_t kMaxListBytes = 65536;
// The header word at offset 8 is the entry count the walk uses; each entry's character count is
// the 16-bit little-endian pair at offset 16 of its head.
constexpr size_t kHeaderBytes = 24;
constexpr size_t kEntryHeaderBytes = 18;

Platform::Registry& Reg() { return Platform::Platform::Current().registry(); }

// Little-endian 32-bit word; the caller keeps at + 3 inside the vector.
uint32_t Word(const std::vector<uint8_t>& data, size_t at) {
  return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
         uint32_t(data[at + 3]) << 24;
}

void PutWord(std::vector<uint8_t>& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = uint8_t(value >> (8 * i));
}

void AppendWord(std::vector<uint8_t>& data, uint32_t value) {
  data.resize(data.size() + 4);
  PutWord(data, data.size() - 4, value);
}

// One binary value of at most kMaxListBytes bytes.
int32_t ReadList(RegistryKey& key, std::vector<uint8_t>* data) {
  data->assign(kMaxListBytes, 0);
  uint32_t type = 0, size = kMaxListBytes;
  int32_t rc = key.QueryValue(kListValue, &type, data->data(), &size);
  if (rc != Platform::ERROR_SUCCESS) return rc;
  if (type != Platform::REG_BINARY) return Platform::ERROR_INVALID_DATA;
  // Trimming to the reported size makes data->size() the exact byte count the walk is bounded by.
  data->resize(size);
  return Platform::ERROR_SUCCESS;
}

// The list as the browser reads it: the user's value, else the machine's.
bool ReadEitherList(std::vector<uint8_t>* data) {
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    std::unique_ptr<RegistryKey> key;
    int32_t rc = Reg().OpenKey(hive, kListKey, Platform::KEY_READ, &key);
    if (rc == Platform::ERROR_SUCCESS) rc = ReadList(*key, data);
    if (rc == Platform::ERROR_SUCCESS) return true;
    // Only an absent key or value falls through to the machine's list; any other error, such as
    // denied access, ends the search with nothing read.
    if (rc != Platform::ERROR_FILE_NOT_FOUND && rc != Platform::ERROR_PATH_NOT_FOUND) return false;
  }
  return false;
}

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

// Compares the entry's first length characters with the site's, folding only A to Z, so an entry
// longer than the site never matches; an entry of example.com matches the site Example.com/pay.
bool EntryBeginsSite(const std::vector<uint8_t>& data, size_t at, size_t length, WStringView site) {
  if (site.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t c = char16_t(data[at + 2 * i] | data[at + 2 * i + 1] << 8);
    if (FoldCase(c) != FoldCase(site[i])) return false;
  }
  return true;
}

}  // namespace

bool IsOnCompatList(WStringView site) {
  std::vector<uint8_t> data;
  if (!ReadEitherList(&data) || data.size() < kHeaderBytes) return false;
  const uint32_t count = Word(data, 8);
  size_t at = kHeaderBytes;
  // The count comes from the value; the walk never goes past the bytes read.
  for (uint32_t i = 0; i < count && at + kEntryHeaderBytes <= data.size(); ++i) {
    const size_t length = size_t(data[at + 16]) | size_t(data[at + 17]) << 8;
    const size_t chars = at + kEntryHeaderBytes;
    // A character run past the end stops the walk; the rest is treated as unreadable.
    if (chars + 2 * length > data.size()) break;
    if (EntryBeginsSite(data, chars, length, site)) return true;
    at = chars + 2 * length;
  }
  return false;
}

bool AddToCompatList(WStringView site) {
  if (IsOnCompatList(site)) return true;
  if (site.size() > 0xFFFF) return false;  // the entry's length has 16 bits
  std::unique_ptr<RegistryKey> key;
  const uint32_t access = Platform::KEY_READ | Platform::KEY_WRITE;
  int32_t rc = Reg().OpenKey(Hive::CurrentUser, kListKey, access, &key);
  // Only a missing key is created; any other open failure gives false.
  if (rc == Platform::ERROR_FILE_NOT_FOUND)
    rc = Reg().CreateKey(Hive::CurrentUser, kListKey, access, &key);
  if (rc != Platform::ERROR_SUCCESS) return false;

  std::vector<uint8_t> list;
  rc = ReadList(*key, &list);
  // With no value yet, the list starts as a six-word header of 24 bytes whose count word at offset
  // 8 is zero.
  if (rc == Platform::ERROR_FILE_NOT_FOUND) {
    list.clear();
    for (uint32_t word : {0x00001F41u, 0xBAAD0853u, 0u, 12u, 1u, 0u}) AppendWord(list, word);
  } else if (rc != Platform::ERROR_SUCCESS || list.size() < kHeaderBytes) {
    // Not ours to replace: whatever the browser keeps there stays.
    return false;
  }
  // For example a 12-character site takes 18 + 24 = 42 bytes.
  const size_t entryBytes = kEntryHeaderBytes + 2 * site.size();
  // A list longer than the reader takes could never be read back.
  if (list.size() + entryBytes > kMaxListBytes) return false;

  // Four words and the 16-bit length make the 18-byte head; characters follow low byte first.
  for (uint32_t word : {0x0000000Cu, 0u, 0x01CE1A48u, 1u}) AppendWord(list, word);
  list.push_back(uint8_t(site.size()));
  list.push_back(uint8_t(site.size() >> 8));
  for (char16_t c : site) {
    list.push_back(uint8_t(c));
    list.push_back(uint8_t(c >> 8));
  }
  // The words at 8 and 20 each gain one and the word at 12 gains the entry's size, 42 in the
  // example above; the whole value is then written back in one call.
  PutWord(list, 8, Word(list, 8) + 1);
  PutWord(list, 20, Word(list, 20) + 1);
  PutWord(list, 12, Word(list, 12) + uint32_t(entryBytes));
  return key->SetValue(kListValue, Platform::REG_BINARY, list.data(), uint32_t(list.size())) ==
         Platform::ERROR_SUCCESS;
}

int32_t CheckFixCompatibilityView::BeginCheck() {
  allSites_ = false;
  // The user's switch wins when it reads; otherwise the machine's; when neither reads, allSites_
  // stays false. Any nonzero value counts as on.
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    std::unique_ptr<RegistryKey> key;
    uint32_t value = 0;
    int32_t rc = Reg().OpenKey(hive, kEmulationKey, Platform::KEY_READ, &key);
    if (rc == Platform::ERROR_SUCCESS) rc = Platform::RegReadDword(*key, kAllSitesValue, &value);
    if (rc == Platform::ERROR_SUCCESS) {
      allSites_ = value != 0;
      break;
    }
  }
  return kCheckOk;
}

int32_t CheckFixCompatibilityView::CheckEntry(ConfigEntry& entry) {
  // With the switch on, every entry passes and the repair writes nothing.
  return allSites_ || IsOnCompatList(Platform::Utf8ToWide(entry.text)) ? kCheckOk : kCheckFailed;
}

int32_t CheckFixCompatibilityView::FixEntry(ConfigEntry& entry) {
  return allSites_ || AddToCompatList(Platform::Utf8ToWide(entry.text)) ? kCheckOk : kCheckFailed;
}

}  // namespace Kestrane::Assistant
