// The page's JSON for script values: arbitrary text parsed as JSON (with and
// without the nesting bound), then read as a value. What is read writes back
// as tagged JSON that reads the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/script_json.h"
#include "fuzz/fuzz_check.h"
#include "platform/bounded_json.h"

using namespace Kestrane::UI;
using nlohmann::json;

namespace {

class PageObject : public ScriptObject {
 public:
  explicit PageObject(int64_t handle) : handle_(handle) {}
  int32_t InvokeMember(WStringView, const std::vector<ScriptValue>&, ScriptValue*) override {
    return DISP_E_UNKNOWNNAME;
  }
  int64_t Handle() const override { return handle_; }

 private:
  int64_t handle_;
};

// Whether a JSON number is exactly `want` (nlohmann compares signed and
// unsigned numbers by casting, which would let 2^64-1 equal -1).
bool IsNumber(const json& n, int64_t want) {
  if (n.is_number_unsigned()) return want >= 0 && n.get<uint64_t>() == uint64_t(want);
  return n.is_number_integer() && n.get<int64_t>() == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The page's requests are read with a bound on their nesting; what passes
  // it is what the parser reads.
  const json bounded = Kestrane::Platform::ParseBoundedJson(input);
  const json j = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    FUZZ_CHECK(bounded.is_discarded());
    return 0;
  }
  if (!bounded.is_discarded()) FUZZ_CHECK(bounded == j);
  // The reader below gets any depth: refusing it must not walk it.

  // The page's object table: odd handles are known, each always the same object.
  std::map<int64_t, ScriptObjectRef> table;
  const ObjectResolver resolve = [&](int64_t handle) -> ScriptObjectRef {
    if (handle % 2 == 0) return nullptr;
    auto& slot = table[handle];
    if (!slot) slot = std::make_shared<PageObject>(handle);
    return slot;
  };

  ScriptValue value;
  std::string error;
  if (!JsonToValue(j, resolve, &value, &error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  // A tagged integer is read as the number it says, never wrapped.
  if (j.is_object() && j.contains("v") && j["v"].is_number_integer()) {
    const json& v = j["v"];
    switch (value.type()) {
      case VT_I4:
      case VT_INT:
        FUZZ_CHECK(IsNumber(v, value.intValue()));
        break;
      case VT_UI4:
        FUZZ_CHECK(IsNumber(v, value.uintValue()));
        break;
      case VT_BOOL:
        FUZZ_CHECK(IsNumber(v, value.boolBits()) || IsNumber(v, uint16_t(value.boolBits())));
        break;
      default:
        break;
    }
  }

  const json tagged = ValueToJson(value);
  // Strict dump: the text sent to the page must be valid UTF-8.
  const std::string text = tagged.dump();
  const json reread = json::parse(text, nullptr, false);
  FUZZ_CHECK(!reread.is_discarded());
  if (value.type() == VT_R8 && !std::isfinite(value.doubleValue())) {
    // JSON has no infinity; the page gets null.
    FUZZ_CHECK(reread.at("v").is_null());
    return 0;
  }
  ScriptValue again;
  FUZZ_CHECK(JsonToValue(reread, resolve, &again, &error));
  FUZZ_CHECK(again == value);
  return 0;
}
