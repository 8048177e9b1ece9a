// Conversions between UTF-8 (the program's narrow text) and UTF-16 (the
// platform's wide text). Invalid sequences become U+FFFD, never an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

WString Utf8ToWide(std::string_view text);
// Appends one code point (at most U+10FFFF) encoded as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);
// The length of the well-formed UTF-8 sequence at text[i], 0 when the bytes
// there are not one (overlong, surrogate, beyond U+10FFFF, cut short).
size_t Utf8SequenceLength(std::string_view text, size_t i);
std::string WideToUtf8(WStringView text);

// Upper-case folding the platform uses for case-insensitive names (registry
// keys and values, file names): ASCII, Latin-1, Greek and Cyrillic letters.
char16_t FoldChar(char16_t c);
WString FoldCase(WStringView text);
bool EqualsNoCase(WStringView a, WStringView b);
bool StartsWithNoCase(WStringView text, WStringView prefix);
bool EndsWithNoCase(WStringView text, WStringView suffix);

// ASCII-only case for protocol words (header and host names, switches, hex
// digits): only A-Z and a-z change; other bytes and code units, UTF-8 and
// UTF-16 included, stay as they are.
char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
WString AsciiLower(WStringView text);
bool AsciiEqualsNoCase(std::string_view a, std::string_view b);
bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix);

// Blanks are the space and the tab, the separators of command lines and of
// .reg and header lines; line breaks are CR and LF.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kBlanksAndLineBreaks = " \t\r\n";
inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
// The text without the given characters at its start, its end or both.
std::string_view TrimStart(std::string_view text, std::string_view chars = kBlanks);
std::string_view TrimEnd(std::string_view text, std::string_view chars = kBlanks);
std::string_view Trim(std::string_view text, std::string_view chars = kBlanks);
WStringView TrimBlanks(WStringView text);

// The value of one hexadecimal digit (either case), -1 for any other
// character.
int HexDigitValue(char32_t c);

// Two hexadecimal digits a byte, in the case asked for.
enum class HexCase { Lower, Upper };
std::string HexEncode(std::span<const uint8_t> bytes, HexCase digits = HexCase::Lower);
std::string HexEncode(std::string_view bytes, HexCase digits = HexCase::Lower);

// A number read as the C library's wcstoul reads base 16: leading white space
// (space, \t to \r), a sign, a "0x" only when a digit follows it, then digits
// up to the first other character. The magnitude stops growing past `limit`,
// and `overflow` says so.
struct HexNumber {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  bool digits = false;  // whether any digit was read
};
HexNumber ReadHexNumber(WStringView text, uint64_t limit);

// Text for XML or Pango markup: &, < and > as entities. In an attribute's
// double quotes the quote is one too.
std::string EscapeMarkupText(std::string_view text);
std::string EscapeMarkupAttribute(std::string_view text);

// A number read as the C library's atoi and _wtoi read it: leading white
// space (space, \t to \r), a sign, then decimal digits up to the first other
// character; past the int32 range it saturates. 0 when there is no digit.
int32_t ReadDecimalInt32(std::string_view text);
int32_t ReadDecimalInt32(WStringView text);

// Appends the text's UTF-16 code units as little-endian bytes, the byte order
// of wide text in registry values, resources and files.
void AppendUtf16Le(std::vector<uint8_t>& out, WStringView text);

// Convenience for literals and ASCII.
inline WString W(std::string_view utf8) { return Utf8ToWide(utf8); }

}  // namespace Kestrane::Platform
