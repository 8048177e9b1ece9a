// `tavrelctl machine ...`: make, describe and restart emulated PCs.
#pragma once

#include <ostream>
#include <string>

namespace Kestrane::Tools {

// `machine init`: a new machine folder from a built-in profile.
int MachineInit(const std::string& folder, const std::string& profile, bool noAdmin,
                const std::string& binDir, std::ostream& out, std::ostream& err);
// `machine info`: the folder, its format and profile, the program's place.
int MachineInfo(const std::string& folder, std::ostream& out, std::ostream& err);
// `machine reboot`: carries out the file moves recorded for the next start.
int MachineReboot(const std::string& folder, std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
