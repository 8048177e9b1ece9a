// The platform's text helpers: UTF-8/UTF-16 conversion of bad input, the
// case rules (platform folding against ASCII-only), trimming and hex digits.
#include "platform/text.h"

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace Kestrane::Platform {
namespace {

// One decoding case: the raw bytes, the UTF-16 text they must decode to, and the length
// Utf8SequenceLength must give at offset 0.
struct Utf8Case {
  const char* name;
  std::string bytes;
  WString wide;
  // A valid first character gives its byte count, for example 2 for the two bytes of U+00E9. The
  // value is never checked for "Empty", where there is no offset 0.
  size_t firstLength;  // Utf8SequenceLength at 0: 0 when the first sequence is bad
};

// The first six rows are valid at each length. Stray continuation bytes and bytes that are no lead
// give one U+FFFD per byte, so the five-byte lead gives five. A lead that is followed by all its
// continuation bytes, but that decodes to an overlong form, a surrogate or a value past U+10FFFF,
// gives a single U+FFFD.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", u"", 0},
    {"Ascii", "a/Z", u"a/Z", 1},
    {"TwoBytes", "\xC3\xA9", u"\u00E9", 2},
    {"ThreeBytes", "\xE2\x82\xAC", u"\u20AC", 3},
    {"FourBytesBecomeAPair", "\xF0\x9F\x98\x80", u"\U0001F600", 4},
    {"LargestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", 4},
    {"LoneContinuationBytes", "\x80\xBF", u"\uFFFD\uFFFD", 0},
    {"NoLeadByte",
     "\xFF"
     "a",
     u"\uFFFDa", 0},
    {"FiveByteLeadIsNoLead", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", 0},
    // A bad sequence of full length counts once, not once a byte.
    {"OverlongSlash", "\xC0\xAF", u"\uFFFD", 0},
    {"OverlongThree", "\xE0\x80\xAF", u"\uFFFD", 0},
    {"OverlongFour",
     "\xF0\x80\x80\xAF"
     "b",
     u"\uFFFDb", 0},
    {"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD", 0},
    {"BeyondUnicode", "\xF4\x90\x80\x80", u"\uFFFD", 0},
    // A cut sequence claims only the continuation bytes that are there.
    {"CutAtTheEnd", "\xE2\x82", u"\uFFFD", 0},
    {"CutByAscii",
     "\xE2\x82"
     "A",
     u"\uFFFDA", 0},
    {"LeadThenLead", "\xC3\xC3\xA9", u"\uFFFD\u00E9", 0},
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// A parameterised fixture with no state. Each row of kUtf8Cases becomes one test, named by the
// generator below.
class Utf8Decoding : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, ReplacesEachBadSequenceOnceAndMeasuresTheFirst) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(Utf8ToWide(c.bytes), c.wide);
  // Offset 0 is past the end of the "Empty" bytes, so only non-empty cases are measured.
  if (!c.bytes.empty()) {
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.firstLength);
  }
  // Whatever came in, what goes out is valid UTF-8 that reads back the same.
  const std::string back = WideToUtf8(Utf8ToWide(c.bytes));
  // The loop steps by the measured length. If that length were 0, i would never advance, but the
  // ASSERT returns from the test first.
  for (size_t i = 0; i < back.size(); i += Utf8SequenceLength(back, i)) {
    ASSERT_NE(Utf8SequenceLength(back, i), 0u) << "at " << i;
  }
  // Decoding the re-encoded bytes must give the same UTF-16 text, so each U+FFFD must have gone
  // out as a valid sequence.
  EXPECT_EQ(Utf8ToWide(back), c.wide);
}

