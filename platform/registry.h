// Registry facility: hives, keys opened with an access mask, typed values,
// enumeration, the 32/64-bit views, and the platform's error numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

// Access rights and view flags (REGSAM).
enum : uint32_t {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_CREATE_LINK = 0x0020,
  KEY_WOW64_64KEY = 0x0100,
  KEY_WOW64_32KEY = 0x0200,
  KEY_DELETE = 0x00010000,
  KEY_READ = 0x00020019,
  KEY_WRITE = 0x00020006,
  KEY_ALL_ACCESS = 0x000F003F,
};

// Value types.
enum : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// Dispositions of CreateKey.
enum : uint32_t { REG_CREATED_NEW_KEY = 1, REG_OPENED_EXISTING_KEY = 2 };

// An open key. Every call answers a Win32 error number. A key handle stays
// usable from any thread; a key deleted behind an open handle answers
// ERROR_KEY_DELETED.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // As RegQueryValueExW: with data null only the size is answered; a buffer
  // too small answers ERROR_MORE_DATA with the needed size in *size. An
  // empty name is the key's default value.
  virtual int32_t QueryValue(WStringView name, uint32_t* type, uint8_t* data, uint32_t* size) = 0;
  virtual int32_t SetValue(WStringView name, uint32_t type, const uint8_t* data, uint32_t size) = 0;
  virtual int32_t DeleteValue(WStringView name) = 0;

  // Subkeys and values by index, in name order; past the end
  // ERROR_NO_MORE_ITEMS.
  virtual int32_t EnumKey(uint32_t index, WString* name) = 0;
  virtual int32_t EnumValue(uint32_t index, WString* name, uint32_t* type,
                            std::vector<uint8_t>* data) = 0;
  virtual int32_t QueryInfo(uint32_t* subKeys, uint32_t* values) = 0;

  // Relative paths, backslash-separated. The key's own view (32/64-bit)
  // applies unless the access mask names one.
  virtual int32_t OpenSubKey(WStringView path, uint32_t access,
                             std::unique_ptr<RegistryKey>* out) = 0;
  virtual int32_t CreateSubKey(WStringView path, uint32_t access, std::unique_ptr<RegistryKey>* out,
                               uint32_t* disposition) = 0;
  // As RegDeleteKeyExW: a key that still has subkeys is not deleted
  // (ERROR_ACCESS_DENIED).
  virtual int32_t DeleteSubKey(WStringView path, uint32_t access) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // The predefined key of a hive, with all access the caller's rights allow.
  virtual std::unique_ptr<RegistryKey> Root(Hive hive) = 0;

  int32_t OpenKey(Hive hive, WStringView path, uint32_t access, std::unique_ptr<RegistryKey>* out);
  int32_t CreateKey(Hive hive, WStringView path, uint32_t access, std::unique_ptr<RegistryKey>* out,
                    uint32_t* disposition = nullptr);
  int32_t DeleteKey(Hive hive, WStringView path, uint32_t access = 0);

  // Runs `work` so that its writes land all together or not at all: when
  // work answers non-zero everything it wrote is undone, and that number is
  // answered. Calls nest; calls made inside work from the same thread join
  // the transaction, other threads wait until it ends (so work must not wait
  // for another thread that uses the registry).
  virtual int32_t Transact(const std::function<int32_t()>& work) { return work(); }
};

// Typed helpers over QueryValue/SetValue for the common kinds.
int32_t RegReadDword(RegistryKey& key, WStringView name, uint32_t* value);
int32_t RegReadString(RegistryKey& key, WStringView name, WString* value, uint32_t* type = nullptr);
int32_t RegWriteDword(RegistryKey& key, WStringView name, uint32_t value);
int32_t RegWriteString(RegistryKey& key, WStringView name, WStringView value,
                       uint32_t type = REG_SZ);

// REG_SZ/REG_EXPAND_SZ data as stored: UTF-16LE with its terminating zero.
std::vector<uint8_t> RegStringData(WStringView value);
// REG_MULTI_SZ data: each string zero-terminated, then one more zero.
std::vector<uint8_t> RegMultiStringData(const std::vector<WString>& values);
// Reads string data leniently, as readers of the platform do: stops at the
// first zero, ignores an odd trailing byte.
WString RegDataToString(const uint8_t* data, uint32_t size);
std::vector<WString> RegDataToMultiString(const uint8_t* data, uint32_t size);

}  // namespace Kestrane::Platform
