// check_update: the program's own update, found and installed through the
// configuration's "appinfo" record.
#include <atomic>
#include <climits>
#include <cstdint>

#include "app/assistant_app.h"
#include "app/strings.h"
#include "bridge/callc_handler.h"
#include "bridge/method_routes.h"
#include "bridge/routes_key.h"
#include "engine/install_progress.h"
#include "engine/item_install.h"
#include "platform/dialogs.h"

namespace Kestrane::UI {

namespace {

enum : int {
  IDS_UPDATE_QUESTION = 104,
  IDS_UPDATE_MANDATORY = 105,
  IDS_UPDATE_FOUND = 106,
  IDS_UPDATE_NOW = 107,
  IDS_UPDATE_LATER = 108,
  IDS_UP_TO_DATE = 109,
};

// A missing flag, or one of another kind, is a user's check.
bool IsSilent(const ScriptValue& silent) {
  if (silent.isInt()) return silent.intValue() != 0;
  if (silent.isBool()) return silent.boolValue();
  return false;
}

// Lowers the counter by one; it stops at its lowest value rather than
// wrapping round to the positive side and on to 0, which would hide the
// notice again.
void LowerNoticeCounter() {
  int32_t now = UpToDateNoticeCounter.load();
  while (now > INT32_MIN && !UpToDateNoticeCounter.compare_exchange_weak(now, now - 1)) {
  }
}

}  // namespace

namespace Routes {

void CheckUpdate(IBSDialog* host, const ScriptValue& silent) {
  using Assistant::MessageKind;
  bool imperative = false;
  // A detection that fails counts as an update due: the installer repairs it.
  if (!Assistant::NeedsAppUpdate(&imperative)) {
    if (IsSilent(silent)) return;
    if (UpToDateNoticeCounter.load() != 0)
      Assistant::ShowMessage(MessageKind::Information, IDS_UP_TO_DATE, Assistant::IDS_TITLE);
    LowerNoticeCounter();
    return;
  }
  if (imperative) {
    Assistant::ShowMessage(MessageKind::Information, IDS_UPDATE_MANDATORY, Assistant::IDS_TITLE,
                           IDS_UPDATE_FOUND);
  } else if (Assistant::AskYesNo(IDS_UPDATE_QUESTION, Assistant::IDS_TITLE, IDS_UPDATE_FOUND,
                                 IDS_UPDATE_NOW, IDS_UPDATE_LATER) != Platform::IDYES) {
    return;
  }

  IBSDialog* page = host ? host : EventPage();
  if (page) page->CallScript(u"onUpdateConfirmed", nullptr, 0, nullptr);
  Assistant::SetCurrentInstallRow(-1);
  if (Assistant::InstallAppUpdate(&Assistant::UpdateReporter, 0)) Assistant::RestartSelf();
}

}  // namespace Routes

}  // namespace Kestrane::UI
