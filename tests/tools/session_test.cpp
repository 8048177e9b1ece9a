// tavrelctl session and tavrelctl call as users and scripts run them: the
// real program on a fresh machine folder, every output line read as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace Kestrane::Tools {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

// Registry paths queried with "tavrelctl reg query" to see what the session stored. Exit code 1
// from such a query means the value is absent.
const char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kSettingsKey[] = "HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings";

// Values as the session prints them: an object with a numeric "vt" tag and, except for Empty, a
// "v" payload. Tests compare whole objects, so any extra field in the output fails the comparison.
json Empty() { return json{{"vt", 0}}; }
json Int(int v) { return json{{"vt", 3}, {"v", v}}; }
json Str(const std::string& v) { return json{{"vt", 8}, {"v", v}}; }
json Bool(bool v) { return json{{"vt", 11}, {"v", v}}; }

// One program run and its stdout, one parsed event per line in output order. Events carry "event",
// and most carry "seq", the 1-based number of the input line they answer. A malformed line still
// uses up its number.
struct Session {
  RunResult run;
  std::vector<json> events;

  // Events of one kind, in output order.
  std::vector<json> Of(const std::string& kind) const {
    // Matches on the "event" field only. A line without that field reads as "" and never matches a
    // real kind.
    std::vector<json> found;
    for (const auto& e : events)
      if (e.value("event", "") == kind) found.push_back(e);
    return found;
  }
  // Position in the output of the first event of `kind` for line `seq`; -1 when none.
  int IndexOf(const std::string& kind, int64_t seq) const {
    // The -1 default for "seq" keeps events without a number from matching any input line. A
    // missing event also yields -1, which sorts before every real position, so ordering checks go
    // with an ASSERT_GE or EXPECT_GE on the same index.
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].value("event", "") == kind && events[i].value("seq", int64_t(-1)) == seq)
        return int(i);
    return -1;
  }
  int IndexOfCallout(const std::string& fn) const {
    // Finds the first call-out for that page function, whatever input line caused it.
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].value("event", "") == "callout" && events[i].value("fn", "") == fn)
        return int(i);
    return -1;
  }
  // The value of line `seq`'s result (or delivery); null when there is none.
  json ValueOf(const std::string& kind, int64_t seq) const {
    // A null result, unlike Empty(), which is an object, tells "no answer at all" apart from
    // "answered empty".
    int i = IndexOf(kind, seq);
    return i < 0 ? json() : events[size_t(i)].value("value", json());
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a machine folder made by "machine init" inside its own temporary
    // directory, so no test sees another's settings or files.
    RunResult r = Ctl({"machine", "init"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    // The input becomes the program's standard input.
    return RunProgram(args, input);
  }

  // Every output line must be one JSON object (parsing also proves the
  // output is valid UTF-8).
  static std::vector<json> ParseLines(const std::string& out) {
    // The parse is called with exceptions off, so a bad line gives a discarded value rather than
    // throwing. A last line without its newline is still parsed, but flagged. An empty output
    // yields no events.
    std::vector<json> events;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "the last output line has no newline";
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      json e = json::parse(line, nullptr, false);
      EXPECT_FALSE(e.is_discarded()) << "not JSON: " << line.substr(0, 200);
      EXPECT_TRUE(e.is_object() && e.contains("event")) << line.substr(0, 200);
      if (!e.is_discarded()) events.push_back(std::move(e));
      start = end + 1;
    }
    return events;
  }

  Session Run(const std::vector<std::string>& lines, std::vector<std::string> options = {}) {
    std::string input;
    // Every line, the last included, gets a newline, so the program reads exactly these lines.
    for (const auto& l : lines) input += l + "\n";
    // The options go before the "session" word, as options of tavrelctl itself. Exit code 0 is
    // required even when lines are malformed.
    options.push_back("session");
    Session s;
    s.run = Ctl(options, input);
    EXPECT_EQ(s.run.exitCode, 0) << s.run.err;
    s.events = ParseLines(s.run.out);
    return s;
  }

  // The exit code is not checked here, so tests can expect a failing call.
  Session Call(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), words.begin(), words.end());
    Session s;
    s.run = Ctl(args);
    s.events = ParseLines(s.run.out);
    return s;
  }

  Testing::TempDir dir_;
  // pc_ is initialised from dir_, which works only because dir_ is declared first.
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(SessionTest, SettingsRoundTripAndUnknownMethodsAnswerWithoutDialogs) {
  Session s = Run(
      {R"(["callc","save_settings","Ccloses","1"])", R"(["callc","load_settings","Ccloses",""])",
       R"(["callc","load_settings","Ccloses",0])", R"(["callc","Log","x"])", R"(["callc",1])"});
  ASSERT_EQ(s.events.size(), 5u) << s.run.out;
  // Per line: save answers Empty; the stored "1" is read back as a string; with an integer default
  // the same string value answers that default 0; the unknown names "Log" and 1 answer Empty.
  const json expected[] = {Empty(), Str("1"), Int(0), Empty(), Empty()};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.events[size_t(i)]["event"], "result");
    EXPECT_EQ(s.events[size_t(i)]["seq"], i + 1);
    EXPECT_EQ(s.events[size_t(i)]["value"], expected[i]) << "line " << i + 1;
  }
  EXPECT_TRUE(s.Of("dialog").empty());
  // The value went to the settings store as a string.
  RunResult q = Ctl({"reg", "query", kSettingsKey, "/v", "Ccloses"});
  // The value was written as REG_SZ, the form that "reg query" prints.
  EXPECT_NE(q.out.find("    Ccloses    REG_SZ    1"), std::string::npos) << q.out;
}

