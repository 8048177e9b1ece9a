// Security Center facility: what the platform's COM objects tell about the
// machine's protection. WMI (the locator, the Security Center namespaces and
// their product instances with typed properties), the firewall manager
// (local policy, current profile, firewall on or off) and the Automatic
// Updates object (its notification level). Every call answers an HRESULT and
// refuses with CO_E_NOTINITIALIZED on a thread that did not initialise COM,
// including calls on objects made on another thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace Kestrane::Platform {

// HRESULTs of WMI and COM creation.
enum : int32_t {
  WBEM_S_NO_ERROR = 0,
  WBEM_S_FALSE = 1,  // fewer objects than asked for: the enumeration is over
  WBEM_E_FAILED = static_cast<int32_t>(0x80041001),
  WBEM_E_NOT_FOUND = static_cast<int32_t>(0x80041002),
  WBEM_E_INVALID_PARAMETER = static_cast<int32_t>(0x80041008),
  WBEM_E_INVALID_NAMESPACE = static_cast<int32_t>(0x8004100E),
  WBEM_E_INVALID_CLASS = static_cast<int32_t>(0x80041010),
  WBEM_E_INVALID_QUERY = static_cast<int32_t>(0x80041017),
  WBEM_E_INVALID_QUERY_TYPE = static_cast<int32_t>(0x80041018),
  RPC_E_TOO_LATE = static_cast<int32_t>(0x80010119),  // security already initialised
  REGDB_E_CLASSNOTREG = static_cast<int32_t>(0x80040154),
};
constexpr uint32_t WBEM_INFINITE = 0xFFFFFFFF;
constexpr int16_t VARIANT_TRUE = -1;
constexpr int16_t VARIANT_FALSE = 0;

// Automatic Updates notification levels.
enum : int32_t {
  AU_NOT_CONFIGURED = 0,
  AU_DISABLED = 1,
  AU_NOTIFY_BEFORE_DOWNLOAD = 2,
  AU_NOTIFY_BEFORE_INSTALLATION = 3,
  AU_SCHEDULED_INSTALLATION = 4,
};

// A property's VARIANT. `bits` holds the value as the VARIANT's union does:
// only the type's width counts (a VT_I2 of -2 is 0xFFFE), so widening is the
// reader's work. VT_BOOL is VARIANT_TRUE or VARIANT_FALSE in 16 bits; VT_BSTR
// is `text`; VT_R8 is the double's bits.
struct WmiValue {
  enum Type : uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
  };
  uint16_t vt = VT_EMPTY;
  uint64_t bits = 0;
  WString text;
  bool operator==(const WmiValue&) const = default;
};

// IWbemClassObject: one instance.
class WbemClassObject {
 public:
  virtual ~WbemClassObject() = default;
  // Get(name, 0, value, no type, no flavour). Names in any letter case;
  // WBEM_E_NOT_FOUND for a property the class does not have.
  virtual int32_t Get(WStringView name, WmiValue* value) = 0;
};

// IEnumWbemClassObject of a query.
class WbemEnumerator {
 public:
  virtual ~WbemEnumerator() = default;
  // Next(timeout, 1 object): WBEM_S_NO_ERROR with the next instance, or
  // WBEM_S_FALSE and none once every instance was handed out.
  virtual int32_t Next(uint32_t timeoutMs, std::unique_ptr<WbemClassObject>* object) = 0;
};

// IWbemServices of one namespace.
class WbemServices {
 public:
  virtual ~WbemServices() = default;
  // ExecQuery(language, query, flags 0, no context). Language "WQL" only
  // (WBEM_E_INVALID_QUERY_TYPE), "SELECT * FROM class" (WBEM_E_INVALID_QUERY),
  // a class of the namespace (WBEM_E_INVALID_CLASS). The instances are those
  // of the moment of the query, in the order the machine keeps them.
  virtual int32_t ExecQuery(WStringView language, WStringView query,
                            std::unique_ptr<WbemEnumerator>* out) = 0;
};

// IWbemLocator.
class WbemLocator {
 public:
  virtual ~WbemLocator() = default;
  // ConnectServer(namespace, no user, password, locale or authority, flags
  // 0, no context). "root\SecurityCenter" exists on Windows XP from service
  // pack 2, "root\SecurityCenter2" from Vista on, neither on server editions
  // or older systems: WBEM_E_INVALID_NAMESPACE.
  virtual int32_t ConnectServer(WStringView nameSpace, std::unique_ptr<WbemServices>* out) = 0;
};

// INetFwProfile, INetFwPolicy, INetFwMgr: the platform's own firewall.
class FirewallProfile {
 public:
  virtual ~FirewallProfile() = default;
  // get_FirewallEnabled: VARIANT_TRUE or VARIANT_FALSE, as it is now.
  virtual int32_t FirewallEnabled(int16_t* enabled) = 0;
};
class FirewallPolicy {
 public:
  virtual ~FirewallPolicy() = default;
  virtual int32_t CurrentProfile(std::unique_ptr<FirewallProfile>* out) = 0;
};
class FirewallManager {
 public:
  virtual ~FirewallManager() = default;
  virtual int32_t LocalPolicy(std::unique_ptr<FirewallPolicy>* out) = 0;
};

// IAutomaticUpdatesSettings, IAutomaticUpdates.
class AutomaticUpdatesSettings {
 public:
  virtual ~AutomaticUpdatesSettings() = default;
  // get_NotificationLevel: one of AU_*, as it is now.
  virtual int32_t NotificationLevel(int32_t* level) = 0;
};
class AutomaticUpdates {
 public:
  virtual ~AutomaticUpdates() = default;
  virtual int32_t Settings(std::unique_ptr<AutomaticUpdatesSettings>* out) = 0;
};

class SecurityCenter {
 public:
  virtual ~SecurityCenter() = default;
  // CoInitializeSecurity with default authentication and impersonation:
  // S_OK the first time in the process, RPC_E_TOO_LATE ever after.
  virtual int32_t InitializeSecurity() = 0;
  // CoCreateInstance of CLSID_WbemLocator, CLSID_NetFwMgr and
  // CLSID_AutomaticUpdates. A system without the object answers
  // REGDB_E_CLASSNOTREG (no firewall manager before XP service pack 2).
  virtual int32_t CreateLocator(std::unique_ptr<WbemLocator>* out) = 0;
  virtual int32_t CreateFirewallManager(std::unique_ptr<FirewallManager>* out) = 0;
  virtual int32_t CreateAutomaticUpdates(std::unique_ptr<AutomaticUpdates>* out) = 0;
};

}  // namespace Kestrane::Platform
