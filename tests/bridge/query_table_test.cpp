// The page host's query entry: commands by keyword, answers built as page
// objects. Most cases run the real program in `tavrelctl session` on a fresh
// machine folder; the object making of the headless host runs in process.
#include "bridge/query_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/headless_host.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::UI {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

// The session's empty value: a vt tag with no "v" member. NotHandled() defaults to it, and it is
// the expected answer of every query that produces nothing.
const json kEmpty = {{"vt", 0}};
// Each helper wraps a plain value with the vt tag the session writes for that kind, so whole
// answers can be compared with EXPECT_EQ; Int(5), for example, is {"vt":3,"v":5}.
json Int(int v) { return json{{"vt", 3}, {"v", v}}; }
json Str(const std::string& v) { return json{{"vt", 8}, {"v", v}}; }
json Bool(bool v) { return json{{"vt", 11}, {"v", v}}; }

// One session input line: the literal "query", then the words as given. Bare JSON strings,
// integers and booleans pass through as they are; a kind bare JSON cannot express (a double, an
// unsigned integer) is written by the tests as a tagged object.
json Query(std::vector<json> words) {
  json line = json::array({"query"});
  for (auto& w : words) line.push_back(std::move(w));
  return line;
}

// The finished run and its standard output parsed as one JSON event per line. Of and Answer scan
// this list in output order, so with duplicates the first match wins.
struct SessionOutput {
  RunResult run;
  std::vector<json> events;

  // Events without an "event" member read as "" through value() and so never match a real kind.
  std::vector<json> Of(const std::string& kind) const {
    std::vector<json> found;
    for (const auto& e : events)
      if (e.value("event", "") == kind) found.push_back(e);
    return found;
  }
  // The query event of line `seq` (from 1); null when there is none.
  json Answer(int64_t seq) const {
    // seq counts every input line, callc lines included, so a query that follows two callc lines
    // has a seq two past its place among the queries.
    for (const auto& e : events)
      if (e.value("event", "") == "query" && e.value("seq", int64_t(0)) == seq) return e;
    return json();
  }
};

// Each test gets its own temporary folder. pc_ is the machine folder inside it, and every program
// call names it with --machine, so Init has to run before any Session.
class QuerySessionTest : public ::testing::Test {
 protected:
  // The profile decides the machine that later queries see. ComponentsAnswerTheirCodesWhenMissing
  // calls this again, after deleting pc_, to test a second profile.
  void Init(const std::string& profile = "win10-x64") {
    RunResult r = Ctl({"machine", "init", "--profile", profile});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Its documents are unsigned on purpose; signatures are tested on their own.
    Testing::SetConfigSignaturePolicy(pc_, "off");
  }

  // Prepends the program path and "--machine pc_", so setup commands and sessions all act on the
  // same folder; input is fed to the program's standard input.
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }

  // All lines go to a single run, one compact dump per line. State that earlier lines set, such as
  // a stored setting or a loaded configuration, is therefore visible to later lines of the same
  // call. An unparsable output line fails the test but is skipped, so the remaining events are
  // still checked.
  SessionOutput Session(const std::vector<json>& lines) {
    std::string input;
    for (const auto& l : lines) input += l.dump() + "\n";
    SessionOutput s;
    s.run = Ctl({"session"}, input);
    EXPECT_EQ(s.run.exitCode, 0) << s.run.err;
    std::istringstream out(s.run.out);
    for (std::string line; std::getline(out, line);) {
      json e = json::parse(line, nullptr, false);
      EXPECT_FALSE(e.is_discarded()) << line;
      if (!e.is_discarded()) s.events.push_back(std::move(e));
    }
    return s;
  }

  // The answers of query lines only, in order, as {handled, value}.
  std::vector<json> Answers(const std::vector<json>& lines) {
    // Position i is answered by seq i+1. A line with no query event gives null, so the result
    // always has exactly one entry per input line.
    SessionOutput s = Session(lines);
    std::vector<json> answers;
    for (size_t i = 0; i < lines.size(); ++i) {
      json e = s.Answer(int64_t(i + 1));
      answers.push_back(e.is_null() ? json() : json::array({e["handled"], e["value"]}));
    }
    return answers;
  }

  // Declared before pc_ because members are initialised in declaration order, and pc_'s
  // initialiser reads dir_.path().
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

// Expected pairs in the {handled, value} shape that Answers builds.
json Handled(const json& value) { return json::array({true, value}); }
json NotHandled(const json& value = kEmpty) { return json::array({false, value}); }

