// Reading a value from an INI file as GetPrivateProfileStringA does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Kestrane::KeyAssist {

// The value of `key` in `section` of the INI text `content` (names compared
// without regard to case, the first occurrence wins, blanks around the value
// and one pair of enclosing quotes removed), else `fallback`; cut to
// `capacity` - 1 characters, as a buffer of `capacity` bytes would hold it.
std::string ProfileString(std::string_view content, std::string_view section, std::string_view key,
                          std::string_view fallback, size_t capacity);

}  // namespace Kestrane::KeyAssist
