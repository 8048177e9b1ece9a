// Zones facility: the platform's URL security manager (which zone a URL
// belongs to, site-to-zone mappings) and zone manager (zone attributes and
// template levels, template policies). Both are COM objects: every call
// answers an HRESULT and refuses on a thread that did not initialise COM.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace Kestrane::Platform {

// HRESULTs of the zone calls.
enum : int32_t {
  E_ACCESSDENIED = static_cast<int32_t>(0x80070005),
  E_INVALIDARG = static_cast<int32_t>(0x80070057),
  E_POINTER = static_cast<int32_t>(0x80004003),
};

// Zone numbers.
enum : uint32_t {
  URLZONE_LOCAL_MACHINE = 0,
  URLZONE_INTRANET = 1,
  URLZONE_TRUSTED = 2,
  URLZONE_INTERNET = 3,
  URLZONE_UNTRUSTED = 4,
};

// Template levels of a zone's security settings.
enum : uint32_t {
  URLTEMPLATE_CUSTOM = 0x00000,
  URLTEMPLATE_LOW = 0x10000,
  URLTEMPLATE_MEDLOW = 0x10500,
  URLTEMPLATE_MEDIUM = 0x11000,
  URLTEMPLATE_MEDHIGH = 0x11500,
  URLTEMPLATE_HIGH = 0x12000,
};

// SetZoneMapping's flags.
enum : uint32_t { SZM_CREATE = 0, SZM_DELETE = 1 };

// The zone's sites must be reached over https (server verification).
constexpr uint32_t ZAFLAGS_REQUIRE_VERIFICATION = 0x4;

// The zone attribute record, laid out as the platform's: its size field must
// be kZoneAttributesSize.
struct ZONEATTRIBUTES {
  uint32_t size;
  char16_t displayName[260];
  char16_t description[200];
  char16_t iconPath[260];
  uint32_t minLevel;
  uint32_t recommendedLevel;
  uint32_t currentLevel;
  uint32_t flags;
};
constexpr uint32_t kZoneAttributesSize = 1460;
static_assert(sizeof(ZONEATTRIBUTES) == kZoneAttributesSize);

class Zones {
 public:
  virtual ~Zones() = default;

  // IInternetSecurityManager::MapUrlToZone: the zone of a URL or of a site
  // pattern. Local file paths are zone 0, sites nobody mapped zone 3.
  virtual int32_t MapUrlToZone(WStringView url, uint32_t flags, uint32_t* zone) = 0;
  // IInternetSecurityManager::SetZoneMapping with SZM_CREATE or SZM_DELETE,
  // for the current user. A pattern mapped to another zone answers
  // HResultFromWin32(ERROR_FILE_EXISTS); a pattern that is not https in a
  // zone requiring verification answers E_ACCESSDENIED.
  virtual int32_t SetZoneMapping(uint32_t zone, WStringView pattern, uint32_t flags) = 0;

  // IInternetZoneManager: the caller sets attributes->size.
  virtual int32_t GetZoneAttributes(uint32_t zone, ZONEATTRIBUTES* attributes) = 0;
  virtual int32_t SetZoneAttributes(uint32_t zone, const ZONEATTRIBUTES* attributes) = 0;
  // Resets every action policy of the zone to the template level's.
  virtual int32_t CopyTemplatePoliciesToZone(uint32_t templateLevel, uint32_t zone,
                                             uint32_t reserved) = 0;
};

}  // namespace Kestrane::Platform
