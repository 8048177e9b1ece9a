// `tavrelctl net ...`: the emulated PC's cable and network map.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/network.h"

namespace Kestrane::Tools {

// off | on | map NAME|HOST[:PORT] 127.0.0.1:PORT | unmap NAME|HOST[:PORT] | show.
// 0 when done, 1 for a mistake in the command or a refused change.
int RunNetCommand(Platform::Network& network, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
