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

// Strict UTF-8 by the table of well-formed byte sequences in the Unicode
// standard (shortest forms only, no surrogates, nothing past U+10FFFF),
// written apart from the decoder under test so the two cannot share a slip.
bool IsValidUtf8(std::string_view s) {
  struct Form {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    int length;
  };
  static constexpr Form kForms[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = 0;
  while (i < s.size()) {
    if (byte(i) < 0x80) {
      ++i;
      continue;
    }
    const Form* form = nullptr;
    for (const Form& f : kForms)
      if (byte(i) >= f.lead_lo && byte(i) <= f.lead_hi) form = &f;
    if (!form || s.size() - i < static_cast<size_t>(form->length)) return false;
    if (byte(i + 1) < form->second_lo || byte(i + 1) > form->second_hi) return false;
    for (int k = 2; k < form->length; ++k)
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    i += static_cast<size_t>(form->length);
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
