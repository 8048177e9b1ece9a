// Bridge methods whose work belongs to other parts of the program: the
// handler checks and converts the arguments and calls these. Each answers
// empty until its part exists.
#pragma once

#include "bridge/bs_dialog.h"
#include "bridge/script_value.h"

namespace Kestrane::UI {

// The engine's reports that reach the page without a call asking for them
// (download progress of item repairs and of the update) go to EventPage().
void ConnectEngineReports();

}  // namespace Kestrane::UI

namespace Kestrane::UI::Routes {

ScriptValue GetConfig(IBSDialog* host);
// A source get_config loads in place of the "ConfigUrl" setting, for tools
// that check the PC against another document without storing it; empty:
// the setting again.
void SetConfigSourceOverride(WString source);
ScriptValue GetData(WStringView key);
ScriptValue IsKeyConnect(WStringView idList);
ScriptValue RunCategory(IBSDialog* host, const ScriptValue& category, bool fix);
ScriptValue GetVersion(WStringView name);
void CheckUpdate(IBSDialog* host, const ScriptValue& silent);
ScriptValue UpdateKeyInfo(WStringView model);
ScriptValue IsConfigLoaded();
ScriptValue CheckIeHomePage();
ScriptValue SyncTime(WStringView server);
ScriptValue ChangePin(WStringView model, WStringView oldPin, WStringView newPin);
ScriptValue GetInternetState();
ScriptValue IsSpecificKeyInsert(WStringView id);

}  // namespace Kestrane::UI::Routes
