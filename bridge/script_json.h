// Script values as tagged JSON: {"vt":3,"v":5}, {"vt":8,"v":"text"},
// {"vt":11,"v":true}, {"vt":0}, {"vt":5,"v":1.5}, {"vt":9,"ref":7},
// {"vt":19,"v":4}, {"vt":22,"v":-1}.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/script_value.h"

namespace Kestrane::UI {

// Keys in the order shown above ("vt" first).
nlohmann::ordered_json ValueToJson(const ScriptValue& value);

// Resolves {"vt":9,"ref":N} to an object of the page.
using ObjectResolver = std::function<ScriptObjectRef(int64_t handle)>;

// A tagged value, or a plain JSON value read as the classic script engine
// marshals it: whole numbers that fit 32 bits are integers, other numbers
// doubles, strings strings, true/false booleans, null empty. Answers false
// (with a message) for what cannot be a value.
bool JsonToValue(const nlohmann::json& j, const ObjectResolver& resolve, ScriptValue* out,
                 std::string* error);

}  // namespace Kestrane::UI
