// The page's check categories: a keyword served by the configuration group
// of that type, or by a built-in category when there is none; and the item
// rows, each standing for one configuration item.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace Kestrane::Assistant {

// Checks (checkMode) or repairs the category `keyword`; true when it is, or
// was put, in order. The "compatibility", "registry" and "trust" groups are
// repaired as soon as their check fails, in either mode. A keyword with
// neither a group nor a built-in category answers false.
bool RunCheckFix(std::string_view keyword, bool checkMode);

// Item statuses as the page reads them.
enum : int32_t {
  kItemPassed = 0,
  kItemAddOnOff = 1,   // present but switched off by the user
  kItemNotPassed = 2,  // outdated or damaged
  kItemMissing = 3,    // missing, or it could not be detected
};

// Checks (checkMode) or repairs the item of page row `row` (a row never
// mapped stands for item 0) and answers its status; nothing when there is no
// such item. A repair installs a missing item only when the network answered
// or it is key software.
std::optional<int32_t> RunItemRow(int32_t row, bool checkMode);

// Whether the browser's home page is locked by the user's policy (the value
// is a REG_DWORD of 1).
bool IsHomePageLocked();

// Texts the categories show in the page, by element name. The engine cannot
// reach the page; the bridge installs the hook.
using PageTextHook = void (*)(Platform::WStringView element, Platform::WStringView text);
void SetPageTextHook(PageTextHook hook);

}  // namespace Kestrane::Assistant
