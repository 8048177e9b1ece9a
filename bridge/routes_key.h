// The key presence methods of the bridge and the page that hears of keys
// plugged and pulled.
#pragma once

#include <cstdint>
#include <vector>

#include "bridge/bs_dialog.h"

namespace Kestrane::UI {

// is_key_connect's list: split at every "|" and ",", each token an unsigned
// hexadecimal number (an optional 0x, reading up to the first other
// character; too large reads as FFFFFFFF). Empty tokens name no id.
std::vector<uint32_t> ParseKeyIdList(WStringView list);
// is_specific_key_insert's id: the whole text as one signed hexadecimal
// number, above 7FFFFFFF read as 7FFFFFFF; empty or not a number is 0.
uint32_t ParseSpecificKeyId(WStringView text);

// The page told about key changes: the one given here (the headless
// session's), else the application's page host.
void SetKeyEventPage(IBSDialog* page);
// The page that events not asked for by a call (key changes, download
// progress) are told to.
IBSDialog* EventPage();

// The start-up step: the key presence watcher gets the listener that waits
// 500 ms and refreshes the key state, whose events go to the page. Once per
// process; the calling thread receives the device changes.
void StartKeyWatcher();

}  // namespace Kestrane::UI
