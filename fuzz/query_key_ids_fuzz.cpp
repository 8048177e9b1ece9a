// The query table's key id list on arbitrary bytes, each byte one UTF-16
// unit: the ids are exactly what the C library's strtoll with base 0 reads
// from each non-empty token, saturated to 32 bits, in token order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bridge/query_table.h"
#include "fuzz/fuzz_check.h"

using namespace Kestrane::UI;

namespace {

uint32_t Reference(const std::string& token) {
  // A NUL ends the token for strtoll as any other non-digit ends it for the
  // parser: neither reads past it.
  const long long v = std::strtoll(token.c_str(), nullptr, 0);
  if (v > std::numeric_limits<int32_t>::max()) return 0x7FFFFFFFu;
  if (v < std::numeric_limits<int32_t>::min()) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  std::vector<uint32_t> expected;
  std::string token;
  for (size_t i = 0; i <= size; ++i) {
    // Bytes above 0x7F stay below U+0100, where neither reader sees a blank
    // or a digit (strtoll runs in the C locale).
    if (i < size) text.push_back(static_cast<char16_t>(data[i]));
    if (i < size && data[i] != '|' && data[i] != ',') {
      token.push_back(static_cast<char>(data[i]));
      continue;
    }
    if (!token.empty()) expected.push_back(Reference(token));
    token.clear();
  }
  FUZZ_CHECK(ParseQueryKeyIdList(text) == expected);
  return 0;
}
