// The hosts-file patterns under PCRE2 mean what they mean to ECMAScript:
// every pattern and text below goes through both our matcher and
// libstdc++'s std::regex (ECMAScript, case-insensitive), and the matches a
// replace-all walk finds must be the same, place for place.
#include "engine/ecma_regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/check_fix_host.h"

namespace Kestrane::Assistant {
namespace {

using Span = EcmaRegex::Span;
using namespace std::string_literals;

// The matches std::regex_iterator walks, or nothing when the pattern is
// refused.
std::optional<std::vector<Span>> StdMatches(const std::string& pattern, const std::string& text) {
  std::regex re;
  try {
    re.assign(pattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
  std::vector<Span> spans;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    size_t begin = static_cast<size_t>(it->position(0));
    spans.push_back({begin, begin + static_cast<size_t>(it->length(0))});
  }
  return spans;
}

std::optional<std::vector<Span>> OurMatches(const std::string& pattern, const std::string& text,
                                            bool machineCode = true) {
  EcmaRegex::Limits limits;
  limits.machineCode = machineCode;
  EcmaRegex re(pattern, true, limits);
  if (!re.valid()) return std::nullopt;
  std::vector<Span> spans;
  EXPECT_NE(re.FindAll(text, &spans), EcmaRegex::Outcome::Failed) << pattern;
  return spans;
}

std::string Show(const std::optional<std::vector<Span>>& spans) {
  if (!spans) return "(invalid pattern)";
  std::string s;
  for (const Span& m : *spans)
    s += "[" + std::to_string(m.begin) + "," + std::to_string(m.end) + ")";
  return s.empty() ? "(no match)" : s;
}

struct Case {
  const char* what;
  std::string entryOrPattern;
  std::string text;
  size_t expectedMatches;  // so that a case cannot pass by both sides refusing it
};

// Both ways PCRE2 runs a pattern: machine code, and the interpreter with
// its step count.
void ExpectSameMatches(const std::string& pattern, const Case& c) {
  SCOPED_TRACE(std::string(c.what) + ": pattern \"" + pattern + "\"");
  auto theirs = StdMatches(pattern, c.text);
  for (bool machineCode : {true, false}) {
    SCOPED_TRACE(machineCode ? "machine code" : "interpreter");
    auto ours = OurMatches(pattern, c.text, machineCode);
    EXPECT_EQ(Show(ours), Show(theirs));
    EXPECT_EQ(ours ? ours->size() : size_t(-1), c.expectedMatches) << Show(ours);
  }
}

constexpr size_t kInvalid = size_t(-1);

TEST(EcmaRegexTest, HostLinePatternsMatchAsStdRegexDoes) {
  // Texts as the handler holds them: LF line ends, one LF added before and after.
  const Case cases[] = {
      {"the name alone after an address", "bank.example.com", "\n1.2.3.4 bank.example.com\n", 1},
      {"tabs and several blanks", "bank.example.com", "\n 1.2.3.4\t\t bank.example.com \t\n", 1},
      {"one more label in front", "bank.example.com", "\n1.2.3.4 www.bank.example.com\n", 0},
      {"another name first", "bank.example.com", "\n1.2.3.4 other bank.example.com\n", 0},
      {"another name after", "bank.example.com", "\n1.2.3.4 bank.example.com other\n", 0},
      {"upper case", "bank.example.com", "\n1.2.3.4 BANK.EXAMPLE.COM\n", 1},
      {"upper case entry", "BANK.Example.COM", "\n1.2.3.4 bank.example.com\n", 1},
      {"comment ending in a letter, another line after", "bank.example.com",
       "\n1.2.3.4 bank.example.com #note\n5.6.7.8 x\n", 0},
      {"comment ending in a blank", "bank.example.com",
       "\n1.2.3.4 bank.example.com #note \n5.6.7.8 x\n", 1},
      {"comment before an empty line", "bank.example.com",
       "\n1.2.3.4 bank.example.com #note\n\n5.6.7.8 x\n", 1},
      {"comment on the last line", "bank.example.com", "\n1.2.3.4 bank.example.com #note\n\n", 1},
      {"a commented-out line", "bank.example.com", "\n# 1.2.3.4 bank.example.com\n", 0},
      {"two adjacent lines: the first consumes the second's LF", "bank.example.com",
       "\n1.2.3.4 bank.example.com\n5.6.7.8 bank.example.com\n", 1},
      {"two lines apart", "bank.example.com",
       "\n1.2.3.4 bank.example.com\n#\n5.6.7.8 bank.example.com\n", 2},
      {"CR-only line ends hide the line", "bank.example.com",
       "\n1.2.3.4 x.com\r1.2.3.4 bank.example.com\r\n", 0},
      {"a CR before the LF is white space", "bank.example.com", "\n1.2.3.4 bank.example.com\r\n",
       1},
      {"lines of address characters run together", "bank.example.com",
       "\n1.2.3.4\n\n 5.6 bank.example.com\n", 1},
      {"the dot is escaped: a-b", "a.b", "\n1.2.3.4 a-b\n", 0},
      {"the dot is escaped: a.b", "a.b", "\n1.2.3.4 a.b\n", 1},
      {"an asterisk repeats: none", "ban*k.com", "\n1.2.3.4 bak.com\n", 1},
      {"an asterisk repeats: many", "ban*k.com", "\n1.2.3.4 bannnk.com\n", 1},
      {"an open group", "bank(", "\n1.2.3.4 bank(\n", kInvalid},
      {"a closing group", "bank)", "\n1.2.3.4 bank)\n", kInvalid},
      {"an open class", "bank[", "\n1.2.3.4 bank[\n", kInvalid},
      {"a counted repeat", "a{2}.com", "\n1.2.3.4 aa.com\n", 1},
      {"a counted repeat not met", "a{2}.com", "\n1.2.3.4 a.com\n", 0},
      {"a digit class", "host\\d.com", "\n1.2.3.4 host7.com\n", 1},
      {"an end anchor never matches inside", "bank$", "\n1.2.3.4 bank\n", 0},
      {"a start anchor never matches inside", "^bank", "\n1.2.3.4 bank\n", 0},
      {"an alternative", "a.com|b.com", "\n1.2.3.4 b.com\n", 1},
      {"a class", "[ab].com", "\n1.2.3.4 B.com\n", 1},
      {"a lazy repeat", "?bank", "\n1.2.3.4 bank\n", 1},
      {"an empty alternative matches everywhere", "a||b", "\nab\n", 5},
      {"a word boundary", "\\bbank", "\n1.2.3.4 bank\n", 1},
      {"a back-reference", "(a)\\1.com", "\n1.2.3.4 aa.com\n", 1},
      {"an escaped letter code", "\\x62ank", "\n1.2.3.4 bank\n", 1},
      {"a four-digit code", "\\u0062ank", "\n1.2.3.4 bank\n", 1},
      {"NUL bytes in the text", "bank.com", "\n1.2.3.4 bank.com\n\0\n1.2 bank.com\n"s, 2},
      {"NUL in the name", "ba\0nk"s, "\n1.2.3.4 ba\0nk\n"s, 1},
      {"bytes above ASCII", "b\xC3\xA4nk", "\n1.2.3.4 B\xC3\xA4NK\n", 1},
      {"an empty file", "bank.com", "\n\n", 0},
      {"an empty name", "", "\n1.2.3.4\n\n", 1},
  };
  for (const Case& c : cases) ExpectSameMatches(BuildHostLinePattern(c.entryOrPattern), c);
}

TEST(EcmaRegexTest, OptionsGiveEcmaScriptMeaning) {
  const Case cases[] = {
      {"dot stops at LF", "a.c", "a\nc", 0},
      {"dot stops at CR", "a.c", "a\rc", 0},
      {"dot takes NUL, tab and high bytes", "a.c.e.g", "a\0c\te\xFFg"s, 1},
      {"end anchor only at the very end", "c$", "abc\n", 0},
      {"end anchor at the end", "c$", "abc", 1},
      {"start anchor only at the start", "^b", "a\nb", 0},
      {"white space includes VT and FF", "a\\s\\s\\sb", "a\v\f\rb", 1},
      {"white space excludes high bytes", "a\\sb",
       "a\xA0"
       "b",
       0},
      {"word characters are ASCII", "\\w+",
       "ab\xC3\xA4"
       "c",
       2},
      {"case folding is ASCII", "[a-z]+", "ABC", 1},
      {"case folding of high bytes is none", "\xC3\xA4", "\xC3\x84", 0},
      {"a two-digit code", "\\x41", "a", 1},
      {"a four-digit code", "\\u0041", "a", 1},
      {"an empty class matches nothing", "a[]", "a", 0},
      {"a negated empty class matches anything", "a[^]", "a\n", 1},
      {"lookahead", "(?=a)a", "ba", 1},
      {"negative lookahead", "(?!a)\\w", "ab", 1},
      {"a non-capturing group", "(?:ab)+", "abab", 1},
      {"empty matches advance one by one", "x*", "ab", 3},
      {"a counted range", "a{2,3}", "aaaa", 1},
      {"nothing to repeat", "*a", "a", kInvalid},
      {"an unmatched bracket", "a]", "a]", 1},
  };
  for (const Case& c : cases) ExpectSameMatches(c.entryOrPattern, c);
}

// Where the two engines part. PCRE2 is set up to follow the ECMAScript
// grammar; libstdc++ strays from it in a few places, and PCRE2 has syntax
// of its own that ECMAScript lacks. None of it occurs in a host name: an
// entry that uses it is checked as PCRE2 reads it. The table keeps each
// difference in view (so a library update that changes one shows here).
TEST(EcmaRegexTest, WhereStdRegexAndPcre2Differ) {
  const struct {
    const char* what;
    std::string pattern, text;
    const char* stdRegex;  // what libstdc++ finds
    const char* pcre2;     // what we find
  } cases[] = {
      // libstdc++ strays from ECMAScript, PCRE2 keeps to it:
      {"a back-reference to a group that did not take part matches empty", "(a)|\\1b", "b",
       "(no match)", "[0,1)"},
      {"the same inside a host line", BuildHostLinePattern("(?:(x)|y)\\1.com"), "\n1.2.3.4 y.com\n",
       "(no match)", "[0,15)"},
      {"a back-reference before its group", "\\1(a)", "a", "(invalid pattern)", "[0,1)"},
      {"a control letter", "\\cJ", "\n", "(no match)", "[0,1)"},
      {"a repeat of a repeat is an error (an entry starting with an asterisk)",
       BuildHostLinePattern("*.bank.com"), "\n1.2.3.4 x.bank.com\n", "(no match)",
       "(invalid pattern)"},
      // ECMAScript reads a lone brace as a character; libstdc++ refuses it.
      {"a brace that is no repeat", "a{", "a{", "(invalid pattern)", "[0,2)"},
      // PCRE2's own syntax, which ECMAScript does not have:
      {"lookbehind", "(?<=a)b", "ab", "(invalid pattern)", "[1,2)"},
      {"named group", "(?<n>a)", "a", "(invalid pattern)", "[0,1)"},
      {"inline option", "(?s)a.", "a\n", "(invalid pattern)", "[0,2)"},
      {"atomic group", "(?>a+)a", "aa", "(invalid pattern)", "(no match)"},
      // Read by both, with different meanings: a repeat after a repeat is
      // possessive to PCRE2 (an entry that starts with "+" makes the address
      // part give nothing back), and \Q...\E quotes text where ECMAScript
      // sees the letters Q and E.
      {"possessive repeat", BuildHostLinePattern("+1.com"), "\n1.2.3.4 1.com\n", "[0,15)",
       "(no match)"},
      {"quoted text", "\\Qa.b\\E", "Qaxb a.b", "(no match)", "[5,8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Show(StdMatches(c.pattern, c.text)), c.stdRegex);
    EXPECT_EQ(Show(OurMatches(c.pattern, c.text)), c.pcre2);
  }
}

TEST(EcmaRegexTest, ReplaceAllDropsEveryMatch) {
  EcmaRegex re(BuildHostLinePattern("bank.com"), true);
  ASSERT_TRUE(re.valid()) << re.error();
  std::string out;
  EXPECT_EQ(re.ReplaceAll("\n1 bank.com\n#\n2 BANK.com #x \nkeep\n", "\n", &out),
            EcmaRegex::Outcome::Found);
  EXPECT_EQ(out, "\n#\nkeep\n");
  EXPECT_EQ(re.ReplaceAll("\nkeep\n", "\n", &out), EcmaRegex::Outcome::NotFound);
  EXPECT_EQ(out, "\nkeep\n");
  EcmaRegex broken("(", true);
  EXPECT_FALSE(broken.valid());
  EXPECT_NE(broken.error(), "");
  EXPECT_EQ(broken.ReplaceAll("x", "\n", &out), EcmaRegex::Outcome::Failed);
}

TEST(EcmaRegexTest, PatternsTooDeepOrTooLongAreRefused) {
  auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_TRUE(EcmaRegex(nested(200), true).valid());
  EXPECT_FALSE(EcmaRegex(nested(251), true).valid());
  EXPECT_FALSE(EcmaRegex(nested(100000), true).valid());
  EXPECT_TRUE(EcmaRegex(std::string(20000, 'a'), true).valid());
  EXPECT_FALSE(EcmaRegex(std::string(70000, 'a'), true).valid());
}

TEST(EcmaRegexTest, RunawaySearchesFailAtTheirLimits) {
  // Nested repeats over a long run that cannot end in a match: exponential
  // backtracking, stopped by the match limit.
  EcmaRegex::Limits small;
  small.match = 100000;
  EcmaRegex nested("(a+)+$", true, small);
  ASSERT_TRUE(nested.jitted());
  ASSERT_TRUE(nested.valid());
  EcmaRegex::Span found;
  std::string text(40, 'a');
  text += 'b';
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nested.Search(text, 0, &found), EcmaRegex::Outcome::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "the limit did not stop the search";
  std::vector<EcmaRegex::Span> all;
  EXPECT_EQ(nested.FindAll(text, &all), EcmaRegex::Outcome::Failed);
  // The same pattern where it matches at once.
  EXPECT_EQ(nested.Search("aaa", 0, &found), EcmaRegex::Outcome::Found);
  EXPECT_EQ(found, (Span{0, 3}));
}

TEST(EcmaRegexTest, LinesOfDigitsAndBlanksAreSearchedInBoundedTime) {
  // "[\s\d\.]+" runs from every line start to the end of the file, and a
  // name that starts with a digit makes it give back one place at a time.
  std::string text = "\n";
  for (int i = 0; i < 20000; ++i) text += "1 2 3 4 " + std::to_string(i) + " 5.6\n";
  text += "1.2.3.4 x 163.com\n";
  const std::string pattern = BuildHostLinePattern("163.com");
  EcmaRegex::Span found;

  // Machine code skips the starting places a failed run already covered.
  EcmaRegex jit(pattern, true);
  ASSERT_TRUE(jit.jitted()) << "PCRE2 without machine code on this platform";
  EXPECT_EQ(jit.Search(text, 0, &found), EcmaRegex::Outcome::NotFound);

  // The interpreter counts its steps over all starting places: the search
  // stops at the limit instead of taking quadratic time.
  EcmaRegex::Limits limits;
  limits.machineCode = false;
  limits.interpreterSteps = 1'000'000;
  EcmaRegex interpreter(pattern, true, limits);
  ASSERT_TRUE(interpreter.valid());
  EXPECT_FALSE(interpreter.jitted());
  EXPECT_EQ(interpreter.Search(text, 0, &found), EcmaRegex::Outcome::Failed);
  // Each search has the whole budget again: a short text is searched.
  EXPECT_EQ(interpreter.Search("\n1 2 163.com\n", 0, &found), EcmaRegex::Outcome::Found);
  EXPECT_EQ(found, (Span{0, 13}));
}

}  // namespace
}  // namespace Kestrane::Assistant
