// The page host's second entry besides the method table: commands chosen by
// keyword, whose answers are script objects built in the page (settings,
// messages, automation objects, configuration loading, check and repair by
// group or item, questions about the machine and the security components).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "bridge/bs_dialog.h"
#include "bridge/script_value.h"

namespace Kestrane::UI {

// Command names and sub-keywords share one table; the numbers are fixed.
enum QueryKeyword : int32_t {
  kQueryNone = 0,
  kQueryMessageBox = 1,
  kQueryCom = 2,
  kQueryOpenIe = 3,
  kQuerySaveSettings = 4,
  kQueryLoadSettings = 5,
  kQueryIsKeyConnect = 6,
  kQueryGetConfig = 7,
  kQueryDoGet = 8,
  kQueryDoCheck = 9,
  kQueryDoFix = 10,
  kQueryExtension = 11,
  kQueryVersion = 12,
  kQuerySystem = 13,
  kQueryIe = 14,
  kQueryFirefox = 15,
  kQueryChrome = 16,
  kQueryAll = 17,
  kQueryConnection = 18,
  kQuerySecurity = 19,
  kQueryWindowsUpdate = 20,
  kQueryFirewall = 21,
  kQueryAntivirus = 22,
  kQueryAntitrojan = 23,
  kQueryKeyhooker = 24,
  kQueryProtectScreen = 25,
};

// Name (exact comparison) to number, built on first use.
const std::map<WString, int32_t>& QueryKeywords();

// The keyword a value names: an integer is the number itself, a string is
// looked up; a string not in the table and every other kind is 0.
int32_t QueryKeywordOf(const ScriptValue& value);

// Runs one command for `host`; its answer objects are made through the
// host's NewScriptObject. 1 when the command was handled (a type error
// counts), 0 when not; `result` is cleared first and then gets the answer.
int32_t QueryHandler(IBSDialog* host, const ScriptValue& command, const ScriptValue& a1,
                     const ScriptValue& a2, const ScriptValue& a3, ScriptValue* result);

// The query's id list: tokens between "|" and "," (empty ones skipped), each
// read as a signed number with the base its prefix gives (0x hexadecimal, a
// leading 0 octal, else decimal) up to the first other character, beyond the
// 32-bit range saturated; a token without digits is 0.
std::vector<uint32_t> ParseQueryKeyIdList(WStringView list);

// getCom: the automation object of a CLSID ("{...}") or ProgID. No class
// server can be created on this platform, so it is always null.
ScriptObjectRef GetCom(WStringView name);

}  // namespace Kestrane::UI
