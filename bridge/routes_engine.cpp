// do_check, do_fix and do_install: the page's categories run by the check
// engine.
#include "bridge/method_routes.h"
#include "bridge/page_functions.h"
#include "bridge/routes_key.h"
#include "engine/check_category.h"
#include "engine/install_progress.h"
#include "platform/text.h"

namespace Kestrane::UI {

namespace {

void DrawDownloadProgress(Assistant::DownloadReportKind kind, bool hasProgress, int32_t percent,
                          int32_t row) {
  const DownloadKind which =
      kind == Assistant::DownloadReportKind::Update ? DownloadKind::Update : DownloadKind::Item;
  ProgressFilterFor(which).Report(EventPage(), hasProgress, percent, row);
}

void ShowPageText(WStringView element, WStringView text) {
  SetHtmlItemText(EventPage(), element, text);
}

}  // namespace

void ConnectEngineReports() {
  Assistant::SetDownloadReportHook(&DrawDownloadProgress);
  Assistant::SetPageTextHook(&ShowPageText);
}

namespace Routes {

ScriptValue RunCategory(IBSDialog*, const ScriptValue& category, bool fix) {
  if (category.isString())
    return ScriptValue::Bool(
        Assistant::RunCheckFix(Platform::WideToUtf8(category.stringValue()), !fix));
  if (category.isInt()) {
    if (auto status = Assistant::RunItemRow(category.intValue(), !fix))
      return ScriptValue::Int(*status);
  }
  return ScriptValue();
}

ScriptValue CheckIeHomePage() {
  return ScriptValue::BoolBits(Assistant::IsHomePageLocked() ? 1 : 0);
}

}  // namespace Routes

}  // namespace Kestrane::UI
