// Splitting of command lines with the platform's rules, and quoting as its
// inverse.
#include <gtest/gtest.h>

#include <random>

#include "platform/processes.h"
#include "platform/text.h"

namespace Kestrane::Platform {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

std::vector<std::string> Narrow(const std::vector<WString>& v) {
  std::vector<std::string> out;
  for (auto& s : v) out.push_back(WideToUtf8(s));
  return out;
}

TEST(SplitCommandLine, FollowsThePlatformRules) {
  const SplitCase cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"a b c", {"a", "b", "c"}},
      {"a \t b\t\tc  ", {"a", "b", "c"}},
      // The program name: quoted up to the next quote, no backslash rules.
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"("C:\dir\"x y)", {R"(C:\dir\)", "x", "y"}},
      {R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
      {R"("abc"def ghi)", {"abc", "def", "ghi"}},
      {R"(")", {""}},
      {R"("a b)", {"a b"}},
      // A leading blank ends an empty program name.
      {" a b", {"", "a", "b"}},
      // Arguments: quotes group, 2n / 2n+1 backslashes before a quote.
      {R"(x "a b c" d e)", {"x", "a b c", "d", "e"}},
      {R"(x "ab\"c" "\\" d)", {"x", R"(ab"c)", R"(\)", "d"}},
      {R"(x a\\\b d"e f"g h)", {"x", R"(a\\\b)", "de fg", "h"}},
      {R"(x a\\\"b c d)", {"x", R"(a\"b)", "c", "d"}},
      {R"(x a\\\\"b c" d e)", {"x", R"(a\\b c)", "d", "e"}},
      {R"(x "a\\" b)", {"x", R"(a\)", "b"}},
      {R"(x \\server\share\ y)", {"x", R"(\\server\share\)", "y"}},
      // A doubled quote inside quotes is a literal quote and the quotes stay open.
      {R"(x a"b"" c d)", {"x", R"(ab" c d)"}},
      {R"(x "say ""hi"" now")", {"x", R"(say "hi" now)"}},
      // Empty and unterminated arguments.
      {R"(x "")", {"x", ""}},
      {R"(x "" "")", {"x", "", ""}},
      {R"(x "unterminated arg)", {"x", "unterminated arg"}},
      {R"(x a""b)", {"x", "ab"}},
      {"x 启动 程序", {"x", "启动", "程序"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(SplitCommandLine(W(c.line))), c.args) << "command line: [" << c.line << "]";
  }
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {R"(a\b\)", R"(a\b\)"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WideToUtf8(QuoteArgument(W(in))), want) << in;
}

// Any list of arguments, quoted and joined, splits back to itself.
TEST(QuoteArgument, RoundTripsThroughSplitting) {
  std::mt19937 rng(20240611);
  const char16_t alphabet[] = {u'a', u'Z', u' ', u'\t', u'"', u'\\', u'\\', u'"', u'启', u'/'};
  std::uniform_int_distribution<int> count(0, 5), length(0, 8),
      pick(0, static_cast<int>(std::size(alphabet)) - 1);
  for (int round = 0; round < 5000; ++round) {
    std::vector<WString> args;
    WString line = u"prog.exe";
    for (int i = count(rng); i > 0; --i) {
      WString arg;
      for (int j = length(rng); j > 0; --j) arg.push_back(alphabet[pick(rng)]);
      line += u" " + QuoteArgument(arg);
      args.push_back(arg);
    }
    auto split = SplitCommandLine(line);
    ASSERT_FALSE(split.empty());
    EXPECT_EQ(split[0], u"prog.exe");
    split.erase(split.begin());
    ASSERT_EQ(Narrow(split), Narrow(args)) << "line: " << WideToUtf8(line);
  }
}

}  // namespace
}  // namespace Kestrane::Platform