TEST_F(QuerySessionTest, VersionAllIsAnObjectOfTheFourVersionsInNameOrder) {
  Init();
  // seq 1 is "all", and seqs 2 to 5 are the single sub-kinds in name order; the loop below pairs
  // them with names[i] through Answer(i+2).
  SessionOutput s =
      Session({Query({"do_get", "version", "all"}), Query({"do_get", "version", "chrome"}),
               Query({"do_get", "version", "firefox"}), Query({"do_get", "version", "ie"}),
               Query({"do_get", "version", "system"})});
  json all = s.Answer(1);
  ASSERT_TRUE(all.is_object()) << s.run.out;
  EXPECT_EQ(all["handled"], true);
  ASSERT_EQ(all["value"]["vt"], 9) << all;
  const json& members = all["value"]["v"];
  ASSERT_TRUE(members.is_object()) << all;
  // The session keeps the order the members were set in.
  const std::string line = s.run.out.substr(0, s.run.out.find('\n'));
  // The order is searched for in the raw text because nlohmann::json keeps object keys sorted, so
  // the parsed members cannot show it. If any key is missing, its npos is larger than every real
  // offset and one of the comparisons below fails.
  const size_t chrome = line.find("\"chrome\""), firefox = line.find("\"firefox\""),
               ie = line.find("\"ie\""), system = line.find("\"system\"");
  ASSERT_NE(system, std::string::npos) << line;
  EXPECT_LT(chrome, firefox);
  EXPECT_LT(firefox, ie);
  EXPECT_LT(ie, system);
  EXPECT_EQ(members.size(), 4u);
  // Each member is what its own sub-kind answers.
  const char* names[] = {"chrome", "firefox", "ie", "system"};
  for (int i = 0; i < 4; ++i) {
    json one = s.Answer(i + 2);
    EXPECT_EQ(one["handled"], true) << names[i];
    // get<std::string> also requires each member of "all" to be a string, because it throws
    // otherwise.
    EXPECT_EQ(one["value"], Str(members[names[i]].get<std::string>())) << names[i];
  }
  EXPECT_NE(members["ie"], "") << "Internet Explorer 11 is on the default profile";
  EXPECT_NE(members["system"], "");
}

// Every keyword may be given by its number; strings are matched exactly.
TEST_F(QuerySessionTest, KeywordsByNameOrByNumber) {
  Init();
  // Numbers 8, 12 and 14 stand for do_get, version and ie, as the second line's comment states;
  // each mixed line swaps only some of the words.
  const std::vector<json> answers = Answers({
      Query({"do_get", "version", "ie"}),     // 1: the reference answer
      Query({8, 12, 14}),                     // the same by numbers
      Query({"do_get", 12, "ie"}),            // mixed
      Query({8, "version", 14}),              // mixed
      Query({"Do_Get", "version", "ie"}),     // case counts
      Query({"version"}),                     // a sub-keyword is no command
      Query({12, 14}),                        // by number too
      Query({0}),                             // no keyword
      Query({26}),                            // past the table
      Query({-1}),                            //
      Query({true}),                          // another kind
      Query({json{{"vt", 5}, {"v", 8.0}}}),   // a double, even a whole one
      Query({json{{"vt", 19}, {"v", 8}}}),    // an unsigned integer
      Query({"do_get", "version", "opera"}),  // an unknown sub-kind: empty text
      Query({"do_get", "version", 13.5}),     //
      Query({"do_get", "security", "nosuch"}),
      Query({"do_get", "nosuch", "ie"}),
      Query({"do_get"}),
      Query({"extension", "nosuch"}),
      Query({"extension", 11}),
      Query({"nosuch"}),
      Query({9, "nosuch"}),  // do_check by number: a group that is not there
  });
  // answers[i] is the reply to line i+1. All 22 are present because Answers pads a missing reply
  // with null.
  ASSERT_EQ(answers.size(), 22u);
  const json& ie = answers[0];
  ASSERT_EQ(ie[0], true);
  ASSERT_EQ(ie[1]["vt"], 8);
  EXPECT_EQ(answers[1], ie);
  EXPECT_EQ(answers[2], ie);
  EXPECT_EQ(answers[3], ie);
  for (size_t i = 4; i <= 12; ++i) EXPECT_EQ(answers[i], NotHandled()) << "line " << i + 1;
  // An unknown version sub-kind, whether given as text or as a number, still produces an empty
  // string value, yet the query is reported as not handled.
  EXPECT_EQ(answers[13], NotHandled(Str("")));
  EXPECT_EQ(answers[14], NotHandled(Str("")));
  for (size_t i = 15; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], NotHandled()) << "line " << i + 1;
}