TEST_F(SessionTest, WrongKindsShowTheErrorBoxAndAnswerEmpty) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {R"(["callc","save_settings",5,"x"])", "save_settings第2个参数应该为String类型！"},
      {R"(["callc","load_settings","k",1.5])", "load_settings第3个参数使用了不支持的类型！"},
      {R"(["callc","save_settings","k",1.5])", "save_settings第3个参数使用了不支持的类型！"},
      {R"(["callc","save_settings","k"])", "save_settings第3个参数使用了不支持的类型！"},
      {R"(["callc","load_settings",null,""])", "load_settings第2个参数应该为String类型！"},
      {R"(["callc","load_settings","k"])", "load_settings第3个参数使用了不支持的类型！"},
      {R"(["callc","change_pin","TN_1","1234",5678])", "修改PIN时发现了不支持的参数"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // This final plain message box supplies the program title that the error boxes must share.
  lines.push_back(R"(["callc","messagebox","plain",1])");
  Session s = Run(lines);
  std::vector<json> dialogs = s.Of("dialog");
  ASSERT_EQ(dialogs.size(), std::size(cases) + 1) << s.run.out;
  const std::string title = dialogs.back()["title"];  // the program title, as messagebox shows it
  EXPECT_FALSE(title.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(dialogs[i]["kind"], 5);
    EXPECT_EQ(dialogs[i]["text"], cases[i].text);
    EXPECT_EQ(dialogs[i]["instruction"], "错误");
    EXPECT_EQ(dialogs[i]["title"], title);
    EXPECT_EQ(dialogs[i]["answer"], "ok");
    EXPECT_EQ(s.ValueOf("result", int64_t(i) + 1), Empty());
  }
  // Nothing was stored under "k" by the refused saves.
  EXPECT_EQ(Ctl({"reg", "query", kSettingsKey, "/v", "k"}).exitCode, 1);
  EXPECT_EQ(dialogs.back()["kind"], 1);
  EXPECT_EQ(dialogs.back()["instruction"], "");
}

TEST_F(SessionTest, QueuedCallsDeliverInCallOrderEvenWhenTheFirstIsSlow) {
  Session s =
      Run({R"(["asyncallc","delay_ms",300])", R"(["asyncallc","load_settings","missing","second"])",
           R"(["asyncallc","get_command"])"});
  ASSERT_EQ(s.Of("deliver").size(), 3u) << s.run.out;
  for (int seq = 1; seq <= 3; ++seq) {
    EXPECT_LT(s.IndexOf("queued", seq), s.IndexOf("deliver", seq)) << seq;
    EXPECT_GE(s.IndexOf("queued", seq), 0);
  }
  EXPECT_LT(s.IndexOf("deliver", 1), s.IndexOf("deliver", 2));
  EXPECT_LT(s.IndexOf("deliver", 2), s.IndexOf("deliver", 3));
  EXPECT_EQ(s.ValueOf("deliver", 1), Empty());
  // The key is missing, so its default "second" is delivered.
  EXPECT_EQ(s.ValueOf("deliver", 2), Str("second"));
  EXPECT_EQ(s.ValueOf("deliver", 3), Int(0));
}