// gtest names must be made of letters, digits and underscores, which is why each case name is one
// such word.
INSTANTIATE_TEST_SUITE_P(Text, Utf8Decoding, testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row is the first or last code point of one UTF-8 length. AppendUtf8 must switch from one
// byte to two between 0x7F and 0x80, and so on up to four bytes at 0x10FFFF.
TEST(Utf8Encoding, EachLengthBoundaryAndLoneSurrogates) {
  const struct {
    char32_t codePoint;
    std::string bytes;
  } boundaries[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& b : boundaries) {
    std::string out;
    AppendUtf8(out, b.codePoint);
    EXPECT_EQ(out, b.bytes) << std::hex << uint32_t(b.codePoint);
    // The length measured at the start of a freshly encoded character must cover the whole output,
    // which ties AppendUtf8 to Utf8SequenceLength.
    EXPECT_EQ(Utf8SequenceLength(out, 0), out.size()) << std::hex << uint32_t(b.codePoint);
  }
  // The three-byte UTF-8 form of U+FFFD, which WideToUtf8 writes for each unpaired surrogate.
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(WideToUtf8(WString(1, char16_t(0xD800))), replacement);
  // A lone low surrogate is replaced, and the ASCII letter after it still comes through unchanged.
  EXPECT_EQ(WideToUtf8(WString(1, char16_t(0xDC00)) + u"a"), replacement + "a");
  // A high surrogate followed by another high one: two replacements.
  EXPECT_EQ(WideToUtf8(WString{char16_t(0xD83D), char16_t(0xD83D)}), replacement + replacement);
  // A proper pair becomes one four-byte sequence, not two replacements.
  EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf16Bytes, LittleEndianUnitsAppendedAfterWhatIsThere) {
  std::vector<uint8_t> out = {0xAA};
  // The byte 0xAA that was already there must stay first. Each unit is written low byte first:
  // U+20AC gives AC 20, and U+1F600 goes out as the pair D83D DE00, that is 3D D8 00 DE.
  AppendUtf16Le(out, u"A\u00E9\u20AC\U0001F600");
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00,
                                       0xDE}));
}

// The rows compare pairs of words from several scripts. The last two rows check that a length
// mismatch fails and that two empty strings are equal.
TEST(TextCase, PlatformFoldingCoversLettersBeyondAscii) {
  const struct {
    WString a, b;
    bool equal;
  } pairs[] = {
      {u"Software", u"SOFTWARE", true},
      {u"\u00E4rger", u"\u00C4RGER", true},      // Latin-1
      {u"\u00FF", u"\u0178", true},              // y with diaeresis folds outside Latin-1
      {u"\u03B1\u03B2", u"\u0391\u0392", true},  // Greek
      {u"\u0451", u"\u0401", true},              // Cyrillic io
      {u"\u00F7", u"\u00D7", false},             // division and multiplication signs
      {u"ab", u"abc", false},
      {u"", u"", true},
  };
  // The message prints both sides as UTF-8, so a failure is readable.
  for (const auto& p : pairs) {
    EXPECT_EQ(EqualsNoCase(p.a, p.b), p.equal) << WideToUtf8(p.a) << " / " << WideToUtf8(p.b);
  }
  // Only the drive letter differs in case. The backslashes and the question mark must match
  // exactly.
  EXPECT_TRUE(StartsWithNoCase(u"\\\\?\\C:\\x", u"\\\\?\\c:"));
  EXPECT_TRUE(StartsWithNoCase(u"\u00C4rger", u"\u00E4"));
  // An empty prefix matches any text. A prefix longer than the text never matches.
  EXPECT_TRUE(StartsWithNoCase(u"abc", u""));
  EXPECT_FALSE(StartsWithNoCase(u"ab", u"abc"));
  EXPECT_TRUE(EndsWithNoCase(u"KERNEL32.DLL", u".dll"));
  // A suffix longer than the text fails rather than reading before the text's start.
  EXPECT_FALSE(EndsWithNoCase(u"dll", u".dll"));
  EXPECT_FALSE(EndsWithNoCase(u"a.dlx", u".dll"));
}

