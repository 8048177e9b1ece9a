// `tavrelctl service list|add|set`: the emulated PC's services, their run
// states and the scripts that make them stall, fail or take their time.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace Kestrane::Tools {

// args are the words after "service":
//   list                      one line a service: name, state, start type,
//                             check point, wait hint, then the display name
//   add NAME [--display TEXT] [--state STATE] [--start auto|demand|disabled]
//            [--image PATH]
//   set NAME [--state STATE] [--check-point N] [--wait-hint MS]
//            [--steps N|never] [--start auto|demand|disabled] [--display TEXT]
//            [--start-steps N|never] [--start-wait-hint MS]
//            [--start-fails | --start-succeeds] [--start-error N]
// STATE is stopped, start-pending, stop-pending, running, continue-pending,
// pause-pending or paused. `stateFile` is the machine's run-state store.
// Answers the exit code: 0 done, 1 failed (the reason on `err`).
int RunServiceCommand(Kestrane::Platform::Registry& registry, const std::string& stateFile,
                      const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
