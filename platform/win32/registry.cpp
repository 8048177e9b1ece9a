// The registry through advapi32. Each call is the platform's own; the seam's
// error numbers are the platform's, so they pass through unchanged.
#include "platform/win32/backends.h"
#include "platform/win32/windows_api.h"

namespace Kestrane::Platform {
namespace {

using Win32::Wide;

// owned_ is false for the predefined roots, which are never closed.
class Win32Key final : public RegistryKey {
 public:
  Win32Key(HKEY key, bool owned) : key_(key), owned_(owned) {}
  ~Win32Key() override {
    if (owned_) ::RegCloseKey(key_);
  }
  Win32Key(const Win32Key&) = delete;
  Win32Key& operator=(const Win32Key&) = delete;

  int32_t QueryValue(WStringView name, uint32_t* type, uint8_t* data, uint32_t* size) override {
    WString n(name);
    // *size is the capacity on entry and the byte count on return. A short buffer gives
    // ERROR_MORE_DATA with the needed size, for example 10 for a 10-byte value asked with 4. Type
    // and size are written only on success or ERROR_MORE_DATA.
    DWORD t = 0, s = size ? *size : 0;
    LONG rc = ::RegQueryValueExW(key_, Wide(n), nullptr, &t, data, size ? &s : nullptr);
    if (type && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = t;
    if (size && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *size = s;
    return rc;
  }

  int32_t SetValue(WStringView name, uint32_t type, const uint8_t* data, uint32_t size) override {
    WString n(name);
    return ::RegSetValueExW(key_, Wide(n), 0, type, data, size);
  }

  int32_t DeleteValue(WStringView name) override {
    WString n(name);
    return ::RegDeleteValueW(key_, Wide(n));
  }

  int32_t EnumKey(uint32_t index, WString* name) override {
    // length goes in as the capacity and comes back as the name's length without its zero.
    wchar_t buffer[256];  // the longest key name, and its zero
    DWORD length = 256;
    LONG rc = ::RegEnumKeyExW(key_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS && name) *name = Win32::FromWide(buffer, length);
    return rc;
  }

  int32_t EnumValue(uint32_t index, WString* name, uint32_t* type,
                    std::vector<uint8_t>* data) override {
    // A value may grow between the two calls: ask again while it does.
    std::vector<wchar_t> buffer(16384);  // the longest value name, and its zero
    std::vector<uint8_t> bytes;
    // bytes starts empty, so the first call only learns the data size, grows the buffer, and tries
    // again. Both lengths are reset on each attempt because RegEnumValueW overwrites them. After
    // eight attempts the result is ERROR_MORE_DATA.
    for (int attempt = 0; attempt < 8; ++attempt) {
      DWORD length = static_cast<DWORD>(buffer.size());
      DWORD t = 0, size = static_cast<DWORD>(bytes.size());
      LONG rc = ::RegEnumValueW(key_, index, buffer.data(), &length, nullptr, &t,
                                data ? bytes.data() : nullptr, data ? &size : nullptr);
      if (rc == ERROR_MORE_DATA && data) {
        bytes.resize(size);
        continue;
      }
      if (rc != ERROR_SUCCESS) return rc;
      if (name) *name = Win32::FromWide(buffer.data(), length);
      if (type) *type = t;
      if (data) {
        bytes.resize(size);
        *data = std::move(bytes);
      }
      return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
  }

  int32_t QueryInfo(uint32_t* subKeys, uint32_t* values) override {
    DWORD k = 0, v = 0;
    LONG rc = ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &k, nullptr, nullptr, &v, nullptr,
                                 nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) {
      if (subKeys) *subKeys = k;
      if (values) *values = v;
    }
    return rc;
  }

  int32_t OpenSubKey(WStringView path, uint32_t access,
                     std::unique_ptr<RegistryKey>* out) override {
    WString p(path);
    HKEY key = nullptr;
    LONG rc = ::RegOpenKeyExW(key_, Wide(p), 0, access, &key);
    if (rc == ERROR_SUCCESS) *out = std::make_unique<Win32Key>(key, true);
    return rc;
  }

  int32_t CreateSubKey(WStringView path, uint32_t access, std::unique_ptr<RegistryKey>* out,
                       uint32_t* disposition) override {
    WString p(path);
    HKEY key = nullptr;
    DWORD d = 0;
    LONG rc = ::RegCreateKeyExW(key_, Wide(p), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                &key, &d);
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition) *disposition = d;
    // With no out, the key is created or opened and then closed at once. disposition tells new
    // from existing.
    if (out) {
      *out = std::make_unique<Win32Key>(key, true);
    } else {
      ::RegCloseKey(key);
    }
    return ERROR_SUCCESS;
  }

  int32_t DeleteSubKey(WStringView path, uint32_t access) override {
    WString p(path);
    // Only the 32-bit or 64-bit view bits of access are passed on; other access bits are dropped.
    // Subkeys are not deleted along with the key.
    return ::RegDeleteKeyExW(key_, Wide(p), access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), 0);
  }

 private:
  HKEY key_;
  bool owned_;
};

class Win32Registry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> Root(Hive hive) override {
    // Any hive other than ClassesRoot or CurrentUser maps to HKEY_LOCAL_MACHINE. These keys are
    // not owned and are never closed.
    HKEY key = hive == Hive::ClassesRoot   ? HKEY_CLASSES_ROOT
               : hive == Hive::CurrentUser ? HKEY_CURRENT_USER
                                           : HKEY_LOCAL_MACHINE;
    return std::make_unique<Win32Key>(key, false);
  }
};

}  // namespace

std::unique_ptr<Registry> CreateWin32Registry() { return std::make_unique<Win32Registry>(); }

}  // namespace Kestrane::Platform
