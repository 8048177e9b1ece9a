#include "engine/check_fix_url.h"

#include "net/connectivity.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

int32_t CheckFixUrl::CheckEntry(ConfigEntry& entry) {
  return Network::CheckUrlReachable(Platform::Utf8ToWide(entry.text)) ? kCheckOk : kCheckFailed;
}

}  // namespace Kestrane::Assistant
