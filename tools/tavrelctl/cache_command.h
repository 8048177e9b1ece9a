// `tavrelctl cache`: the emulated PC's browser state (URL cache entries,
// history, cookies, SSL sessions), staged for a user or a test and listed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/emulated/machine.h"

namespace Kestrane::Tools {

// args are the words after "cache":
//   list        one line an entry: its kind (normal, cookie, history or
//               other) and its address, then "  type 0xBITS" with ", session",
//               ", in use" and ", groups ID..." as they apply; then one line
//               "group ID" a cache group, "ssl HOST" an SSL session, and
//               "sslemptycache on|off (profile|staged)",
//               "browser-sessions-ended N"
//   add URL [--type normal|cookie|history|ssl] [--session] [--in-use]
//           [--group ID ...]
//               normal (the default): a temporary file of the address;
//               cookie: the site's cookie ("Cookie:user@host/path"), kept a
//               year, or until the session ends with --session; history: a
//               visit ("Visited: user@URL"); ssl: an SSL session with the
//               https address's host
//   group add   a new cache group; prints "group ID"
//   set sslemptycache on|off|profile
//               whether Schannel exports SslEmptyCacheW (profile: as the
//               machine's system has it, from Windows XP on)
// `stateFile` is the machine's browser-state store. Answers the exit code: 0
// done, 1 failed (the reason on `err`).
int RunCacheCommand(const std::string& stateFile, const Kestrane::Platform::MachineProfile& profile,
                    const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
