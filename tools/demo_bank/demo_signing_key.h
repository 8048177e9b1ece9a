// THE DEMO BANK'S PRIVATE SIGNING KEY: for the demo only, and public to
// anyone who reads this file. Its public half is built into the program so
// that the demo works on a fresh emulated PC; a bank makes its own key with
// `tavrelctl config keygen`, keeps the private half to itself and builds the
// public half into the program in its place.
#pragma once

namespace Kestrane::Tools {

inline constexpr char kDemoSigningKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIDKy0gOqjou6QvIAvkYXcg+6Cg17wjmJkG6b93/gikKf\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace Kestrane::Tools