// Twenty-five distinct numbers with a minimum of 1 and a maximum of 25 can only be exactly 1 to
// 25, with no gaps.
TEST(QueryKeywordTable, HoldsTwentyFiveFixedNumbers) {
  const auto& t = QueryKeywords();
  EXPECT_EQ(t.size(), 25u);
  std::set<int32_t> numbers;
  for (const auto& [name, number] : t) numbers.insert(number);
  EXPECT_EQ(numbers.size(), 25u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 25);
  struct Case {
    ScriptValue value;
    int32_t number;
  } cases[] = {
      {ScriptValue::String(u"messagebox"), 1},
      {ScriptValue::String(u"do_get"), 8},
      {ScriptValue::String(u"extension"), 11},
      {ScriptValue::String(u"all"), 17},
      {ScriptValue::String(u"antitrojan"), 23},
      {ScriptValue::String(u"keyhooker"), 24},
      {ScriptValue::String(u"protect_screen"), 25},
      {ScriptValue::String(u"windows_update"), 20},
      {ScriptValue::String(u"Com"), 0},
      {ScriptValue::String(u""), 0},
      {ScriptValue::Int(17), 17},
      {ScriptValue::Int(99), 99},
      {ScriptValue::Bool(true), 0},
      {ScriptValue::Double(17), 0},
      {ScriptValue(), 0},
  };
  // Text is matched exactly ("Com" and "" give 0), an Int is passed through even outside the table
  // (99 stays 99), and every other kind, including a whole double, gives 0.
  for (const auto& c : cases) EXPECT_EQ(QueryKeywordOf(c.value), c.number);
}

// As the cases show, tokens are split on '|' and ',' and empty ones are skipped. The prefix picks
// the base (0x for hexadecimal, a leading 0 for octal), and reading stops at the first digit the
// base rejects. Values are clamped to the 32-bit signed range and then stored unsigned, so -1
// becomes 0xFFFFFFFF and -99999999999 becomes 0x80000000. A token with no digits still yields 0
// rather than being dropped.
TEST(QueryKeyIds, TokensReadWithTheBaseTheirPrefixGives) {
  struct Case {
    const char16_t* list;
    std::vector<uint32_t> ids;
  } cases[] = {
      {u"010", {8}},
      {u"10", {10}},
      {u"0x10", {16}},
      {u"0X1f", {31}},
      {u"0", {0}},
      {u"08", {0}},  // octal stops at the 8
      {u"0x", {0}},  // no hexadecimal digit: the 0 alone
      {u" 12abc", {12}},
      {u"-1", {0xFFFFFFFFu}},
      {u"+7", {7}},
      {u"99999999999", {0x7FFFFFFFu}},
      {u"-99999999999", {0x80000000u}},
      {u"2147483648", {0x7FFFFFFFu}},
      {u"-2147483648", {0x80000000u}},
      {u"abc", {0}},
      {u"7|010,0x9", {7, 8, 9}},
      {u"|,7,,|", {7}},
      {u"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseQueryKeyIdList(c.list), c.ids) << Platform::WideToUtf8(c.list);
}

TEST_F(QuerySessionTest, IsKeyConnectReadsOctalWhereTheMethodReadsHexadecimal) {
  Init();
  // The plugged device is the one the answers below find as id 8.
  ASSERT_EQ(Ctl({"usb", "plug", "0000:0008"}).exitCode, 0);
  // callc lines call the method directly and answer with "result" events, not query events. That
  // is why the Query at seq 8 is the eighth line even though only six queries come before it.
  SessionOutput s = Session({
      Query({"is_key_connect", "010"}), Query({"is_key_connect", "10"}),
      Query({"is_key_connect", "0x8"}), Query({"is_key_connect", "16|010"}),
      Query({"is_key_connect", "0x10"}),
      json::array({"callc", "is_key_connect", "010"}),  // hexadecimal: id 0x10
      json::array({"callc", "is_key_connect", "8"}), Query({"is_key_connect", 8}),  // not a list
  });
  // "010" (octal) and "0x8" both name 8, and "16|010" matches through its second id; plain "10"
  // and "0x10" name 10 and 16, so they do not match.
  EXPECT_EQ(s.Answer(1)["value"], Bool(true)) << s.run.out;
  EXPECT_EQ(s.Answer(2)["value"], Bool(false));
  EXPECT_EQ(s.Answer(3)["value"], Bool(true));
  EXPECT_EQ(s.Answer(4)["value"], Bool(true));
  EXPECT_EQ(s.Answer(5)["value"], Bool(false));
  std::vector<json> results = s.Of("result");
  ASSERT_EQ(results.size(), 2u);
  // The method reads "010" as hexadecimal 0x10, which does not match, and "8" as 8, which does.
  EXPECT_EQ(results[0]["value"], Bool(false));
  EXPECT_EQ(results[1]["value"], Bool(true));
  EXPECT_EQ(s.Answer(8)["handled"], true);
  EXPECT_EQ(s.Answer(8)["value"], kEmpty);
}

TEST_F(QuerySessionTest, FirewallListEndsWithThePlatformFirewall) {
  Init();
  const json windowsFirewall = {{"company", "Microsoft Corporation"},
                                {"enable", true},
                                {"name", "Windows Firewall"},
                                {"version", ""}};
  SessionOutput s = Session({Query({"do_get", "security", "firewall"})});
  json only = s.Answer(1);
  EXPECT_EQ(only["handled"], true);
  ASSERT_EQ(only["value"]["vt"], 9) << s.run.out;
  // On a fresh machine the platform firewall is the only entry.
  EXPECT_EQ(only["value"]["v"], json::array({windowsFirewall}));
  // Members in name order.
  EXPECT_NE(s.run.out.find(R"({"company":"Microsoft Corporation","enable":true,"name":"Windows )"
                           R"(Firewall","version":""})"),
            std::string::npos)
      << s.run.out;

  // The added product is listed first and the platform entry last, with its enable flag following
  // the "off" setting.
  ASSERT_EQ(Ctl({"security", "set", "firewall", "off"}).exitCode, 0);
  ASSERT_EQ(Ctl({"security", "add", "firewall", "Wall", "--state", "0x61100"}).exitCode, 0);
  s = Session({Query({"do_get", "security", "firewall"}), Query({21, 21}),
               Query({"do_get", "security", "firewall"})});
  json both = s.Answer(1)["value"]["v"];
  ASSERT_EQ(both.size(), 2u) << s.run.out;
  EXPECT_EQ(both[0]["name"], "Wall");
  EXPECT_EQ(both[0]["enable"], true);
  json off = windowsFirewall;
  off["enable"] = false;
  EXPECT_EQ(both[1], off);
  // Compared as a whole event, so an unhandled answer carries no members beyond these four.
  EXPECT_EQ(s.Answer(2),
            (json{{"event", "query"}, {"seq", 2}, {"handled", false}, {"value", kEmpty}}));
  // ref identifies the list object, and each query builds a fresh one.
  EXPECT_NE(s.Answer(3)["value"]["ref"], s.Answer(1)["value"]["ref"]) << "a new list each time";
}

