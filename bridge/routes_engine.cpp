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

}  // namespace

void ConnectEngineReports() { Assistant::SetDownloadReportHook(&DrawDownloadProgress); }

namespace Routes {

ScriptValue RunCategory(IBSDialog*, const ScriptValue& category, bool fix) {
  if (category.isString())
    return ScriptValue::Bool(
        Assistant::RunCheckFix(Platform::WideToUtf8(category.stringValue()), !fix));
  // Item rows are answered once items can be detected and installed here.
  return ScriptValue();
}

}  // namespace Routes

}  // namespace Kestrane::UI
