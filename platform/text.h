// Conversions between UTF-8 (the program's narrow text) and UTF-16 (the
// platform's wide text). Invalid sequences become U+FFFD, never an error.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace Kestrane::Platform {

WString Utf8ToWide(std::string_view text);
std::string WideToUtf8(WStringView text);

// Upper-case folding the platform uses for case-insensitive names (registry
// keys and values, file names): ASCII, Latin-1, Greek and Cyrillic letters.
char16_t FoldChar(char16_t c);
WString FoldCase(WStringView text);
bool EqualsNoCase(WStringView a, WStringView b);

// Convenience for literals and ASCII.
inline WString W(std::string_view utf8) { return Utf8ToWide(utf8); }

}  // namespace Kestrane::Platform
