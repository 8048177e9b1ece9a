#include "engine/check_category.h"

#include <mutex>

#include "config/item_config.h"
#include "engine/check_fix.h"
#include "engine/engine_lock.h"

namespace Kestrane::Assistant {

namespace {

bool RepairsAtOnce(std::string_view keyword) {
  return keyword == "compatibility" || keyword == "registry" || keyword == "trust";
}

}  // namespace

bool RunCheckFix(std::string_view keyword, bool checkMode) {
  std::lock_guard guard(EngineLock());
  // The entries' last results live in the published configuration, so a
  // repair after a check skips what the check found in order.
  std::shared_ptr<ItemConfig> config = CurrentItemConfig();
  ConfigGroup* group = config ? config->FindGroup(keyword) : nullptr;
  if (!group) return false;
  if (RepairsAtOnce(keyword)) {
    if (CheckGroup(*group, true) == kCheckOk) return true;
    return RepairGroup(*group) == kCheckOk;
  }
  if (checkMode) return CheckGroup(*group, false) == kCheckOk;
  return RepairGroup(*group) == kCheckOk;
}

}  // namespace Kestrane::Assistant