TEST_F(QuerySessionTest, AntivirusProductsAndWindowsUpdate) {
  Init();
  SessionOutput s = Session({Query({"do_get", "security", "antivirus"})});
  EXPECT_EQ(s.Answer(1)["value"]["v"], json::array()) << s.run.out;

  // The two state words differ, and the test expects Guard to come out with both flags true and
  // Stale with both false.
  ASSERT_EQ(Ctl({"security", "add", "antivirus", "Guard", "--state", "0x61100"}).exitCode, 0);
  ASSERT_EQ(Ctl({"security", "add", "antivirus", "Stale", "--state", "0x60110"}).exitCode, 0);
  ASSERT_EQ(Ctl({"security", "set", "autoupdate", "4"}).exitCode, 0);
  s = Session({Query({"do_get", "security", "antivirus"}),
               Query({"do_get", "security", "windows_update"})});
  json list = s.Answer(1)["value"]["v"];
  ASSERT_EQ(list.size(), 2u) << s.run.out;
  EXPECT_EQ(list[0]["name"], "Guard");
  EXPECT_EQ(list[0]["onAccessScanningEnabled"], true);
  EXPECT_EQ(list[0]["productUptoDate"], true);
  EXPECT_EQ(list[1]["name"], "Stale");
  EXPECT_EQ(list[1]["onAccessScanningEnabled"], false);
  EXPECT_EQ(list[1]["productUptoDate"], false);
  EXPECT_NE(s.run.out.find(R"({"company":"","name":"Guard","onAccessScanningEnabled":true,)"
                           R"("productUptoDate":true,"version":""})"),
            std::string::npos)
      << "members in name order\n"
      << s.run.out;
  // An autoupdate setting of 4 answers true and, further down, 1 answers false.
  EXPECT_EQ(s.Answer(2)["value"], Bool(true));

  ASSERT_EQ(Ctl({"security", "set", "autoupdate", "1"}).exitCode, 0);
  s = Session({Query({"do_get", "security", "windows_update"}), Query({"do_get", "connection"})});
  EXPECT_EQ(s.Answer(1)["value"], Bool(false));
  EXPECT_EQ(s.Answer(2)["handled"], true);
  // "connection" answers a boolean, the kind Bool() tags.
  EXPECT_EQ(s.Answer(2)["value"]["vt"], 11);
}

