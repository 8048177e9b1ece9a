// `tavrelctl zone`: the emulated PC's security zones, their levels and flags,
// and the site-to-zone mappings of the user and of the machine.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace Kestrane::Tools {

// args are the words after "zone":
//   list                                   zones, levels, flags and mappings
//   url URL                                the zone a URL maps to
//   map [--machine] ZONE PATTERN           a site mapping (the user's, else the machine's)
//   unmap [--machine] PATTERN
//   level ZONE [current|recommended] LEVEL  a level name or number; a current
//                                           template level brings its policies
//   flags ZONE [+verify|-verify|NUMBER]    show or set the zone's flags
// ZONE is 0-4 or computer, intranet, trusted, internet, restricted. Runs on a
// thread that initialised COM. Answers the exit code: 0 done, 1 failed.
int RunZoneCommand(Kestrane::Platform::Platform& platform, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
