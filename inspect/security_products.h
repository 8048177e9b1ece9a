// Firewall, antivirus and Windows Update: what Security Center, the firewall
// manager and the Automatic Updates object tell. Everything is read afresh
// on each call and nothing on the machine is changed. The calling thread
// must have initialised COM (the page thread and the bridge's workers do).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/security_center.h"
#include "platform/types.h"

namespace Kestrane::System {

using Platform::WString;
using Platform::WStringView;

struct FirewallProductInfo {
  bool enabled = false;
  WString company;
  WString name;
  WString version;
};

// Note the other order of name and company.
struct AntivirusProductInfo {
  bool onAccessScanningEnabled = false;
  bool productUptoDate = false;
  WString name;
  WString company;
  WString version;
};

// One instance of a query, with the program's typed readers.
class CEasyWMIObject {
 public:
  explicit CEasyWMIObject(Platform::WbemClassObject& object) : object_(object) {}
  // The text of a VT_BSTR, else "".
  WString GetString(WStringView name);
  // Any integer type, widened by its sign; 0 silently when the read fails.
  // Any other type (empty and null too) shows the "Undesired type found"
  // box and answers 0.
  int64_t GetInt(WStringView name);
  // True only for a VT_BOOL holding VARIANT_TRUE.
  bool GetBool(WStringView name);

 private:
  Platform::WbemClassObject& object_;
};

// A small WMI client: the locator, the connected namespace's services and
// the last query's enumerator, each released when replaced.
class WmiQuery {
 public:
  using Handler = std::function<void(CEasyWMIObject&)>;
  // Process COM security (already set counts as done), then a new locator.
  int32_t Initialize();
  // E_POINTER before Initialize succeeded.
  int32_t Connect(WStringView nameSpace);
  // "SELECT * FROM " + className; E_POINTER before Connect succeeded.
  int32_t Query(WStringView className);
  // Hands every instance of the last query to `handler`. 0 when at least one
  // was delivered and the walk did not fail; otherwise the last Next's code:
  // positive (WBEM_S_FALSE) for an empty result, negative on failure.
  int32_t ForEach(const Handler& handler);

 private:
  std::unique_ptr<Platform::WbemLocator> locator_;
  std::unique_ptr<Platform::WbemServices> services_;
  std::unique_ptr<Platform::WbemEnumerator> enumerator_;
};

namespace Security {

// Security Center generation of a query: 0 none, 1 "root\SecurityCenter",
// 2 "root\SecurityCenter2".
class FirewallProductHandler {
 public:
  FirewallProductHandler(int generation, std::vector<FirewallProductInfo>* out)
      : generation_(generation), out_(out) {}
  void operator()(CEasyWMIObject& object) const;

 private:
  int generation_;
  std::vector<FirewallProductInfo>* out_;
};

class AntivirusProductHandler {
 public:
  AntivirusProductHandler(int generation, std::vector<AntivirusProductInfo>* out)
      : generation_(generation), out_(out) {}
  void operator()(CEasyWMIObject& object) const;

 private:
  int generation_;
  std::vector<AntivirusProductInfo>* out_;
};

}  // namespace Security

// An HRESULT; `enabled` is written only when every step succeeded.
int32_t GetWindowsFirewallEnabled(bool* enabled);
// HRESULTs: 0 with products, positive with none, negative on failure (with
// the products gathered before it).
int32_t ListFirewallProducts(std::vector<FirewallProductInfo>* products);
int32_t ListAntivirusProducts(std::vector<AntivirusProductInfo>* products);
// True for levels above 1 (notify before download or installation,
// scheduled installation). `level` (may be null) is written when read.
bool IsAutomaticUpdateEnabled(int32_t* level);

}  // namespace Kestrane::System