TEST_F(QuerySessionTest, WrongKindsAreScriptErrorsAndStillHandled) {
  Init();
  struct Case {
    json line;
    const char* text;
  } cases[] = {
      {Query({"save_settings", "k", true}), "save_settings第3个参数使用了不支持的类型！"},
      {Query({"save_settings", "k", 1.5}), "save_settings第3个参数使用了不支持的类型！"},
      {Query({"save_settings", "k"}), "save_settings第3个参数使用了不支持的类型！"},
      {Query({"save_settings", 5, "v"}), "save_settings第2个参数应该为String类型！"},
      {Query({"load_settings", "k", false}), "load_settings第3个参数使用了不支持的类型！"},
      {Query({"load_settings", "k"}), "load_settings第3个参数使用了不支持的类型！"},
      {Query({"load_settings", true, "d"}), "load_settings第2个参数应该为String类型！"},
  };
  std::vector<json> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // The saves above all failed, so this load falls back to its default of 42, and being valid it
  // adds no dialog.
  lines.push_back(Query({"load_settings", "k", 42}));  // nothing was stored
  SessionOutput s = Session(lines);
  std::vector<json> dialogs = s.Of("dialog");
  // Because the last line shows nothing, dialogs pair one to one with cases.
  ASSERT_EQ(dialogs.size(), std::size(cases)) << s.run.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line.dump());
    EXPECT_EQ(dialogs[i]["kind"], 5);
    EXPECT_EQ(dialogs[i]["text"], cases[i].text);
    EXPECT_EQ(dialogs[i]["instruction"], "脚本错误");
    EXPECT_EQ(dialogs[i]["title"], "Tavrel网银助手");
    EXPECT_EQ(s.Answer(int64_t(i + 1))["handled"], true);
    EXPECT_EQ(s.Answer(int64_t(i + 1))["value"], kEmpty);
  }
  EXPECT_EQ(s.Answer(int64_t(lines.size()))["value"], Int(42));
}

TEST_F(QuerySessionTest, SettingsKeepIntegersAndStrings) {
  Init();
  // A load returns the stored value only when the default has the same kind: "n" holds an integer,
  // so asking for it with a string default gives back "d".
  SessionOutput s = Session({
      Query({"save_settings", "n", 5}), Query({"save_settings", "t", "text"}),
      Query({"load_settings", "n", 0}), Query({"load_settings", "t", ""}),
      Query({"load_settings", "n", "d"}),  // stored as an integer: the default
      Query({"load_settings", "never", "d"}),
      json::array({"callc", "load_settings", "n", 0}),  // the same store as the page's
  });
  EXPECT_EQ(s.Answer(1)["value"], Bool(true)) << s.run.out;
  EXPECT_EQ(s.Answer(2)["value"], Bool(true));
  EXPECT_EQ(s.Answer(3)["value"], Int(5));
  EXPECT_EQ(s.Answer(4)["value"], Str("text"));
  EXPECT_EQ(s.Answer(5)["value"], Str("d"));
  EXPECT_EQ(s.Answer(6)["value"], Str("d"));
  ASSERT_EQ(s.Of("result").size(), 1u);
  EXPECT_EQ(s.Of("result")[0]["value"], Int(5));
  EXPECT_TRUE(s.Of("dialog").empty());
}

// No component is installed on a fresh machine; the hook scanner is never
// loaded on 64-bit Windows.
TEST_F(QuerySessionTest, ComponentsAnswerTheirCodesWhenMissing) {
  for (const auto& [profile, hooks] :
       std::vector<std::pair<std::string, int>>{{"win10-x64", -3}, {"win10-x86", -2}}) {
    SCOPED_TRACE(profile);
    // Only the machine folder is deleted, so Init can create a fresh one for the next profile
    // while dir_ stays in place.
    std::filesystem::remove_all(pc_);
    Init(profile);
    std::vector<json> a = Answers({
        Query({"extension", "keyhooker"}), Query({"extension", "protect_screen", true}),
        Query({"extension", "protect_screen", false}), Query({"extension", "antitrojan"}),
        Query({11, 24}), Query({"extension", "protect_screen", 1}),  // only a boolean switches
    });
    // Query({11, 24}) is the same request as "extension keyhooker" given by numbers, so it is
    // checked against the same code.
    EXPECT_EQ(a[0], Handled(Int(hooks)));
    EXPECT_EQ(a[1], Handled(Int(-2)));
    EXPECT_EQ(a[2], Handled(Int(-2)));
    EXPECT_EQ(a[3], Handled(Int(-2)));
    EXPECT_EQ(a[4], Handled(Int(hooks)));
    EXPECT_EQ(a[5], Handled(kEmpty));
  }
}

