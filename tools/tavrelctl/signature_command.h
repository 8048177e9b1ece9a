// `tavrelctl config keygen|sign|verify`: the bank's keys and the detached
// signatures of its check-item documents.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace Kestrane::Platform {
class Platform;
}

namespace Kestrane::Tools {

// Exit codes of verify: a good signature, a bad, missing or untrusted one,
// bad arguments (an unreadable file).
inline constexpr int kVerifyGood = 0;
inline constexpr int kVerifyBad = 1;
inline constexpr int kVerifyUsage = 2;

// `config keygen OUT`: a new Ed25519 key, the private half to OUT (PEM, mode
// 0600) and the public half to OUT.pub (one line, base64 of the raw key).
// An existing OUT is not replaced. 0, or 1 after saying why.
int RunConfigKeygen(const std::string& out, std::ostream& o, std::ostream& err);

// `config sign --key KEY FILE`: writes FILE.sig, signed now (`signedAt`
// when given). 0, or 1 after saying why.
int RunConfigSign(const std::string& key, const std::string& file, std::optional<int64_t> signedAt,
                  std::ostream& o, std::ostream& err);

// `config verify FILE [--sig SIG] [--key PUB]`: checks FILE against SIG
// (default FILE.sig) with PUB, else with the keys the emulated PC trusts
// (`platform`: the built-in keys and its "TrustedKeys"), printing what it
// found.
int RunConfigVerify(const std::string& file, const std::string& sig, const std::string& pub,
                    Platform::Platform* platform, std::ostream& o, std::ostream& err);

// One line on the signature of a document file for the workbench's report:
// "signature: ..." with what verify finds against the keys of the machine of
// `machineFolder` (built-in keys only when it has none yet; it is not made).
std::string DescribeSignature(const std::string& file, const std::string& machineFolder);

// Writes the machine's "Policy" in the assistant's view, as an administrator
// does. False with the reason.
bool SetMachineSignaturePolicy(const std::string& folder, const std::string& policy,
                               std::string* error);

}  // namespace Kestrane::Tools
