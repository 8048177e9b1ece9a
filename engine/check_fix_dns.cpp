/*
 * Checks that a host name resolves only to addresses listed in its "ip" attribute. CheckEntry
 * gives up with -1 under a proxy, then requires a non-empty resolution whose every address equals
 * some piece of the attribute as text.
 */
#include "engine/check_fix_dns.h"

#include <algorithm>

#include "net/connectivity.h"
#include "platform/network.h"
#include "platform/platform.h"

namespace Kestrane::Assistant {

bool IsProxyConfigured() {
  Platform::ProxySettings settings;
  if (Platform::Platform::Current().network().GetProxySettings(&settings) !=
      Platform::ERROR_SUCCESS)
    return false;
  // PROXY_TYPE_PROXY or PROXY_TYPE_AUTO_PROXY_URL; automatic discovery alone
  // does not count.
  return !settings.proxy.empty() || !settings.autoConfigUrl.empty();
}

std::vector<std::string> SplitAllowedList(std::string_view text) {
  std::vector<std::string> pieces;
  size_t at = 0;
  // For example "a||b|" gives a, an empty piece and b; the trailing empty piece is dropped after
  // the loop.
  for (size_t bar; (bar = text.find('|', at)) != std::string_view::npos; at = bar + 1)
    pieces.emplace_back(text.substr(at, bar - at));
  if (at < text.size()) pieces.emplace_back(text.substr(at));
  return pieces;
}

int32_t CheckFixDns::CheckEntry(ConfigEntry& entry) {
  if (IsProxyConfigured()) return kCheckCannot;
  std::vector<std::string> allowed = SplitAllowedList(GetAttribute(entry, "ip"));
  std::vector<std::string> addresses = Network::ResolveHost(entry.text);
  if (addresses.empty()) return kCheckFailed;
  for (const std::string& a : addresses) {
    if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) return kCheckFailed;
  }
  return kCheckOk;
}

}  // namespace Kestrane::Assistant
