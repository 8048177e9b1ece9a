#include "bridge/script_json.h"

#include <cmath>
#include <limits>

#include "platform/bounded_json.h"
#include "platform/text.h"

namespace Kestrane::UI {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

ojson ValueToJson(const ScriptValue& v) {
  switch (v.type()) {
    case VT_EMPTY:
      return ojson{{"vt", 0}};
    case VT_I4:
      return ojson{{"vt", 3}, {"v", v.intValue()}};
    case VT_R8:
      if (!std::isfinite(v.doubleValue())) return ojson{{"vt", 5}, {"v", nullptr}};
      return ojson{{"vt", 5}, {"v", v.doubleValue()}};
    case VT_BSTR:
      return ojson{{"vt", 8}, {"v", Platform::WideToUtf8(v.stringValue())}};
    case VT_DISPATCH:
      return ojson{{"vt", 9}, {"ref", v.objectValue() ? v.objectValue()->Handle() : 0}};
    case VT_BOOL:
      // A boolean whose bits are neither -1 nor 0 keeps its number.
      if (v.boolBits() == -1 || v.boolBits() == 0)
        return ojson{{"vt", 11}, {"v", v.boolBits() != 0}};
      return ojson{{"vt", 11}, {"v", v.boolBits()}};
    case VT_UI4:
      return ojson{{"vt", 19}, {"v", v.uintValue()}};
    case VT_INT:
      return ojson{{"vt", 22}, {"v", v.intValue()}};
  }
  return ojson{{"vt", 0}};
}

namespace {

bool PlainToValue(const json& j, ScriptValue* out, std::string* error) {
  if (j.is_null()) {
    *out = ScriptValue();
  } else if (j.is_boolean()) {
    *out = ScriptValue::Bool(j.get<bool>());
  } else if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      *out = u <= uint64_t(std::numeric_limits<int32_t>::max()) ? ScriptValue::Int(int32_t(u))
                                                                : ScriptValue::Double(double(u));
    } else {
      int64_t i = j.get<int64_t>();
      *out = (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
                 ? ScriptValue::Int(int32_t(i))
                 : ScriptValue::Double(double(i));
    }
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    // 5.0 written with a point is still a whole number to the script engine.
    if (d == std::floor(d) && d >= std::numeric_limits<int32_t>::min() &&
        d <= std::numeric_limits<int32_t>::max())
      *out = ScriptValue::Int(int32_t(d));
    else
      *out = ScriptValue::Double(d);
  } else if (j.is_string()) {
    *out = ScriptValue::String(Platform::Utf8ToWide(j.get<std::string>()));
  } else {
    // Only the start of it: the value may be as large and deep as its sender made it.
    *error = "not a script value: " + Platform::JsonPrefix(j);
    return false;
  }
  return true;
}

}  // namespace

// A JSON integer as a signed 64-bit number; false for one beyond that range
// (an unsigned number above 2^63 would otherwise wrap).
bool Int64Of(const json& v, int64_t* out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = int64_t(u);
    return true;
  }
  *out = v.get<int64_t>();
  return true;
}

bool JsonToValue(const json& j, const ObjectResolver& resolve, ScriptValue* out,
                 std::string* error) {
  if (!j.is_object()) return PlainToValue(j, out, error);
  if (!j.contains("vt") || !j["vt"].is_number_integer()) {
    *error = "a tagged value needs a \"vt\" number";
    return false;
  }
  const int vt = j["vt"].get<int>();
  // Members are read in place: a copy of a nested value would recurse through it.
  static const json kNone;
  const auto vAt = j.find("v");
  const json& v = vAt != j.end() ? *vAt : kNone;
  int64_t n = 0;
  const bool integer = Int64Of(v, &n);
  auto need = [&](bool ok, const char* what) {
    if (!ok) *error = std::string("vt ") + std::to_string(vt) + " needs " + what;
    return ok;
  };
  switch (vt) {
    case VT_EMPTY:
      *out = ScriptValue();
      return true;
    case VT_I4:
    case VT_INT:
      if (!need(integer && n >= std::numeric_limits<int32_t>::min() &&
                    n <= std::numeric_limits<int32_t>::max(),
                "a 32-bit integer"))
        return false;
      *out = vt == VT_I4 ? ScriptValue::Int(int32_t(n)) : ScriptValue::PlainInt(int32_t(n));
      return true;
    case VT_UI4:
      if (!need(integer && n >= 0 && n <= 0xFFFFFFFFll, "an unsigned 32-bit integer")) return false;
      *out = ScriptValue::UInt(uint32_t(n));
      return true;
    case VT_R8:
      if (!need(v.is_number(), "a number")) return false;
      *out = ScriptValue::Double(v.get<double>());
      return true;
    case VT_BSTR:
      if (!need(v.is_string(), "a string")) return false;
      *out = ScriptValue::String(Platform::Utf8ToWide(v.get<std::string>()));
      return true;
    case VT_BOOL:
      if (v.is_boolean()) {
        *out = ScriptValue::Bool(v.get<bool>());
        return true;
      }
      if (!need(integer && n >= -32768 && n <= 65535, "true, false or a 16-bit number"))
        return false;
      *out = ScriptValue::BoolBits(int16_t(n));
      return true;
    case VT_DISPATCH: {
      const auto refAt = j.find("ref");
      const json& ref = refAt != j.end() ? *refAt : kNone;
      if (!need(ref.is_number_integer(), "a \"ref\" number")) return false;
      ScriptObjectRef obj = resolve ? resolve(ref.get<int64_t>()) : nullptr;
      if (!need(obj != nullptr, "a known object")) return false;
      *out = ScriptValue::Object(obj);
      return true;
    }
    default:
      *error = "unknown value kind " + std::to_string(vt);
      return false;
  }
}

}  // namespace Kestrane::UI
