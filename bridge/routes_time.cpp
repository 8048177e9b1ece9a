// sync_time: the clock set from the time servers the configuration names.
#include "bridge/method_routes.h"
#include "config/item_config.h"
#include "inspect/time_sync.h"

namespace Kestrane::UI::Routes {

// The page's server argument is ignored: the servers are the configuration's,
// so a page cannot point the clock at a server of its own.
ScriptValue SyncTime(WStringView) {
  std::array<std::string, 4> servers;
  for (size_t i = 0; i < servers.size(); ++i)
    servers[i] = Assistant::GetConfigData("time_svr" + std::to_string(i + 1));
  return ScriptValue::Int(System::SyncTime(servers));
}

}  // namespace Kestrane::UI::Routes
