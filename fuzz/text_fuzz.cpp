// UTF-8 <-> UTF-16 conversion on arbitrary bytes, read both as UTF-8 and as
// UTF-16LE: the UTF-8 made is always valid, valid text comes through
// unchanged, and converting the result again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/text.h"

using namespace Kestrane::Platform;

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// What well-formed UTF-16 the text stands for: each lone surrogate becomes
// U+FFFD.
WString WellFormed(WStringView w) {
  WString out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (IsHigh(w[i]) && i + 1 < w.size() && IsLow(w[i + 1])) {
      out.push_back(w[i]);
      out.push_back(w[++i]);
    } else if (IsHigh(w[i]) || IsLow(w[i])) {
      out.push_back(u'\xFFFD');
    } else {
      out.push_back(w[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As UTF-8.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const WString wide = Utf8ToWide(bytes);
  FUZZ_CHECK(WellFormed(wide) == wide);
  FUZZ_CHECK(wide.size() <= bytes.size());  // each unit or replacement costs a byte at least
  const std::string narrow = WideToUtf8(wide);
  FUZZ_CHECK(IsValidUtf8(narrow));
  if (IsValidUtf8(bytes)) FUZZ_CHECK(narrow == bytes);
  FUZZ_CHECK(Utf8ToWide(narrow) == wide);

  // As UTF-16LE, lone surrogates included.
  WString units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | data[i + 1] << 8));
  const std::string utf8 = WideToUtf8(units);
  FUZZ_CHECK(IsValidUtf8(utf8));
  const WString back = Utf8ToWide(utf8);
  FUZZ_CHECK(back == WellFormed(units));
  FUZZ_CHECK(WideToUtf8(back) == utf8);

  // Case folding keeps the length and is its own fixed point.
  const WString folded = FoldCase(units);
  FUZZ_CHECK(folded.size() == units.size());
  FUZZ_CHECK(FoldCase(folded) == folded);
  FUZZ_CHECK(EqualsNoCase(units, folded));
  return 0;
}
