// `tavrelctl cert [--machine-store] list|add|delete STORE [FILE]`: the
// current user's system certificate stores of the emulated PC, or the
// machine's.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/certificates.h"

namespace Kestrane::Tools {

// args are the words after "cert"; "--machine-store" among them, before or
// after the verb, works on the machine's store instead of the user's (each
// location's own store, as an administrator's tool sees it: adding a root
// asks nobody). `add` takes a PEM file (every certificate
// in it) or a DER file; `delete` takes such a file or a SHA-1 thumbprint.
// Answers the exit code: 0 done, 1 failed.
int RunCertCommand(Kestrane::Platform::Certificates& certificates,
                   const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The certificates of a PEM text, or the text itself when it is no PEM.
std::vector<std::string> CertificatesFromFile(const std::string& bytes);

}  // namespace Kestrane::Tools
