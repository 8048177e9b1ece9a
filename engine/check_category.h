// The page's check categories: a keyword served by the configuration group
// of that type.
#pragma once

#include <string_view>

namespace Kestrane::Assistant {

// Checks (checkMode) or repairs the category `keyword`; true when it is, or
// was put, in order. The "compatibility", "registry" and "trust" groups are
// repaired as soon as their check fails, in either mode. A keyword without a
// group of its type answers false.
bool RunCheckFix(std::string_view keyword, bool checkMode);

}  // namespace Kestrane::Assistant
