// The method table of the script bridge: 31 method names, each with its fixed
// number. Names compare exactly (case-sensitive).
#pragma once

#include <cstdint>
#include <map>

#include "platform/types.h"

namespace Kestrane::Assistant {

enum MethodNumber : int32_t {
  kGetPublicIp = 1,
  kGetConfig = 2,
  kSaveSettings = 3,
  kLoadSettings = 4,
  kMessageBox = 5,
  kOpenIe = 6,
  kGetData = 7,
  kIsKeyConnect = 8,
  kDoCheck = 9,
  kDoFix = 10,
  kDoInstall = 11,
  kGetVersion = 12,
  kDebugPrint = 13,
  kDelayMs = 14,
  kCallJs = 15,
  kDoExtraStartup = 16,
  kCheckUpdate = 17,
  kUpdateKeyInfo = 18,
  kLog = 19,
  kShutDown = 20,
  kShutDownMini = 21,
  kIsConfigLoaded = 22,
  kCheckIeHomePage = 23,
  kSyncTime = 24,
  kChangePin = 25,
  kCheckDll = 26,
  kTray = 27,
  kGetCommand = 28,
  kGetInternetState = 29,
  kMinimizeWindow = 30,
  kIsSpecificKeyInsert = 31,
};

class MethodTable {
 public:
  void Add(Platform::WStringView name, int32_t number) { table_[Platform::WString(name)] = number; }
  // -1 for a name not in the table.
  int32_t Lookup(Platform::WStringView name) const {
    auto it = table_.find(Platform::WString(name));
    return it == table_.end() ? -1 : it->second;
  }
  size_t size() const { return table_.size(); }
  const std::map<Platform::WString, int32_t>& entries() const { return table_; }

 private:
  std::map<Platform::WString, int32_t> table_;
};

// Fills the table with the program's 31 methods.
void FillMethodTable(MethodTable& table);

}  // namespace Kestrane::Assistant