TEST_F(SessionTest, TrayRegistersTheTrayProgramAndRemovesIt) {
  // The lower-case name and the string argument both leave the Run key untouched.
  Session on = Run({R"(["callc","tray",0])", R"(["callc","Tray","0"])"});
  EXPECT_EQ(on.ValueOf("result", 1), Empty());
  EXPECT_EQ(on.ValueOf("result", 2), Empty());
  EXPECT_EQ(Ctl({"reg", "query", kRunKey, "/v", "OSTSysTray"}).exitCode, 1)
      << "only Tray with an integer acts";

  on = Run({R"(["callc","Tray",0])"});
  // Tray with 0 writes the Run value and answers true; Tray with 1 below deletes it and answers
  // false.
  EXPECT_EQ(on.ValueOf("result", 1), Bool(true));
  RunResult q = Ctl({"reg", "query", kRunKey, "/v", "OSTSysTray"});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  EXPECT_NE(q.out.find("    OSTSysTray    REG_SZ    \"C:\\Program Files "
                       "(x86)\\Kestrane\\Tavrel\\OSTSysTray.exe\" "
                       "tavrel_assistant.exe 103 102 128 0\n"),
            std::string::npos)
      << q.out;

  Session off = Run({R"(["callc","Tray",1])"});
  EXPECT_EQ(off.ValueOf("result", 1), Bool(false));
  EXPECT_EQ(Ctl({"reg", "query", kRunKey, "/v", "OSTSysTray"}).exitCode, 1);
  // Removing what is not there changes nothing and still answers false.
  off = Run({R"(["callc",27,7])"});
  EXPECT_EQ(off.ValueOf("result", 1), Bool(false));
  EXPECT_TRUE(off.Of("dialog").empty());
}

TEST_F(SessionTest, CallOutsComeInThePagesOrderAndBeforeTheirDelivery) {
  // call_js is reached three ways: direct, queued from a worker, and queued on its own thread. The
  // null argument arrives as Empty. "ownThread" shows that call-outs given fewer than three
  // arguments are padded with Empty.
  Session s = Run({R"(["callc","call_js","direct",1,"two",true])",
                   R"(["asyncallc","call_js","fromWorker",{"vt":19,"v":4},{"vt":22,"v":-1},null])",
                   R"(["asyncalld","call_js","ownThread","x"])", R"(["wait"])"});
  int direct = s.IndexOfCallout("direct");
  ASSERT_GE(direct, 0) << s.run.out;
  EXPECT_EQ(s.events[size_t(direct)]["args"], json::array({Int(1), Str("two"), Bool(true)}));
  // A direct call-out is printed before the result of its own line.
  EXPECT_LT(direct, s.IndexOf("result", 1));

  int worker = s.IndexOfCallout("fromWorker");
  ASSERT_GE(worker, 0) << s.run.out;
  EXPECT_EQ(s.events[size_t(worker)]["args"],
            json::array({json{{"vt", 19}, {"v", 4}}, json{{"vt", 22}, {"v", -1}}, Empty()}));
  EXPECT_LT(s.IndexOf("queued", 2), worker);
  EXPECT_LT(worker, s.IndexOf("deliver", 2));
  EXPECT_EQ(s.ValueOf("deliver", 2), Empty());

  int own = s.IndexOfCallout("ownThread");
  ASSERT_GE(own, 0) << s.run.out;
  EXPECT_EQ(s.events[size_t(own)]["args"], json::array({Str("x"), Empty(), Empty()}));
  EXPECT_LT(own, s.IndexOf("deliver", 3));
  EXPECT_EQ(s.events.back(), (json{{"event", "waited"}}));
}

