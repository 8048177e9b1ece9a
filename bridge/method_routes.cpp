#include "bridge/method_routes.h"

namespace Kestrane::UI::Routes {

// The configuration, the check engine, the network client, system
// inspection and the key support fill these in.

}  // namespace Kestrane::UI::Routes
