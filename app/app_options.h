// Process-wide integer options by number.
#pragma once

#include <cstdint>

namespace Kestrane::Assistant {

enum : int32_t {
  kOptionConfigFlag = 1000,         // read by the configuration loader
  kOptionRelaxCertificates = 1001,  // the HTTP client accepts any server certificate
  kOptionDecodeConfig = 1002,       // the configuration text passes the public-key decoding step
  kOptionDownloadBesideProgram = 1004,  // downloads go to "..\Download" beside the program
};

class AppOptions {
 public:
  // An option never set reads 0.
  static int32_t Get(int32_t option);
  static void Set(int32_t option, int32_t value);
  static void Reset();  // all back to 0 (tests)
};

}  // namespace Kestrane::Assistant