TEST_F(SessionTest, UndefinedPageFunctionsAreStillReportedAndTheSessionGoesOn) {
  // This PC lacks the key-assist library.
  for (const auto& e : std::filesystem::recursive_directory_iterator(pc_))
    if (e.path().filename() == "keyassist2k.dll") std::filesystem::remove(e.path());
  // The six lines are: a well-formed define; a call to a page function never defined; check_dll; a
  // define with a bare string; a define with a number; and get_command, whose Int(0) shows the
  // session went on.
  Session s = Run({R"(["define",["onKeyPlugged"]])", R"(["callc","call_js","notDefined","a"])",
                   R"(["callc","check_dll"])", R"(["define","onKeyPlugged"])", R"(["define",[1]])",
                   R"(["callc","get_command"])"});
  int undefinedCall = s.IndexOfCallout("notDefined");
  ASSERT_GE(undefinedCall, 0) << s.run.out;
  EXPECT_EQ(s.ValueOf("result", 2), Empty());

  // Without the key-assist library check_dll reports it, then marks the
  // page's "dll" item.
  std::vector<json> dialogs = s.Of("dialog");
  ASSERT_EQ(dialogs.size(), 1u) << s.run.out;
  EXPECT_EQ(dialogs[0]["kind"], 5);
  EXPECT_EQ(dialogs[0]["text"], "接口库文件丢失或该文件已损坏");
  EXPECT_EQ(dialogs[0]["instruction"], "错误");
  int mark = s.IndexOfCallout("setHtmlItemText");
  ASSERT_GE(mark, 0) << s.run.out;
  EXPECT_EQ(s.events[size_t(mark)]["args"], json::array({Str("dll"), Str("异常")}));
  // Position of the last dialog. There is exactly one, so this is the error box.
  int box = -1;
  for (size_t i = 0; i < s.events.size(); ++i)
    if (s.events[i]["event"] == "dialog") box = int(i);
  EXPECT_LT(box, mark) << "the box first, then the page";
  EXPECT_LT(mark, s.IndexOf("result", 3));
  EXPECT_EQ(s.ValueOf("result", 3), Empty());

  EXPECT_GE(s.IndexOf("error", 4), 0);
  EXPECT_GE(s.IndexOf("error", 5), 0);
  EXPECT_EQ(s.ValueOf("result", 6), Int(0));
  EXPECT_EQ(s.IndexOf("error", 1), -1);  // a well-formed define answers nothing
}

TEST_F(SessionTest, WaitReturnsOnceEveryQueuedCallWasDelivered) {
  Session s = Run({R"(["wait"])", R"(["asyncallc","delay_ms",200])",
                   R"(["asyncalld","delay_ms",100])", R"(["wait"])", R"(["callc","get_command"])"});
  std::vector<int> waited;
  for (size_t i = 0; i < s.events.size(); ++i)
    if (s.events[i]["event"] == "waited") waited.push_back(int(i));
  ASSERT_EQ(waited.size(), 2u) << s.run.out;
  EXPECT_EQ(waited[0], 0) << "nothing pending: the wait ends at once";
  EXPECT_LT(s.IndexOf("deliver", 2), waited[1]);
  EXPECT_LT(s.IndexOf("deliver", 3), waited[1]);
  EXPECT_LT(waited[1], s.IndexOf("result", 5)) << "lines after a wait run after it";
}

TEST_F(SessionTest, MessageBoxesAnswerOkWhateverTheScriptedAnswers) {
  const std::vector<std::string> lines = {
      R"(["callc","messagebox","one",1])", R"(["callc","messagebox","two",2])",
      R"(["callc","messagebox","three"])", R"(["callc","messagebox",3])"};
  // The same four boxes are run once with no answers scripted and once with "yes" then "no"
  // scripted.
  for (auto options : {std::vector<std::string>{},
                       std::vector<std::string>{"--answer", "yes", "--answer", "no"}}) {
    Session s = Run(lines, options);
    std::vector<json> dialogs = s.Of("dialog");
    ASSERT_EQ(dialogs.size(), 3u) << s.run.out;  // a text that is not a string shows nothing
    // A box given no kind is shown with kind 0.
    const int kinds[] = {1, 2, 0};
    const char* texts[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(dialogs[i]["kind"], kinds[i]);
      EXPECT_EQ(dialogs[i]["text"], texts[i]);
      // A box has no Yes or No button: a scripted yes/no counts as its OK.
      EXPECT_EQ(dialogs[i]["answer"], "ok");
    }
  }
  // An answer word the program doesn't accept fails the whole run before any line is read, and the
  // word is named in the error.
  RunResult bad = Ctl({"--answer", "maybe", "session"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("maybe"), std::string::npos) << bad.err;
}

TEST_F(SessionTest, MethodsByNumberAndCaseSensitiveNames) {
  // Number 19 reaches what "log" does, and 4 answers like load_settings, returning the default 17
  // for the absent key. Every other spelling or number here, including 0, 32, -1, true and "", is
  // unknown: it answers Empty and shows no dialog.
  Session s = Run({R"(["callc",19,"by number 19"])", R"(["callc","log","by name"])",
                   R"(["callc","Log","capital L"])", R"(["callc","LOG","all capitals"])",
                   R"(["callc",4,"k",17])", R"(["callc","Load_settings","k",17])", R"(["callc",0])",
                   R"(["callc",32,"k",17])", R"(["callc",-1])", R"(["callc",true,"k",17])",
                   R"(["callc","",1])"});
  ASSERT_EQ(s.Of("result").size(), 11u) << s.run.out;
  EXPECT_EQ(s.ValueOf("result", 5), Int(17));
  for (int seq : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11})
    EXPECT_EQ(s.ValueOf("result", seq), Empty()) << seq;
  EXPECT_TRUE(s.Of("dialog").empty());

  // Only the calls that reached the logger wrote to debug.log in the machine folder.
  const std::string log = Testing::ReadHostFile(pc_ + "/debug.log");
  EXPECT_NE(log.find("by number 19"), std::string::npos) << log;
  EXPECT_NE(log.find("by name"), std::string::npos) << log;
  EXPECT_EQ(log.find("capital L"), std::string::npos) << log;
  EXPECT_EQ(log.find("all capitals"), std::string::npos) << log;
}