TEST_F(QuerySessionTest, ComIsANullObjectAndMessagesShowWhatTheyAreGiven) {
  Init();
  // The second messagebox passes its kind as text and its title as a number, and the third passes
  // only a number.
  SessionOutput s = Session({
      Query({"com", "Shell.Application"}),
      Query({"com", "{13709620-C279-11CE-A49E-444553540000}"}),
      Query({"messagebox", "hello", 2, "Title"}),
      Query({"messagebox", "plain", "2", 7}),
      Query({"messagebox", 7}),
  });
  // Any name gives a handled object value with ref 0 and no "v" member.
  EXPECT_EQ(
      s.Answer(1),
      (json{{"event", "query"}, {"seq", 1}, {"handled", true}, {"value", {{"vt", 9}, {"ref", 0}}}}))
      << s.run.out;
  EXPECT_EQ(s.Answer(2)["value"], s.Answer(1)["value"]);
  std::vector<json> d = s.Of("dialog");
  ASSERT_EQ(d.size(), 2u) << s.run.out;
  EXPECT_EQ(d[0]["kind"], 2);
  EXPECT_EQ(d[0]["text"], "hello");
  EXPECT_EQ(d[0]["title"], "Title");
  EXPECT_EQ(d[0]["instruction"], "");
  EXPECT_EQ(s.Answer(3)["value"], Int(1)) << "the OK button";
  // A kind given as text falls back to 0 and a title given as a number to "", while a lone number
  // shows no dialog at all.
  EXPECT_EQ(d[1]["kind"], 0);
  EXPECT_EQ(d[1]["title"], "");
  EXPECT_EQ(s.Answer(5)["handled"], true);
  EXPECT_EQ(s.Answer(5)["value"], kEmpty);
}

// The stand-ins of the programs record every start in the machine folder.
std::vector<json> Starts(const std::string& pc) {
  // Lines that do not parse are skipped, so a partly written last line does not break the read.
  std::vector<json> starts;
  std::istringstream log(Testing::ReadHostFile(pc + "/state/standins.log"));
  for (std::string line; std::getline(log, line);) {
    json start = json::parse(line, nullptr, false);
    if (!start.is_discarded()) starts.push_back(start);
  }
  return starts;
}

TEST_F(QuerySessionTest, OpenIeStartsTheBrowserWithTheAddress) {
  Init();
  // Only the string argument is an address; the first query is still handled.
  SessionOutput s =
      Session({Query({"open_ie", 5}), Query({"open_ie", "https://bank.example/q?a=1"})});
  EXPECT_EQ(s.Answer(1)["handled"], true) << s.run.out;
  EXPECT_EQ(s.Answer(2)["handled"], true);
  EXPECT_EQ(s.Answer(2)["value"], kEmpty);
  // The start is polled for, for up to 20 s, because it is recorded by a separate program after
  // the session has answered.
  ASSERT_TRUE(Testing::WaitFor([&] { return !Starts(pc_).empty(); }, 20))
      << "the browser did not start within 20 s";
  std::vector<json> starts = Starts(pc_);
  ASSERT_EQ(starts.size(), 1u) << "only the address starts it";
  EXPECT_EQ(starts[0]["program"], "iexplore");
  EXPECT_EQ(starts[0]["args"], json::array({"https://bank.example/q?a=1"}));
}

// One registry group whose entry compares the bits under mask 3 with value 3, and two items. Item
// 0 points to a file that does not exist and adds an unknown detect type; item 1 points to a file
// the machine has.
const char kItems[] = R"(<?xml version="1.0" encoding="utf-8"?>
<checkitems>
  <config type="registry">
    <entry type="reg_dword" name="Level" value="3" mask="3">HKCU\Software\Kestrane\Probe</entry>
  </config>
  <item name="missing" cls="driver">
    <detect dtype="file">C:\Nowhere\missing.dll</detect>
    <detect dtype="nosuch">x</detect>
  </item>
  <item name="present" cls="driver">
    <detect dtype="file">C:\Windows\System32\kernel32.dll</detect>
  </item>
</checkitems>
)";

