// `tavrelctl security`: the emulated PC's Security Center products, its own
// firewall and the automatic-update level, staged for a user or a test.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace Kestrane::Tools {

// args are the words after "security":
//   list                          the firewall, the update level, the
//                                 machine's Security Center namespace, then
//                                 one line a product
//   add antivirus|firewall NAME --state 0xHEX [--company TEXT] [--version TEXT]
//       [--property NAME=TYPE:VALUE ...]
//   delete antivirus|firewall NAME
//   set firewall on|off
//   set autoupdate LEVEL          0 not configured, 1 disabled, 2 notify before
//                                 download, 3 notify before installation,
//                                 4 scheduled installation
// A --property is a typed WMI property of the product that replaces or adds
// to the ones its state gives (TYPE: bstr, bool, i1, i2, i4, int, ui1, ui2,
// ui4, uint, i8, ui8, null, empty). `stateFile` is the machine's Security
// Center document; `version` tells which namespace the machine has.
// Answers the exit code: 0 done, 1 failed (the reason on `err`).
int RunSecurityCommand(const std::string& stateFile, const Kestrane::Platform::OsVersion& version,
                       const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
