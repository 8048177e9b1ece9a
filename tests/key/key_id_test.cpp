// How the bridge reads the page's key ids.
#include <gtest/gtest.h>

#include <vector>

#include "bridge/routes_key.h"
#include "platform/text.h"

namespace Kestrane::UI {
namespace {

// Splits at bars and commas, drops empty tokens, and reads each token as unsigned hex up to its
// first non-hex character. A token with no digits gives 0, and "123456789" and "-1" both give
// 0xFFFFFFFF.
TEST(KeyIdList, TokensAtBarsAndCommasReadAsUnsignedHex) {
  struct Case {
    const char16_t* list;
    std::vector<uint32_t> ids;
  } cases[] = {
      {u"", {}},
      {u"2F1A0305", {0x2F1A0305}},
      {u"0x2F1A0305", {0x2F1A0305}},
      {u"0X2f1a0305", {0x2F1A0305}},
      {u"1|2,3", {1, 2, 3}},
      {u"1,2|3", {1, 2, 3}},
      {u"||1,,2|", {1, 2}},
      {u"  2F1A0305", {0x2F1A0305}},
      {u"2F1A0305 trailing", {0x2F1A0305}},
      {u"2F1AZZ", {0x2F1A}},
      {u"xyz", {0}},
      {u"0x", {0}},
      {u"FFFFFFFF", {0xFFFFFFFF}},
      {u"123456789", {0xFFFFFFFF}},
      {u"-1", {0xFFFFFFFF}},
      {u"+10", {0x10}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseKeyIdList(c.list), c.ids) << Platform::WideToUtf8(c.list);
}

// Reads the whole text as one signed hex number clamped to the 32-bit signed range, stopping at a
// bar: "80000000" gives 0x7FFFFFFF, "-1" gives 0xFFFFFFFF, and anything below -0x80000000 gives
// 0x80000000.
TEST(SpecificKeyId, TheWholeTextReadsAsSignedHexClamped) {
  struct Case {
    const char16_t* text;
    uint32_t id;
  } cases[] = {
      {u"2F1A0305", 0x2F1A0305},
      {u"0x2F1A0305", 0x2F1A0305},
      {u"", 0},
      {u"key", 0},
      {u"7FFFFFFF", 0x7FFFFFFF},
      {u"80000000", 0x7FFFFFFF},
      {u"FFFFFFFF", 0x7FFFFFFF},
      {u"FFFFFFFFFFFFFFFFFFFF", 0x7FFFFFFF},
      {u"-1", 0xFFFFFFFF},
      {u"-80000000", 0x80000000},
      {u"-FFFFFFFFF", 0x80000000},
      {u"2F1A0305|1", 0x2F1A0305},
      {u" \t10", 0x10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSpecificKeyId(c.text), c.id) << Platform::WideToUtf8(c.text);
}

}  // namespace
}  // namespace Kestrane::UI