TEST_F(SessionTest, AFirstArgumentThatIsNotAFunctionRunsTheMethodAndDeliversNothing) {
  Session s =
      Run({R"(["asyncallc",{"callback":false},"save_settings","Ccloses","7"])",
           R"(["asyncalld",{"callback":false},"save_settings","Uchose",2])",
           R"(["asyncallc",{"callback":true},"load_settings","Uchose",0])", R"(["wait"])",
           R"(["callc","load_settings","Ccloses",""])", R"(["callc","load_settings","Uchose",0])"});
  EXPECT_GE(s.IndexOf("queued", 1), 0);
  EXPECT_GE(s.IndexOf("queued", 2), 0);
  EXPECT_EQ(s.IndexOf("deliver", 1), -1);
  EXPECT_EQ(s.IndexOf("deliver", 2), -1);
  EXPECT_GE(s.IndexOf("deliver", 3), 0) << s.run.out;
  EXPECT_EQ(s.ValueOf("result", 5), Str("7"));
  EXPECT_EQ(s.ValueOf("result", 6), Int(2));
}

TEST_F(SessionTest, MalformedLinesAreReportedAndTheSessionGoesOn) {
  const std::vector<std::string> bad = {
      "not json at all",
      "",
      "{}",
      "[]",
      "[1]",
      R"("callc")",
      R"(["frobnicate","get_command"])",
      R"(["callc"])",
      R"(["callc","load_settings","k",{"vt":9,"ref":99}])",
      R"(["callc","load_settings","k",{"vt":42,"v":1}])",
      R"(["callc","load_settings","k",{"v":1}])",
      R"(["callc","load_settings","k",{"vt":3,"v":"five"}])",
      R"(["callc","load_settings","k",{"vt":3,"v":4294967296}])",
      R"(["callc","load_settings","k",[1,2]])",
      R"(["callc",1,2,3,4,5,6])",
      R"(["asyncallc","get_command",1,2,3,4,5])",
      R"(["asyncallc",{"callback":"yes"},"get_command"])",
      R"(["asyncallc",{"callback":false}])",
      R"(["callc","save_settings","k","unterminated)",
  };
  std::vector<std::string> lines;
  for (const auto& b : bad) {
    lines.push_back(b);
    // After every bad line comes a read of the never-saved key "k" with default -5. It shows that
    // the session went on and that the bad line stored nothing.
    lines.push_back(R"(["callc","load_settings","k",-5])");
  }
  Session s = Run(lines);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i]);
    const int64_t seq = int64_t(2 * i + 1);
    int at = s.IndexOf("error", seq);
    ASSERT_GE(at, 0) << s.run.out;
    EXPECT_TRUE(s.events[size_t(at)]["message"].is_string());
    EXPECT_FALSE(s.events[size_t(at)]["message"].get<std::string>().empty());
    EXPECT_EQ(s.IndexOf("queued", seq), -1);
    EXPECT_EQ(s.IndexOf("result", seq), -1);
    EXPECT_EQ(s.ValueOf("result", seq + 1), Int(-5));
  }
  EXPECT_EQ(s.Of("error").size(), bad.size());
  EXPECT_TRUE(s.Of("deliver").empty());
  EXPECT_TRUE(s.Of("dialog").empty());
}

