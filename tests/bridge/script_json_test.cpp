/*
 * Checks the conversion between JSON and ScriptValue. JsonToValue reads plain JSON scalars, and
 * objects tagged with a numeric "vt" and an optional "v". It refuses anything else and writes a
 * message into its error out-parameter. ValueToJson writes every value as a tagged object whose
 * first key is "vt". The tests pass nullptr as the handle resolver when no object is involved.
 * Where one is, they pass a lambda that maps handle 7 back to the test object.
 */
#include "bridge/script_json.h"

#include <gtest/gtest.h>

namespace Kestrane::UI {
namespace {

using nlohmann::json;

// A minimal ScriptObject whose handle is 7, so the round-trip test can resolve the handle written
// by ValueToJson back to this same instance.
class Obj final : public ScriptObject {
 public:
  int32_t InvokeMember(WStringView, const std::vector<ScriptValue>&, ScriptValue*) override {
    return 0;
  }
  int64_t Handle() const override { return 7; }
};

TEST(ScriptJson, PlainJsonIsReadAsTheScriptEngineMarshalsIt) {
  // Each case pairs JSON text with the expected value. A whole number within int32 becomes Int, so
  // "5.0" gives Int(5), while 2147483648 (one past INT32_MAX) gives Double. In a tagged object, vt
  // picks the kind, and {"vt":0} is the empty value.
  struct Case {
    const char* in;
    ScriptValue out;
  } cases[] = {
      {"5", ScriptValue::Int(5)},
      {"-2147483648", ScriptValue::Int(INT32_MIN)},
      {"2147483648", ScriptValue::Double(2147483648.0)},
      {"5.0", ScriptValue::Int(5)},
      {"1.5", ScriptValue::Double(1.5)},
      {"\"text\"", ScriptValue::String(u"text")},
      {"true", ScriptValue::Bool(true)},
      {"false", ScriptValue::Bool(false)},
      {"null", ScriptValue()},
      {"{\"vt\":19,\"v\":4294967295}", ScriptValue::UInt(0xFFFFFFFFu)},
      {"{\"vt\":22,\"v\":-1}", ScriptValue::PlainInt(-1)},
      {"{\"vt\":11,\"v\":1}", ScriptValue::BoolBits(1)},
      {"{\"vt\":5,\"v\":2}", ScriptValue::Double(2)},
      {"{\"vt\":0}", ScriptValue()},
      {"\"\\u00e4\\u4e2d\"", ScriptValue::String(u"ä中")},
  };
  for (const auto& c : cases) {
    ScriptValue v;
    std::string error;
    ASSERT_TRUE(JsonToValue(json::parse(c.in), nullptr, &v, &error)) << c.in << ": " << error;
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST(ScriptJson, WhatCannotBeAValueIsRefused) {
  // Every input here is refused: an untagged array or object, a tag whose v is missing or has the
  // wrong type, a number outside the tagged kind's range (4294967296 is one past uint32, -1 is
  // negative for vt 19), a vt of 12, or a vt given as a string.
  for (const char* in :
       {"[1]", "{}", "{\"vt\":3}", "{\"vt\":3,\"v\":\"x\"}", "{\"vt\":3,\"v\":4294967296}",
        "{\"vt\":19,\"v\":-1}", "{\"vt\":3,\"v\":18446744073709551615}",
        "{\"vt\":11,\"v\":18446744073709551615}", "{\"vt\":22,\"v\":9223372036854775808}",
        "{\"vt\":9,\"ref\":3}", "{\"vt\":12,\"v\":1}", "{\"vt\":\"3\"}"}) {
    ScriptValue v;
    std::string error;
    EXPECT_FALSE(JsonToValue(json::parse(in), nullptr, &v, &error)) << in;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ScriptJson, AValueOfAnyDepthIsRefusedWithAShortMessage) {
  // Built without the parser, so nothing bounded it: the decoder itself must
  // neither copy nor print it whole.
  json deep = json::array();
  // Moving each level into a new outer array builds 200000 levels without copying the tree.
  for (int i = 0; i < 200000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  ScriptValue v;
  std::string error;
  EXPECT_FALSE(JsonToValue(deep, nullptr, &v, &error));
  // The message starts with the value's opening brackets but stays under 100 characters, so only a
  // prefix of the value is printed.
  EXPECT_EQ(error.rfind("not a script value: [[[[", 0), 0u) << error.substr(0, 200);
  EXPECT_LT(error.size(), 100u) << error.substr(0, 200);
  json tagged = json::object();
  tagged["vt"] = 8;
  // The same deep array under vt 8 must be refused on its type alone, with a fixed message.
  tagged["v"] = std::move(deep);
  error.clear();
  EXPECT_FALSE(JsonToValue(tagged, nullptr, &v, &error));
  EXPECT_EQ(error, "vt 8 needs a string");
}

TEST(ScriptJson, ValuesRoundTripThroughTheirTags) {
  auto obj = std::make_shared<Obj>();
  ScriptValue values[] = {
      ScriptValue(),           ScriptValue::Int(-3),      ScriptValue::String(u"中文 \"q\""),
      ScriptValue::Bool(true), ScriptValue::BoolBits(1),  ScriptValue::Double(0.25),
      ScriptValue::UInt(7),    ScriptValue::PlainInt(-8), ScriptValue::Object(obj)};
  for (const auto& v : values) {
    // ordered_json keeps insertion order, which lets the next line check that vt is written first.
    nlohmann::ordered_json tagged = ValueToJson(v);
    EXPECT_EQ(tagged.begin().key(), "vt");
    ScriptValue back;
    std::string error;
    // Dumping and reparsing sends the tagged form through text; the resolver gives back the test
    // object only for handle 7.
    ASSERT_TRUE(JsonToValue(
        json::parse(tagged.dump()), [&](int64_t h) { return h == 7 ? obj : nullptr; }, &back,
        &error))
        << tagged.dump() << ": " << error;
    EXPECT_EQ(back, v) << tagged.dump();
  }
  EXPECT_EQ(ValueToJson(ScriptValue::Int(5)).dump(), "{\"vt\":3,\"v\":5}");
  // Lone surrogates cannot be UTF-8: they are replaced, the JSON stays valid.
  std::u16string broken = u"a";
  // 0xD800 is a high surrogate with no low surrogate after it, so it comes out as the three UTF-8
  // bytes of U+FFFD.
  broken.push_back(char16_t(0xD800));
  EXPECT_EQ(ValueToJson(ScriptValue::String(broken))["v"], "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace Kestrane::UI
