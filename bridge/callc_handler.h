// The handler behind the page's callc: looks the method up in the method
// table, checks the arguments' kinds and runs the method.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/bs_dialog.h"
#include "bridge/script_value.h"
#include "net/connectivity.h"

namespace Kestrane::UI {

void CallcHandler(ScriptValue* result, IBSDialog* host, const ScriptValue& method,
                  const ScriptValue& a1, const ScriptValue& a2, const ScriptValue& a3,
                  const ScriptValue& a4);

// The method number a callc value selects: an integer as it is, a name from
// the method table, -1 otherwise.
int32_t MethodNumberOf(const ScriptValue& method);

// The last connectivity answer (0, 1 or 2): the network client's one
// program-wide state, which get_internet_state and the checks share.
using Kestrane::Network::InternetState;
// Gates the up-to-date notice of check_update; starts at 1, only decreases.
extern std::atomic<int32_t> UpToDateNoticeCounter;

// delay_ms: waits at least `ms` milliseconds while handling the calling
// thread's messages, one at a time; handles at least one.
void DelayMs(int32_t ms);

}  // namespace Kestrane::UI