// Groups by their type, items by their index in the document; checks
// repair nothing, and nothing is reported to the page.
TEST_F(QuerySessionTest, ChecksAndRepairsByGroupAndByItemIndex) {
  Init();
  const std::string config = dir_.path() + "/items.xml";
  std::ofstream(config, std::ios::binary) << kItems;
  // Level starts at 4, and 4 & 3 = 0, which differs from 3, so the registry group fails its check
  // until a repair.
  ASSERT_EQ(Ctl({"reg", "add", "HKCU\\Software\\Kestrane\\Probe", "/v", "Level", "/t", "REG_DWORD",
                 "/d", "4"})
                .exitCode,
            0);
  SessionOutput s = Session({
      Query({"do_check", "registry"}),  // before any configuration: not handled
      Query({"get_config", dir_.path() + "/none.xml"}),
      Query({"get_config", config}),
      Query({"do_check", "registry"}),  // out of order, and left so
      Query({"do_check", 0}),           // stops at the missing file
      Query({"do_check", 1}),
      Query({"do_check", 2}),
      Query({"do_check", -1}),
      Query({"do_check", "Registry"}),
      Query({"do_check", "firewall"}),  // a category without group
      Query({"do_check", true}),
      Query({"do_fix", 1}),
      Query({"do_fix", "registry"}),
      Query({"do_check", "registry"}),
      Query({"do_fix", "nosuch"}),
      Query({"do_fix", 5}),
      json::array({"callc", "is_config_loaded"}),
  });
  const auto a = [&](int seq) {
    return json::array({s.Answer(seq)["handled"], s.Answer(seq)["value"]});
  };
  // The check answers -2 for a failure and 2 for a pass: item 0 fails on its missing file and item
  // 1 passes. Index 2, -1, "Registry", a category with no group and a boolean all go unhandled.
  // After do_fix writes 4 | 3 = 7, and 7 & 3 = 3, the registry check at seq 14 answers 2.
  EXPECT_EQ(a(1), NotHandled()) << s.run.out;
  EXPECT_EQ(a(2), Handled(Bool(false)));
  EXPECT_EQ(a(3), Handled(Bool(true)));
  EXPECT_EQ(a(4), Handled(Int(-2)));
  EXPECT_EQ(a(5), Handled(Int(-2))) << "without stopping the keyword without handler answers -5";
  EXPECT_EQ(a(6), Handled(Int(2)));
  for (int seq : {7, 8, 9, 10, 11}) EXPECT_EQ(a(seq), NotHandled()) << seq;
  EXPECT_EQ(a(12), Handled(Int(2)));
  EXPECT_EQ(a(13), Handled(Int(2)));
  EXPECT_EQ(a(14), Handled(Int(2)));
  EXPECT_EQ(a(15), NotHandled());
  EXPECT_EQ(a(16), NotHandled());
  ASSERT_EQ(s.Of("result").size(), 1u);
  // The callc is_config_loaded answers true after the good get_config.
  EXPECT_EQ(s.Of("result")[0]["value"], Bool(true));
  EXPECT_TRUE(s.Of("callout").empty()) << "no rows, no progress\n" << s.run.out;
  // Only the repair wrote the masked bits: 4 | 3.
  EXPECT_NE(Ctl({"reg", "query", "HKCU\\Software\\Kestrane\\Probe"}).out.find("0x7"),
            std::string::npos);
}

TEST_F(QuerySessionTest, MalformedQueryLinesAreErrors) {
  Init();
  // The lines are: "query" with no words, five words (the longest valid line here, messagebox, has
  // four), and an object word. Each of the three malformed lines gets an "error" event under its
  // own seq.
  SessionOutput s = Session({json::array({"query"}), Query({"do_get", 1, 2, 3, 4}),
                             Query({"do_get", json::object()}), Query({"com", "x"})});
  std::vector<json> errors = s.Of("error");
  ASSERT_EQ(errors.size(), 3u) << s.run.out;
  EXPECT_EQ(errors[0]["seq"], 1);
  EXPECT_EQ(errors[1]["seq"], 2);
  EXPECT_EQ(errors[2]["seq"], 3);
  EXPECT_EQ(s.Answer(4)["handled"], true) << "the session goes on";
}

// The headless page's "Object" and "Array", as the answers are built.
class HeadlessObjectsTest : public ::testing::Test {
 protected:
  // The message sink drops everything the host sends.
  HeadlessHost host_{[](const nlohmann::ordered_json&) {}};

  // Runs fill on the new object and then downcasts it. The result is null when the host made some
  // other type, which is why the tests assert it.
  std::shared_ptr<JsonScriptObject> Make(const char16_t* ctor,
                                         const IBSDialog::ObjectFiller& fill = {}) {
    ScriptObjectRef made;
    EXPECT_EQ(host_.NewScriptObject(ctor, &made, fill), S_OK_RESULT);
    return std::dynamic_pointer_cast<JsonScriptObject>(made);
  }
};

