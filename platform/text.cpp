#include "platform/text.h"

#include <algorithm>
#include <climits>

namespace Kestrane::Platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(WString& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The UTF-8 sequence that starts at s[i]. `length` is its length when it is
// well-formed and 0 when it is not (overlong, surrogate, beyond U+10FFFF, cut
// short, no lead byte); `claimed` is then how many bytes the bad sequence
// spans: its lead and the continuation bytes that follow, at most as many as
// the lead announces.
struct Utf8Sequence {
  char32_t codePoint = kReplacement;
  size_t length = 0;
  size_t claimed = 1;
};

Utf8Sequence DecodeUtf8At(std::string_view s, size_t i) {
  Utf8Sequence seq;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    seq.codePoint = c;
    seq.length = 1;
    return seq;
  }
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return seq;
  }
  size_t got = 1;
  while (got < len && i + got < s.size() &&
         (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
    cp = cp << 6 | (static_cast<unsigned char>(s[i + got]) & 0x3F);
    ++got;
  }
  seq.claimed = got;
  if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return seq;
  seq.codePoint = cp;
  seq.length = len;
  return seq;
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) { return DecodeUtf8At(s, i).length; }

WString Utf8ToWide(std::string_view s) {
  WString out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = DecodeUtf8At(s, i);
    AppendUtf16(out, seq.codePoint);
    // A bad sequence becomes one U+FFFD for its lead and the continuation
    // bytes it claimed.
    i += seq.length ? seq.length : seq.claimed;
  }
  return out;
}

std::string WideToUtf8(WStringView s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

char16_t FoldChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);  // full-width a-z
  return c;
}

WString FoldCase(WStringView text) {
  WString out(text);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

bool EqualsNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

bool StartsWithNoCase(WStringView text, WStringView prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(WStringView text, WStringView suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

WString AsciiLower(WStringView text) {
  WString out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

bool AsciiEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimStart(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimEnd(std::string_view text, std::string_view chars) {
  const size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  return TrimEnd(TrimStart(text, chars), chars);
}

WStringView TrimBlanks(WStringView text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

int HexDigitValue(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

std::string HexEncode(std::span<const uint8_t> bytes, HexCase digits) {
  const char* symbols = digits == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(symbols[b >> 4]);
    out.push_back(symbols[b & 15]);
  }
  return out;
}

std::string HexEncode(std::string_view bytes, HexCase digits) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      digits);
}

HexNumber ReadHexNumber(WStringView s, uint64_t limit) {
  HexNumber n;
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) n.negative = s[i++] == u'-';
  if (i + 2 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') &&
      HexDigitValue(s[i + 2]) >= 0)
    i += 2;
  for (; i < s.size() && HexDigitValue(s[i]) >= 0; ++i) {
    n.digits = true;
    if (!n.overflow) {
      n.magnitude = n.magnitude * 16 + static_cast<uint64_t>(HexDigitValue(s[i]));
      if (n.magnitude > limit) n.overflow = true;
    }
  }
  return n;
}

namespace {

template <typename Char>
int32_t ReadDecimal(std::basic_string_view<Char> s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == Char(' ') || (s[i] >= Char('\t') && s[i] <= Char('\r')))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == Char('+') || s[i] == Char('-'))) negative = s[i++] == Char('-');
  // One past INT32_MAX, so that INT32_MIN is reached from the negative side.
  constexpr int64_t kCeiling = int64_t(INT32_MAX) + 1;
  int64_t value = 0;
  for (; i < s.size() && s[i] >= Char('0') && s[i] <= Char('9'); ++i)
    value = std::min(kCeiling, value * 10 + (s[i] - Char('0')));
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

}  // namespace

int32_t ReadDecimalInt32(std::string_view text) { return ReadDecimal(text); }

int32_t ReadDecimalInt32(WStringView text) { return ReadDecimal(text); }

namespace {

std::string EscapeMarkup(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeMarkupText(std::string_view text) { return EscapeMarkup(text, false); }

std::string EscapeMarkupAttribute(std::string_view text) { return EscapeMarkup(text, true); }

void AppendUtf16Le(std::vector<uint8_t>& out, WStringView text) {
  out.reserve(out.size() + text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

}  // namespace Kestrane::Platform
