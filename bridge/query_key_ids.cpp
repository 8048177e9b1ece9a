// The query's key id list, apart from the table so that its fuzz target
// needs nothing else.
#include <limits>

#include "bridge/query_table.h"

namespace Kestrane::UI {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int DigitIn(char16_t c, int base) {
  int d = -1;
  if (c >= u'0' && c <= u'9')
    d = c - u'0';
  else if (c >= u'a' && c <= u'z')
    d = c - u'a' + 10;
  else if (c >= u'A' && c <= u'Z')
    d = c - u'A' + 10;
  return d >= 0 && d < base ? d : -1;
}

// A signed 32-bit number as the C library reads one with base 0.
int32_t ReadAutoBase(WStringView text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int base = 10;
  if (i < text.size() && text[i] == u'0') {
    // "0x" counts as a prefix only with a hexadecimal digit after it.
    if (i + 2 < text.size() && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
        DigitIn(text[i + 2], 16) >= 0) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  const uint64_t limit = negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (int d; i < text.size() && (d = DigitIn(text[i], base)) >= 0; ++i) {
    magnitude = magnitude * uint64_t(base) + uint64_t(d);
    if (magnitude > limit) {
      overflow = true;
      magnitude = limit;  // the rest is read and has no effect
    }
  }
  if (overflow)
    return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
}

}  // namespace

std::vector<uint32_t> ParseQueryKeyIdList(WStringView list) {
  std::vector<uint32_t> ids;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != u'|' && list[i] != u',') continue;
    if (i > start)
      ids.push_back(static_cast<uint32_t>(ReadAutoBase(list.substr(start, i - start))));
    start = i + 1;
  }
  return ids;
}

}  // namespace Kestrane::UI
