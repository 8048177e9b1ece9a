#include "inspect/security_products.h"

#include "platform/dialogs.h"
#include "platform/platform.h"

namespace Kestrane::System {

using namespace Platform;

namespace {

constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);  // E_POINTER

SecurityCenter& Center() { return Platform::Platform::Current().securityCenter(); }

bool Failed(int32_t hr) { return hr < 0; }

// A plain OK box without owner or icon.
void ShowUndesiredType() {
  DialogRequest r;
  r.kind = 0;
  r.title = u"Error type";
  r.text = u"Undesired type found";
  Platform::Platform::Current().dialogs().Show(r);
}

// Initialise, then the newer Security Center namespace before the older one.
int32_t ConnectSecurityCenter(WmiQuery& query, int* generation) {
  *generation = 0;
  int32_t hr = query.Initialize();
  if (Failed(hr)) return hr;
  hr = query.Connect(u"root\\SecurityCenter2");
  if (!Failed(hr)) {
    *generation = 2;
    return hr;
  }
  hr = query.Connect(u"root\\SecurityCenter");
  if (!Failed(hr)) *generation = 1;
  return hr;
}

template <class Info, class Handler>
int32_t ListProducts(WStringView className, std::vector<Info>* products) {
  products->clear();
  WmiQuery query;
  int generation = 0;
  int32_t hr = ConnectSecurityCenter(query, &generation);
  if (Failed(hr)) return hr;
  hr = query.Query(className);
  if (Failed(hr)) return hr;
  Handler handler(generation, products);
  return query.ForEach([&](CEasyWMIObject& object) { handler(object); });
}

// Bit 12 of productState: the product is on (real-time protection for an
// antivirus).
constexpr int64_t kProductOn = 0x1000;

}  // namespace

WString CEasyWMIObject::GetString(WStringView name) {
  WmiValue v;
  if (Failed(object_.Get(name, &v)) || v.vt != WmiValue::VT_BSTR) return WString();
  return v.text;
}

int64_t CEasyWMIObject::GetInt(WStringView name) {
  WmiValue v;
  if (Failed(object_.Get(name, &v))) return 0;
  switch (v.vt) {
    case WmiValue::VT_I1:
      return static_cast<int8_t>(v.bits);
    case WmiValue::VT_I2:
      return static_cast<int16_t>(v.bits);
    case WmiValue::VT_I4:
    case WmiValue::VT_INT:
      return static_cast<int32_t>(v.bits);
    case WmiValue::VT_UI1:
      return static_cast<uint8_t>(v.bits);
    case WmiValue::VT_UI2:
      return static_cast<uint16_t>(v.bits);
    case WmiValue::VT_UI4:
      return static_cast<uint32_t>(v.bits);
    case WmiValue::VT_I8:
    case WmiValue::VT_UI8:
      return static_cast<int64_t>(v.bits);
    default:
      ShowUndesiredType();
      return 0;
  }
}

bool CEasyWMIObject::GetBool(WStringView name) {
  WmiValue v;
  return !Failed(object_.Get(name, &v)) && v.vt == WmiValue::VT_BOOL &&
         static_cast<int16_t>(v.bits) == VARIANT_TRUE;
}

int32_t WmiQuery::Initialize() {
  int32_t hr = Center().InitializeSecurity();
  if (Failed(hr) && hr != RPC_E_TOO_LATE) return hr;
  locator_.reset();
  return Center().CreateLocator(&locator_);
}

int32_t WmiQuery::Connect(WStringView nameSpace) {
  services_.reset();
  if (!locator_) return kPointer;
  return locator_->ConnectServer(nameSpace, &services_);
}

int32_t WmiQuery::Query(WStringView className) {
  enumerator_.reset();
  if (!services_) return kPointer;
  return services_->ExecQuery(u"WQL", u"SELECT * FROM " + WString(className), &enumerator_);
}

int32_t WmiQuery::ForEach(const Handler& handler) {
  if (!enumerator_) return kPointer;
  bool delivered = false;
  int32_t hr;
  for (;;) {
    std::unique_ptr<WbemClassObject> object;
    hr = enumerator_->Next(WBEM_INFINITE, &object);
    if (Failed(hr) || !object) break;
    CEasyWMIObject easy(*object);
    handler(easy);
    delivered = true;
  }
  return delivered && !Failed(hr) ? 0 : hr;
}

namespace Security {

void FirewallProductHandler::operator()(CEasyWMIObject& object) const {
  FirewallProductInfo info;
  info.name = object.GetString(u"DisplayName");
  if (generation_ == 2) {
    info.enabled = (object.GetInt(u"productState") & kProductOn) != 0;
  } else {
    info.enabled = object.GetBool(u"Enabled");
    info.company = object.GetString(u"CompanyName");
    info.version = object.GetString(u"VersionNumber");
  }
  out_->push_back(std::move(info));
}

void AntivirusProductHandler::operator()(CEasyWMIObject& object) const {
  AntivirusProductInfo info;
  info.name = object.GetString(u"DisplayName");
  if (generation_ == 2) {
    const int64_t state = object.GetInt(u"productState");
    info.onAccessScanningEnabled = (state & kProductOn) != 0;
    info.productUptoDate = (state & 0xFF) == 0;
  } else {
    info.onAccessScanningEnabled = object.GetBool(u"onAccessScanningEnabled");
    info.productUptoDate = object.GetBool(u"productUptoDate");
    info.company = object.GetString(u"CompanyName");
    info.version = object.GetString(u"VersionNumber");
  }
  out_->push_back(std::move(info));
}

}  // namespace Security

int32_t GetWindowsFirewallEnabled(bool* enabled) {
  std::unique_ptr<FirewallManager> manager;
  if (int32_t hr = Center().CreateFirewallManager(&manager); Failed(hr)) return hr;
  std::unique_ptr<FirewallPolicy> policy;
  if (int32_t hr = manager->LocalPolicy(&policy); Failed(hr)) return hr;
  std::unique_ptr<FirewallProfile> profile;
  if (int32_t hr = policy->CurrentProfile(&profile); Failed(hr)) return hr;
  int16_t on = VARIANT_FALSE;
  if (int32_t hr = profile->FirewallEnabled(&on); Failed(hr)) return hr;
  if (enabled) *enabled = on == VARIANT_TRUE;
  return 0;
}

int32_t ListFirewallProducts(std::vector<FirewallProductInfo>* products) {
  return ListProducts<FirewallProductInfo, Security::FirewallProductHandler>(u"FirewallProduct",
                                                                             products);
}

int32_t ListAntivirusProducts(std::vector<AntivirusProductInfo>* products) {
  return ListProducts<AntivirusProductInfo, Security::AntivirusProductHandler>(u"AntiVirusProduct",
                                                                               products);
}

bool IsAutomaticUpdateEnabled(int32_t* level) {
  std::unique_ptr<AutomaticUpdates> updates;
  if (Failed(Center().CreateAutomaticUpdates(&updates))) return false;
  std::unique_ptr<AutomaticUpdatesSettings> settings;
  if (Failed(updates->Settings(&settings))) return false;
  int32_t read = 0;
  if (Failed(settings->NotificationLevel(&read))) return false;
  if (level) *level = read;
  return read > AU_DISABLED;
}

}  // namespace Kestrane::System
