#include "engine/check_fix_iehomepage.h"

#include "engine/check_fix_registry.h"

namespace Kestrane::Assistant {

namespace {

constexpr char16_t kControlPanelPolicy[] =
    u"SOFTWARE\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
constexpr char16_t kHomepageLock[] = u"Homepage";

}  // namespace

int32_t CheckFixIEHomepage::BeginCheck() {
  return IsPolicyLocked(kControlPanelPolicy, kHomepageLock) ? kCheckFailed : kCheckOk;
}

int32_t CheckFixIEHomepage::BeginFix() {
  return LiftPolicyLock(kControlPanelPolicy, kHomepageLock);
}

}  // namespace Kestrane::Assistant
