// JSON from outside read with a bound on its nesting, and the short text of
// a value that error messages quote.
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace Kestrane::Platform {
namespace {

using json = nlohmann::json;

std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(BoundedJson, NestingUpToTheBoundIsReadAndDeeperIsDiscarded) {
  const int most = kMaxJsonDepth;
  struct Case {
    const char* what;
    std::string text;
    bool read;
  } cases[] = {
      {"arrays at the bound", Nested("[", "1", "]", most), true},
      {"arrays one deeper", Nested("[", "1", "]", most + 1), false},
      {"objects at the bound", Nested("{\"a\":", "1", "}", most), true},
      {"objects one deeper", Nested("{\"a\":", "1", "}", most + 1), false},
      {"mixed, one deeper", "{\"x\":" + Nested("[{\"a\":", "1", "}]", most / 2) + "}", false},
      // Brackets inside strings are text, not nesting.
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"200,000 deep", Nested("[", "", "]", 200000), false},
      {"200,000 deep, unclosed", std::string(200000, '['), false},
      {"200,000 deep inside a tagged value",
       "[\"callc\",\"f\",{\"vt\":8,\"v\":" + Nested("[", "", "]", 200000) + "}]", false},
      {"not JSON", "{not json", false},
  };
  for (const auto& c : cases) {
    const json doc = ParseBoundedJson(c.text);
    EXPECT_EQ(!doc.is_discarded(), c.read) << c.what;
    const nlohmann::ordered_json ordered = ParseBoundedJson<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(!ordered.is_discarded(), c.read) << c.what << " (ordered)";
    if (c.read) EXPECT_EQ(doc, json::parse(c.text)) << c.what << ": read as the parser reads it";
  }
  // A caller may ask for less.
  EXPECT_TRUE(ParseBoundedJson("[[1]]", 2).is_array());
  EXPECT_TRUE(ParseBoundedJson("[[[1]]]", 2).is_discarded());
}

TEST(BoundedJson, APrefixIsShortWholeOnCharactersAndSafeForAnyValue) {
  // A value 200,000 deep built without the parser: quoting it must not recurse.
  json deep = json::array();
  for (int i = 0; i < 200000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  struct Case {
    const char* what;
    json value;
    size_t most;
    std::string expected;
  } cases[] = {
      {"a short value whole", json::parse(R"({"a":[1,"x",null],"b":{}})"), 64,
       R"({"a":[1,"x",null],"b":{}})"},
      {"an array cut", json::parse("[1,2,3,4,5,6,7,8,9]"), 6, "[1,2,3..."},
      {"a deep value cut", std::move(deep), 10, "[[[[[[[[[[..."},
      {"a long string cut", json(std::string(1000, 'a')), 5, "\"aaaa..."},
      // "中" is three bytes: a cut inside it falls back to before it.
      {"cut before a character", json("ab中文"), 5, "\"ab..."},
  };
  for (auto& c : cases) EXPECT_EQ(JsonPrefix(c.value, c.most), c.expected) << c.what;
}

}  // namespace
}  // namespace Kestrane::Platform
