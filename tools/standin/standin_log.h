// What the stand-ins for programs of the emulated PC share: the name they
// take their part from, and the record of every start in the machine's
// state/standins.log, one JSON object a line:
//   {"program":"iexplore","args":["..."],"pid":123,"cwd":"/..."}
#pragma once

#include <string>

namespace Kestrane::Tools {

// The file name of argv[0], lower case, without a trailing ".exe".
std::string StandinProgramName(const char* argv0);
// Appends this start to $TAVREL_MACHINE/state/standins.log; nothing without
// a machine.
void RecordStandinStart(int argc, char** argv);

}  // namespace Kestrane::Tools
