// The version-record reader on arbitrary images (ELF section or PE version
// resource): it answers success or "no record", never reads out of bounds.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/emulated/elf_version.h"

using namespace Kestrane::Platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileVersion version;
  version.major = 99;
  version.productName = u"stale";
  const int32_t result = ParseFileVersion(data, size, &version);
  FUZZ_CHECK(result == ERROR_SUCCESS || result == ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (result != ERROR_SUCCESS) {
    // Nothing of an earlier answer, nor of a half-read record, is left.
    FUZZ_CHECK(version.major == 0 && version.minor == 0 && version.build == 0 &&
               version.revision == 0);
    FUZZ_CHECK(version.productName.empty() && version.fileDescription.empty());
  }
  return 0;
}
