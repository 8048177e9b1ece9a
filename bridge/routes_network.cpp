// get_internet_state: how far the network reaches, as the page shows it.
#include "bridge/method_routes.h"
#include "net/connectivity.h"

namespace Kestrane::UI::Routes {

ScriptValue GetInternetState() {
  // The page waits at most two seconds for the public site, then one for the
  // bank's server.
  return ScriptValue::Int(Network::UpdateInternetState(2000, 1000));
}

}  // namespace Kestrane::UI::Routes
