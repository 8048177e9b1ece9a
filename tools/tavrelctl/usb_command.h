// `tavrelctl usb ...`: the emulated PC's USB tree. Every change is one
// atomic replacement of the tree document, under a lock, so programs that
// watch it see one change per command and concurrent commands lose nothing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Kestrane::Tools {

// list
// plug VID:PID [--hub PATH]        on the hub's first free port
// unplug VID:PID|PATH              the first such device in walk order
// hub add [--hub PATH] [--ports N] [--id VID:PID]
// PATH: the controller's position, then port numbers: "0", "0.3", "0.3.1".
int RunUsbCommand(const std::string& documentPath, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