TEST_F(SessionTest, ValuesNestedTooDeeplyAreRefusedAndTheSessionGoesOn) {
  // 200,000 brackets on each side. Each form must be refused with one short error while the
  // program still exits 0.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::vector<std::string> bad = {
      R"(["callc","save_settings","k",)" + deep + "]",
      R"(["callc","save_settings","k",{"vt":8,"v":)" + deep + "}]",
      R"(["asyncallc","call_js","show",)" + deep + "]",
      // Unclosed: no parse reaches its end.
      R"(["callc","save_settings","k",)" + std::string(200000, '['),
  };
  std::vector<std::string> lines;
  for (const auto& b : bad) {
    lines.push_back(b);
    lines.push_back(R"(["callc","load_settings","k",-5])");
  }
  lines.push_back(R"(["callc","save_settings","k","after"])");
  lines.push_back(R"(["callc","load_settings","k",""])");
  Session s = Run(lines);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t seq = int64_t(2 * i + 1);
    int at = s.IndexOf("error", seq);
    ASSERT_GE(at, 0) << s.run.out.substr(0, 2000);
    // The message quotes at most a little of what was sent.
    EXPECT_LT(s.events[size_t(at)].dump().size(), 300u);
    EXPECT_EQ(s.ValueOf("result", seq + 1), Int(-5));
  }
  EXPECT_EQ(s.Of("error").size(), bad.size());
  EXPECT_TRUE(s.Of("queued").empty());
  EXPECT_EQ(s.ValueOf("result", int64_t(2 * bad.size() + 2)), Str("after"));

  // The same value given to call: refused with a short message. (An argument
  // of a program is at most 128 KiB, so it nests 60,000 deep here.)
  const std::string arg = std::string(60000, '[') + std::string(60000, ']');
  Session call = Call({"save_settings", R"("k")", arg});
  EXPECT_EQ(call.run.exitCode, 1);
  EXPECT_NE(call.run.err.find("not JSON"), std::string::npos) << call.run.err.substr(0, 2000);
  EXPECT_LT(call.run.err.size(), 300u) << call.run.err.substr(0, 2000);
  EXPECT_TRUE(call.run.out.empty());
}

TEST_F(SessionTest, ALineLongerThanSixteenMebibytesIsRefusedAndTheSessionGoesOn) {
  // An unknown method answers empty without doing anything with its argument.
  const std::string longest =
      std::string(R"(["callc","no_such_method",")") + std::string((16u << 20) - 40, 'a') + "\"]";
  const std::string tooLong =
      std::string(R"(["callc","save_settings","k",")") + std::string(17u << 20, 'a') + "\"]";
  ASSERT_LE(longest.size(), 16u << 20);
  Session s =
      Run({tooLong, R"(["callc","load_settings","k",""])", longest, R"(["callc","get_command"])"});
  int at = s.IndexOf("error", 1);
  ASSERT_GE(at, 0) << s.run.out.substr(0, 2000);
  EXPECT_NE(s.events[size_t(at)]["message"].get<std::string>().find("16 MiB"), std::string::npos);
  // "k" was never saved, so the empty default comes back.
  EXPECT_EQ(s.ValueOf("result", 2), Str("")) << "the long line changed nothing";
  EXPECT_EQ(s.IndexOf("error", 3), -1) << "a line of 16 MiB is still read";
  EXPECT_EQ(s.ValueOf("result", 3), Empty());
  EXPECT_EQ(s.ValueOf("result", 4), Int(0));
}

