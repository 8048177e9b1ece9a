// do_check, do_fix and do_install: the page's categories run by the check
// engine.
#include "bridge/method_routes.h"
#include "engine/check_category.h"
#include "platform/text.h"

namespace Kestrane::UI::Routes {

ScriptValue RunCategory(IBSDialog*, const ScriptValue& category, bool fix) {
  if (category.isString())
    return ScriptValue::Bool(
        Assistant::RunCheckFix(Platform::WideToUtf8(category.stringValue()), !fix));
  // Item rows are answered once items can be detected and installed here.
  return ScriptValue();
}

}  // namespace Kestrane::UI::Routes
