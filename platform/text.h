// Conversions between UTF-8 (the program's narrow text) and UTF-16 (the
// platform's wide text). Invalid sequences become U+FFFD, never an error.
#pragma once

#include <string>
#include <string_view>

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

// Convenience for literals and ASCII.
inline WString W(std::string_view utf8) { return Utf8ToWide(utf8); }

}  // namespace Kestrane::Platform