// The ASCII variants change only the letters A to Z and a to z. UTF-8 bytes, the characters next
// to the letter ranges, and wide letters past ASCII such as U+00C4 and U+FF21 all stay as they
// are.
TEST(TextCase, AsciiVariantsLeaveEverythingElseAlone) {
  EXPECT_EQ(AsciiLower("Content-TYPE: \xC3\x89t\xC3\xA9"), "content-type: \xC3\x89t\xC3\xA9");
  EXPECT_EQ(AsciiUpper("vid_2f0a \xC3\xA9@[`{"), "VID_2F0A \xC3\xA9@[`{");
  EXPECT_EQ(AsciiLower(u"{F18A0E88}\u00C4\uFF21"), u"{f18a0e88}\u00C4\uFF21");
  // '@' and '`' come just before 'A' and 'a', so a range check that is off by one would change
  // them.
  EXPECT_EQ(AsciiLower('@'), '@');
  EXPECT_EQ(AsciiUpper('`'), '`');
  EXPECT_TRUE(AsciiEqualsNoCase("Content-Type", "content-type"));
  EXPECT_FALSE(AsciiEqualsNoCase("\xC3\xA9", "\xC3\x89"));  // UTF-8 letters are not folded
  // '[' and '{' differ only in bit 0x20, as an upper and a lower letter do. A compare that masked
  // that bit without checking for a letter would call them equal.
  EXPECT_FALSE(AsciiEqualsNoCase("[", "{"));                // differ by the case bit, no letters
  EXPECT_FALSE(AsciiEqualsNoCase("abc", "ab"));
  EXPECT_TRUE(AsciiStartsWithNoCase("utf-16le", "UTF-16"));
  EXPECT_TRUE(AsciiStartsWithNoCase("x", ""));
  EXPECT_FALSE(AsciiStartsWithNoCase("UTF", "UTF-8"));
}

// Each row gives the text, the set of characters to remove, and the expected results of TrimStart,
// TrimEnd and Trim.
TEST(TextTrim, WhichCharactersGoFromWhichEnd) {
  const struct {
    std::string text;
    std::string_view chars;
    std::string start, end, both;
  } cases[] = {
      {"", kBlanks, "", "", ""},
      {" \t \t", kBlanks, "", "", ""},
      {" \ta b\t ", kBlanks, "a b\t ", " \ta b", "a b"},
      {"\r\n a=b \r\n", kBlanks, "\r\n a=b \r\n", "\r\n a=b \r\n", "\r\n a=b \r\n"},
      {"\r\n a=b \r\n", kBlanksAndLineBreaks, "a=b \r\n", "\r\n a=b", "a=b"},
      {"\v\fa\v", kBlanksAndLineBreaks, "\v\fa\v", "\v\fa\v", "\v\fa\v"},
      {"\xC2\xA0x\xC2\xA0", kBlanks, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  // The trace prints the text escaped, so blanks and line breaks can be seen in a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(TrimStart(c.text, c.chars), c.start);
    EXPECT_EQ(TrimEnd(c.text, c.chars), c.end);
    EXPECT_EQ(Trim(c.text, c.chars), c.both);
  }
  EXPECT_EQ(TrimBlanks(u" \t[HKEY_CURRENT_USER\\A] \t"), u"[HKEY_CURRENT_USER\\A]");
  EXPECT_EQ(TrimBlanks(u"\t \t"), u"");
  // TrimBlanks removes only spaces and tabs. U+3000, U+00A0 and the trailing CR therefore stop it
  // at both ends.
  EXPECT_EQ(TrimBlanks(u"\u3000x\u00A0\r"), u"\u3000x\u00A0\r");
  EXPECT_TRUE(IsBlank(u' ') && IsBlank(u'\t'));
  EXPECT_FALSE(IsBlank(u'\n') || IsBlank(u'\u00A0') || IsBlank(u'\u3000') || IsBlank(u'\0'));
}

TEST(TextHex, DigitValuesAndTheirNeighbours) {
  const struct {
    char32_t c;
    int value;
  } cases[] = {
      {U'0', 0},     {U'9', 9},  {U'a', 10}, {U'f', 15}, {U'A', 10},
      {U'F', 15},    {U'/', -1}, {U':', -1}, {U'`', -1}, {U'g', -1},
      {U'@', -1},    {U'G', -1}, {U' ', -1}, {0, -1},    {0xFF10, -1} /* full-width zero */,
      {0x10030, -1},
  };
  // '/' and ':' border the digits, and '`', 'g', '@' and 'G' border the letter ranges. 0x10030 has
  // 0x30, the digit '0', in its low 16 bits, so a function that cut the value to char16_t would
  // return 0 instead of -1.
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << std::hex << uint32_t(c.c);
  // Narrow and wide characters of the program's text pass straight in.
  EXPECT_EQ(HexDigitValue('B'), 11);
  EXPECT_EQ(HexDigitValue(u'c'), 12);
  // 0xB0 keeps 0x30, the digit '0', in its low seven bits, so a function that masked off the top
  // bit would return 0.
  EXPECT_EQ(HexDigitValue(static_cast<char>(0xB0)), -1);  // a byte past ASCII, negative as char
  // 0x0130 has 0x30 as its low byte, so dropping the high byte would also give 0.
  EXPECT_EQ(HexDigitValue(static_cast<char16_t>(0x0130)), -1);
}

TEST(TextHex, EncodesEveryByteValueInTheCaseAsked) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xF0, 0xFF};
  // Without a HexCase argument, the digits a to f come out in lower case.
  EXPECT_EQ(HexEncode(bytes), "000fa5f0ff");
  EXPECT_EQ(HexEncode(bytes, HexCase::Upper), "000FA5F0FF");
  // An empty span gives an empty string.
  EXPECT_EQ(HexEncode(std::span<const uint8_t>()), "");
  // Bytes past 0x7F are negative as char: they must not index before the digits.
  EXPECT_EQ(HexEncode(std::string_view("\x80\xFF"
                                       "A")),
            "80ff41");
}