TEST_F(SessionTest, TaggedValuesKeepTheirKinds) {
  Session s = Run({
      R"(["callc","load_settings","IsFirstTime",{"vt":11,"v":true}])",
      R"(["callc","save_settings","One",1])",
      R"(["callc","load_settings","One",{"vt":11,"v":false}])",
      R"(["callc","save_settings","Yes",true])",
      R"(["callc","load_settings","Yes",0])",
      R"(["callc","load_settings","Yes",{"vt":3,"v":5}])",
      R"(["callc","load_settings","Name",{"vt":8,"v":"dflt"}])",
      R"(["callc","load_settings","One",2.0])",
      R"(["callc","load_settings","One",{"vt":5,"v":2}])",
      R"(["callc","save_settings","U",{"vt":19,"v":4}])",
      R"(["callc","load_settings","One",{"vt":0}])",
      R"(["callc",{"vt":3,"v":28}])",
      R"(["callc","call_js","echo",{"vt":5,"v":1.5},{"vt":11,"v":7},{"vt":8,"v":""}])",
  });
  // IsFirstTime is absent, so the tagged true default is returned.
  EXPECT_EQ(s.ValueOf("result", 1), Bool(true));
  // The boolean carries the low half of the stored 1: not -1, so not "true".
  EXPECT_EQ(s.ValueOf("result", 3), (json{{"vt", 11}, {"v", 1}}));
  // The stored true reads back as -1 with the plain integer default and with the tagged integer
  // default.
  EXPECT_EQ(s.ValueOf("result", 5), Int(-1));
  EXPECT_EQ(s.ValueOf("result", 6), Int(-1));
  EXPECT_EQ(s.ValueOf("result", 7), Str("dflt"));
  EXPECT_EQ(s.ValueOf("result", 8), Int(1)) << "a plain 2.0 is a whole number, an integer default";
  EXPECT_EQ(s.ValueOf("result", 9), Empty()) << "a tagged double stays a double";
  // A tagged integer works as a method number: 28 answers 0.
  EXPECT_EQ(s.ValueOf("result", 12), Int(0));
  std::vector<json> dialogs = s.Of("dialog");
  ASSERT_EQ(dialogs.size(), 3u) << s.run.out;
  EXPECT_EQ(dialogs[0]["text"], "load_settings第3个参数使用了不支持的类型！");
  EXPECT_EQ(dialogs[1]["text"], "save_settings第3个参数使用了不支持的类型！");
  EXPECT_EQ(dialogs[2]["text"], "load_settings第3个参数使用了不支持的类型！");
  int echo = s.IndexOfCallout("echo");
  ASSERT_GE(echo, 0);
  EXPECT_EQ(s.events[size_t(echo)]["args"],
            json::array({json{{"vt", 5}, {"v", 1.5}}, json{{"vt", 11}, {"v", 7}}, Str("")}));
  RunResult q = Ctl({"reg", "query", kSettingsKey, "/v", "Yes"});
  // The saved true was stored as the DWORD 0xffffffff.
  EXPECT_NE(q.out.find("    Yes    REG_DWORD    0xffffffff"), std::string::npos) << q.out;
}

TEST_F(SessionTest, HugeStringsGoThroughWhole) {
  std::string big;
  while (big.size() < (1u << 20)) big += "abc网银助手\"\\/\t" + std::to_string(big.size());
  const std::string quoted = json(big).dump();
  Session s = Run({R"(["callc","save_settings","Big",)" + quoted + "]",
                   R"(["callc","load_settings","Big",""])",
                   R"(["asyncallc","call_js","show",)" + quoted + "]",
                   R"(["callc","messagebox",)" + quoted + "]"});
  EXPECT_EQ(s.ValueOf("result", 2), Str(big));
  int show = s.IndexOfCallout("show");
  ASSERT_GE(show, 0);
  EXPECT_EQ(s.events[size_t(show)]["args"][0], Str(big));
  std::vector<json> dialogs = s.Of("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["text"], big);
  EXPECT_GE(s.IndexOf("deliver", 3), 0);
}

TEST_F(SessionTest, InvalidTextInInputIsReplacedNotRefused) {
  // Bytes that are no UTF-8 (a stray 0xFF, a lead byte without its
  // continuation, an encoded surrogate) and escaped surrogates without their
  // pair: each becomes U+FFFD and the call runs.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string line;
    std::string stored;
  } cases[] = {
      {"[\"callc\",\"save_settings\",\"T1\",\"a\xFF"
       "b\"]",
       "a" + fffd + "b"},
      {"[\"callc\",\"save_settings\",\"T2\",\"\xC3(x\"]", fffd + "(x"},
      {"[\"callc\",\"save_settings\",\"T3\",\"\xED\xA0\x80z\"]", fffd + "z"},
      {R"(["callc","save_settings","T4","\ud800x"])", fffd + "x"},
      {R"(["callc","save_settings","T5","y\udc00"])", "y" + fffd},
      // A proper pair stays one character; an escaped backslash before "u" is no escape.
      {R"(["callc","save_settings","T6","\ud83d\ude00\\ud800\udfff"])",
       "\xF0\x9F\x98\x80\\ud800" + fffd},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  for (size_t i = 0; i < std::size(cases); ++i)
    lines.push_back(R"(["callc","load_settings","T)" + std::to_string(i + 1) + R"(","none"])");
  Session s = Run(lines);
  EXPECT_TRUE(s.Of("error").empty()) << s.run.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(s.ValueOf("result", int64_t(i + 1)), Empty());
    EXPECT_EQ(s.ValueOf("result", int64_t(std::size(cases) + i + 1)), Str(cases[i].stored));
  }
}