TEST_F(HeadlessObjectsTest, MembersKeepTheOrderTheyWereFirstSetIn) {
  // Setting "system" again keeps its first position but takes the last value, and an empty
  // ScriptValue shows as null.
  auto o = Make(u"Object", [](const ScriptObjectRef& o) {
    o->PutMember(u"system", ScriptValue::String(u"s"));
    o->PutMember(u"chrome", ScriptValue::Int(1));
    o->PutMember(u"system", ScriptValue::Bool(true));
    o->PutMember(u"empty", ScriptValue());
  });
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->isArray());
  EXPECT_EQ(o->ToJson().dump(), R"({"system":true,"chrome":1,"empty":null})");
  ScriptValue length;
  EXPECT_EQ(o->InvokeMember(u"push", {ScriptValue::Int(1)}, &length), DISP_E_UNKNOWNNAME);
  // A session value of an object wraps its members with vt 9 and the object's handle as ref.
  EXPECT_EQ(SessionValueToJson(ScriptValue::Object(o)).dump(),
            R"({"vt":9,"ref":)" + std::to_string(o->Handle()) +
                R"(,"v":{"system":true,"chrome":1,"empty":null}})");
}

TEST_F(HeadlessObjectsTest, ArraysTakePushAndIndexes) {
  auto inner = Make(
      u"Object", [](const ScriptObjectRef& o) { o->PutMember(u"a", ScriptValue::String(u"x")); });
  // The array grows as follows: push gives [inner, 2] with length 2; index 3 gives [inner, 2,
  // null, "z"], padding with null; index 1 then replaces the 2 with 7.
  auto a = Make(u"Array", [&](const ScriptObjectRef& a) {
    ScriptValue length;
    EXPECT_EQ(a->InvokeMember(u"push", {ScriptValue::Object(inner), ScriptValue::Int(2)}, &length),
              S_OK_RESULT);
    EXPECT_EQ(length, ScriptValue::Int(2));
    EXPECT_EQ(a->PutMember(u"3", ScriptValue::String(u"z")), S_OK_RESULT);
    EXPECT_EQ(a->PutMember(u"1", ScriptValue::Int(7)), S_OK_RESULT);
    // An index counts only as plain decimal digits within range: a leading zero, a letter, empty
    // text, a sign or an overflowing number is rejected.
    for (const char16_t* bad : {u"01", u"x", u"", u"-1", u"99999999999"})
      EXPECT_EQ(a->PutMember(bad, ScriptValue::Int(0)), DISP_E_MEMBERNOTFOUND)
          << Platform::WideToUtf8(bad);
  });
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->isArray());
  EXPECT_EQ(a->ToJson().dump(), R"([{"a":"x"},7,null,"z"])");
}

TEST_F(HeadlessObjectsTest, OnlyObjectAndArrayCanBeMadeAndNestingIsCut) {
  ScriptObjectRef made;
  bool filled = false;
  // An unknown constructor gives no object, and the filler is never run.
  EXPECT_EQ(host_.NewScriptObject(u"Date", &made, [&](const ScriptObjectRef&) { filled = true; }),
            DISP_E_UNKNOWNNAME);
  EXPECT_FALSE(made);
  EXPECT_FALSE(filled);

  // An object held in itself is shown to a bounded depth, not walked forever.
  auto loop = Make(u"Object");
  ASSERT_TRUE(loop);
  loop->PutMember(u"self", ScriptValue::Object(loop));
  // The depth limit of 3 lets the outer object plus three nested ones through, and the fourth
  // "self" becomes null.
  nlohmann::ordered_json j = loop->ToJson(3);
  EXPECT_EQ(j.dump(), R"({"self":{"self":{"self":{"self":null}}}})");
  loop->PutMember(u"self", ScriptValue());  // lets it go
}

// The entry clears the caller's value first and answers only what it handled.
TEST(QueryEntry, ClearsTheResultAndAnswersWhetherItHandled) {
  // The test machine is made current before the host answers any query.
  Testing::TestMachine machine;
  machine.MakeCurrent();
  HeadlessHost host([](const nlohmann::ordered_json&) {});
  ScriptValue result = ScriptValue::String(u"before");
  // An unknown keyword answers 0 and leaves the result empty even though it held text before.
  EXPECT_EQ(host.QueryTable(ScriptValue::String(u"nosuch"), {}, {}, {}, &result), 0);
  EXPECT_TRUE(result.isEmpty());
  result = ScriptValue::String(u"before");
  // com is handled (1) and answers an object value whose object is null.
  EXPECT_EQ(
      host.QueryTable(ScriptValue::Int(kQueryCom), ScriptValue::String(u"x.y"), {}, {}, &result),
      1);
  EXPECT_TRUE(result.isObject());
  EXPECT_EQ(result.objectValue(), nullptr);
  EXPECT_EQ(host.QueryTable(ScriptValue::Int(kQueryDoGet), ScriptValue::Int(kQueryVersion),
                            ScriptValue::Int(kQueryAll), {}, nullptr),
            1)
      << "the answer may be dropped";
}

}  // namespace
}  // namespace Kestrane::UI