// Each row gives the text, the limit and the expected result. digits says whether anything was
// read as a number, and negative is reported apart from the magnitude. In the "80000001" row, the
// value fits in 32 bits but is over the limit of 0x80000000, so overflow is measured against the
// limit, not the type. In the twenty-F row, eight Fs make 0xFFFFFFFF, which is within the limit,
// and the ninth F passes it, so reading stops at nine Fs.
TEST(TextHex, ReadsNumbersAsWcstoulDoes) {
  const struct {
    WString text;
    uint64_t limit;
    uint64_t magnitude;
    bool negative, overflow, digits;
  } cases[] = {
      {u"", 0xFFFFFFFF, 0, false, false, false},
      {u" \t\r\n\v\f2F1A0305", 0xFFFFFFFF, 0x2F1A0305, false, false, true},
      {u"0x1f|2", 0xFFFFFFFF, 0x1F, false, false, true},
      {u"0X", 0xFFFFFFFF, 0, false, false, true},   // the 0 is the number, the X ends it
      {u"0xg", 0xFFFFFFFF, 0, false, false, true},  // no digit after 0x: 0 and stop at x
      {u"-0x10", 0xFFFFFFFF, 0x10, true, false, true},
      {u"+ 1", 0xFFFFFFFF, 0, false, false, false},      // no blank after the sign
      {u"\u00A01", 0xFFFFFFFF, 0, false, false, false},  // no-break space is no white space
      {u"FFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF, false, false, true},
      {u"100000000", 0xFFFFFFFF, 0x100000000, false, true, true},
      {u"80000001", 0x80000000, 0x80000001, false, true, true},
      {u"FFFFFFFFFFFFFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFFF, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    // Every field of the result is checked, so a correct magnitude with a wrong flag still fails.
    const HexNumber n = ReadHexNumber(c.text, c.limit);
    EXPECT_EQ(n.magnitude, c.magnitude);
    EXPECT_EQ(n.negative, c.negative);
    EXPECT_EQ(n.overflow, c.overflow);
    EXPECT_EQ(n.digits, c.digits);
  }
}

TEST(TextDecimal, ReadsNumbersAsAtoiDoesAndSaturates) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},
      {" \t\n\v\f\r42x", 42},
      {"+7", 7},
      {"- 1", 0},  // no blank after the sign
      {"0x10", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    // Each text is read both as narrow text and as wide text, and both must agree.
    EXPECT_EQ(ReadDecimalInt32(c.text), c.value) << c.text;
    EXPECT_EQ(ReadDecimalInt32(Utf8ToWide(c.text)), c.value) << c.text;
  }
  // Only ASCII digits count: not full-width or Arabic-Indic ones.
  EXPECT_EQ(ReadDecimalInt32(u"\uFF11"), 0);
  EXPECT_EQ(ReadDecimalInt32(u"1\u0663"), 1);
}

TEST(TextMarkup, EntitiesForTextAndForAttributes) {
  const std::string raw = "a&b <c> \"d\" 'e' \xC3\xA9 &amp;";
  EXPECT_EQ(EscapeMarkupText(raw), "a&amp;b &lt;c&gt; \"d\" 'e' \xC3\xA9 &amp;amp;");
  EXPECT_EQ(EscapeMarkupAttribute(raw), "a&amp;b &lt;c&gt; &quot;d&quot; 'e' \xC3\xA9 &amp;amp;");
  EXPECT_EQ(EscapeMarkupText(""), "");
}

}  // namespace
}  // namespace Kestrane::Platform
