#include "platform/registry.h"

#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

// Answers of the platform's typed reads for a value of another kind.
constexpr int32_t kErrorDatatypeMismatch = 1629;
constexpr int32_t kErrorUnsupportedType = 1630;

}  // namespace

int32_t Registry::OpenKey(Hive hive, WStringView path, uint32_t access,
                          std::unique_ptr<RegistryKey>* out) {
  auto root = Root(hive);
  if (!root) return ERROR_INVALID_HANDLE;
  return root->OpenSubKey(path, access, out);
}

int32_t Registry::CreateKey(Hive hive, WStringView path, uint32_t access,
                            std::unique_ptr<RegistryKey>* out, uint32_t* disposition) {
  auto root = Root(hive);
  if (!root) return ERROR_INVALID_HANDLE;
  uint32_t ignored = 0;
  return root->CreateSubKey(path, access, out, disposition ? disposition : &ignored);
}

int32_t Registry::DeleteKey(Hive hive, WStringView path, uint32_t access) {
  auto root = Root(hive);
  if (!root) return ERROR_INVALID_HANDLE;
  return root->DeleteSubKey(path, access);
}

int32_t RegReadDword(RegistryKey& key, WStringView name, uint32_t* value) {
  uint8_t buffer[8] = {};
  uint32_t type = 0;
  uint32_t size = sizeof buffer;
  int32_t rc = key.QueryValue(name, &type, buffer, &size);
  if (rc == ERROR_MORE_DATA) {
    return (type == REG_DWORD || type == REG_BINARY) ? kErrorDatatypeMismatch
                                                     : kErrorUnsupportedType;
  }
  if (rc != ERROR_SUCCESS) return rc;
  // A 4-byte binary value reads as a number too, as the platform's typed read allows.
  if (type != REG_DWORD && type != REG_BINARY) return kErrorUnsupportedType;
  if (size != 4) return kErrorDatatypeMismatch;
  if (value) {
    *value = static_cast<uint32_t>(buffer[0]) | static_cast<uint32_t>(buffer[1]) << 8 |
             static_cast<uint32_t>(buffer[2]) << 16 | static_cast<uint32_t>(buffer[3]) << 24;
  }
  return ERROR_SUCCESS;
}

int32_t RegReadString(RegistryKey& key, WStringView name, WString* value, uint32_t* type) {
  std::vector<uint8_t> buffer(256);
  uint32_t kind = 0;
  for (;;) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    int32_t rc = key.QueryValue(name, &kind, buffer.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // The value may grow again between the two reads; ask until it fits.
      buffer.resize(size);
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    if (kind != REG_SZ && kind != REG_EXPAND_SZ) return kErrorUnsupportedType;
    if (value) *value = RegDataToString(buffer.data(), size);
    if (type) *type = kind;
    return ERROR_SUCCESS;
  }
}

int32_t RegWriteDword(RegistryKey& key, WStringView name, uint32_t value) {
  const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return key.SetValue(name, REG_DWORD, data, sizeof data);
}

int32_t RegWriteString(RegistryKey& key, WStringView name, WStringView value, uint32_t type) {
  std::vector<uint8_t> data = RegStringData(value);
  return key.SetValue(name, type, data.data(), static_cast<uint32_t>(data.size()));
}

namespace {

void AppendUnits(std::vector<uint8_t>& out, WStringView text) {
  AppendUtf16Le(out, text);
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

std::vector<uint8_t> RegStringData(WStringView value) {
  std::vector<uint8_t> out;
  out.reserve(value.size() * 2 + 2);
  AppendUnits(out, value);
  return out;
}

std::vector<uint8_t> RegMultiStringData(const std::vector<WString>& values) {
  std::vector<uint8_t> out;
  for (const auto& v : values) AppendUnits(out, v);
  out.push_back(0);
  out.push_back(0);
  return out;
}

WString RegDataToString(const uint8_t* data, uint32_t size) {
  WString out;
  if (!data) return out;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

std::vector<WString> RegDataToMultiString(const uint8_t* data, uint32_t size) {
  std::vector<WString> out;
  if (!data) return out;
  WString current;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c != 0) {
      current.push_back(c);
      continue;
    }
    // An empty string ends the list.
    if (current.empty()) return out;
    out.push_back(std::move(current));
    current.clear();
  }
  // The last string may lack its terminator.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace Kestrane::Platform
