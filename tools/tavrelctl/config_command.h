// `tavrelctl config lint|try`: the configuration workbench, where a bank
// tests a check-item document before publishing it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Kestrane::Tools {

// `config lint FILE [--base URL]`: what the XML layer reports, group types
// and detect keywords no handler serves, items the loader never reads,
// entries of groups that take none, relative URLs without a base, installers
// that do not answer (a HEAD, else a GET, of a few seconds, through
// `machineFolder`'s network when installers are probed), and digests of the
// wrong form. One finding a line, "FILE:LINE:COL: kind: text". `base` is the
// URL the document will be served from (what the loader derives its base
// from); a `base` attribute wins over it, as in the loader. Answers 0 without
// findings, 1 with, 2 when the file cannot be read.
int RunConfigLint(const std::string& file, const std::string& base,
                  const std::string& machineFolder, std::ostream& out, std::ostream& err);

// `config try FILE --profiles LIST [--base URL] [--json]`: check, then fix with every
// question answered yes, on a fresh emulated PC of each profile (its network
// map copied from `machineFolder`'s), each in a temporary folder removed
// after; a report of each PC's categories and items before and after the
// repairs. `base`, for a file without a base attribute: the URL the document
// will be served from, so that its relative installers resolve as they will
// then. `ctl` is this tavrelctl. Answers 0 when every PC was in order
// after its repairs, 1 when one was not, 2 for bad arguments.
int RunConfigTry(const std::string& ctl, const std::string& file, const std::string& base,
                 const std::vector<std::string>& profiles, bool json,
                 const std::string& machineFolder, std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
