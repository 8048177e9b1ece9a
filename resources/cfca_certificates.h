// The seven CFCA authority certificates the program carries (DER), compiled
// in from resources/cfca/.
#pragma once

#include <cstddef>

namespace Kestrane::Resources {

struct EmbeddedCertificate {
  const char* file;  // its file name in resources/cfca/
  const unsigned char* data;
  size_t size;
};

// By file name, ending with a {nullptr, nullptr, 0} entry.
extern const EmbeddedCertificate kCfcaCertificates[];

// True when any of them is one of the stand-ins made for builds without the
// authority's published files (listed in resources/cfca/stand-ins.sha256).
extern const bool kCfcaCertificatesAreStandIns;

}  // namespace Kestrane::Resources