TEST_F(SessionTest, AFloodOfQueuedCallsIsDeliveredInOrderBeforeTheSessionEnds) {
  // Each queued call reads an absent key with default i, so every delivered value names its own
  // call.
  constexpr int kCalls = 5000;
  std::vector<std::string> lines;
  for (int i = 0; i < kCalls; ++i)
    lines.push_back(R"(["asyncallc","load_settings","absent",)" + std::to_string(i) + "]");
  Session s = Run(lines);
  std::vector<json> delivered = s.Of("deliver");
  ASSERT_EQ(delivered.size(), size_t(kCalls)) << s.run.err;
  EXPECT_EQ(s.Of("queued").size(), size_t(kCalls));
  std::map<int64_t, size_t> queuedAt;
  for (size_t i = 0; i < s.events.size(); ++i)
    if (s.events[i]["event"] == "queued") queuedAt[s.events[i]["seq"].get<int64_t>()] = i;
  size_t at = 0;
  for (int i = 0; i < kCalls; ++i) {
    const json& d = delivered[size_t(i)];
    ASSERT_EQ(d["seq"], i + 1);
    ASSERT_EQ(d["value"], Int(i));
    while (at < s.events.size() && s.events[at] != d) ++at;
    ASSERT_LT(queuedAt[i + 1], at) << "delivered before it was queued: " << i + 1;
  }
}

TEST_F(SessionTest, ShutDownEndsTheSession) {
  Session s = Run({R"(["callc","save_settings","Before",1])", R"(["callc","shut_down"])",
                   R"(["callc","save_settings","After",1])", R"(["callc","get_command"])"});
  EXPECT_EQ(s.ValueOf("result", 1), Empty());
  EXPECT_EQ(s.ValueOf("result", 2), Empty());
  EXPECT_EQ(s.IndexOf("result", 3), -1) << s.run.out;
  EXPECT_EQ(s.IndexOf("result", 4), -1) << s.run.out;
  EXPECT_EQ(Ctl({"reg", "query", kSettingsKey, "/v", "Before"}).exitCode, 0);
  EXPECT_EQ(Ctl({"reg", "query", kSettingsKey, "/v", "After"}).exitCode, 1);
}

TEST_F(SessionTest, CallRunsOneCallc) {
  // The word "28" is read as a method number and answers like get_command.
  for (const char* method : {"get_command", "28"}) {
    Session s = Call({method});
    EXPECT_EQ(s.run.exitCode, 0) << s.run.err;
    ASSERT_EQ(s.events.size(), 1u) << s.run.out;
    EXPECT_EQ(s.events[0], (json{{"event", "result"}, {"seq", 1}, {"value", Int(0)}}));
  }
  // Each call is a program of its own; the settings outlive it.
  Session save = Call({"save_settings", R"("KeyType")", R"("TN_1")"});
  EXPECT_EQ(save.run.exitCode, 0) << save.run.err;
  Session load = Call({"load_settings", R"("KeyType")", R"("")"});
  ASSERT_EQ(load.events.size(), 1u) << load.run.out;
  EXPECT_EQ(load.events[0]["value"], Str("TN_1"));

  // One call can print two events: the dialog and then its result.
  Session box = Call({"messagebox", R"("hello")", "2"});
  ASSERT_EQ(box.events.size(), 2u) << box.run.out;
  EXPECT_EQ(box.events[0]["event"], "dialog");
  EXPECT_EQ(box.events[0]["kind"], 2);
  EXPECT_EQ(box.events[1]["event"], "result");

  // A bare KeyType is not JSON. The call fails with exit code 1 and prints no events.
  Session bad = Call({"load_settings", "KeyType"});
  EXPECT_EQ(bad.run.exitCode, 1);
  EXPECT_TRUE(bad.run.out.empty()) << bad.run.out;
  EXPECT_NE(bad.run.err.find("not JSON"), std::string::npos) << bad.run.err;
  // A call with no method fails with a message on stderr.
  Session none = Call({});
  EXPECT_EQ(none.run.exitCode, 1);
  EXPECT_FALSE(none.run.err.empty());
}

}  // namespace
}  // namespace Kestrane::Tools
