// The Security Center document of the machine folder, which a person may edit
// by hand: whatever reads is written back as text that reads the same, and
// what reads keeps the rules every program relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/emulated/backends.h"

using namespace Kestrane::Platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SecurityCenterState state;
  std::string why;
  if (!ParseSecurityCenterDocument(text, &state, &why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(state.autoUpdateLevel >= AU_NOT_CONFIGURED &&
             state.autoUpdateLevel <= AU_SCHEDULED_INSTALLATION);
  for (const auto& p : state.products) {
    FUZZ_CHECK(!p.name.empty());
    for (const auto& [name, value] : p.properties) FUZZ_CHECK(!name.empty());
  }
  const std::string once = SecurityCenterDocument(state);
  SecurityCenterState again;
  FUZZ_CHECK(ParseSecurityCenterDocument(once, &again, &why));
  FUZZ_CHECK(again.products.size() == state.products.size());
  FUZZ_CHECK(SecurityCenterDocument(again) == once);
  return 0;
}
