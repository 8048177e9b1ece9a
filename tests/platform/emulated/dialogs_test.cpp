/*
 * Tests the emulated dialog backend returned by CreateDialogs: scripted answers from options or
 * the environment, a console path that prints to standard error when no display is set, and a
 * zenity run whose arguments and exit code decide the answer. ZenityTest writes a shell script
 * named zenity into a temporary bin folder placed first on PATH. Each run of that script records
 * its arguments, its standard streams and any inherited descriptor into the folder named by an
 * environment variable, and the tests read those files back after Show returns. Environment and
 * descriptor changes are held by RAII helpers, so each test gives back the process state it found.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/emulated/backends.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv or unsetenv runs, because the pointer getenv
  // returns may not stay valid once the environment changes; a null value means the variable is
  // removed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that existed before gets its old value back, and one that did not is removed again.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Copies are deleted so the restore cannot run twice; this also leaves the type unmovable, which
  // is why ZenityTest keeps these behind unique_ptr.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was absent at construction.
  std::optional<std::string> old_;
};

// Points one of our standard streams at a file for the life of the object.
class ScopedRedirect {
 public:
  // The original descriptor is duplicated first, at 10 or above and close-on-exec, so it survives
  // the dup2 and is not inherited by spawned children; the file is then put on fd and its own
  // descriptor closed, leaving fd as its only reference.
  ScopedRedirect(int fd, const std::string& path, int flags) : fd_(fd) {
    saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    // The 0644 mode only matters when flags include O_CREAT.
    int f = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ::dup2(f, fd);
    ::close(f);
  }
  // dup2 puts the saved descriptor back on fd, which also closes the redirected file; the saved
  // copy is then released.
  ~ScopedRedirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// Reads in binary mode, so UTF-8 text and newlines come back byte for byte.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a request from UTF-8 literals converted with W; kind is passed through as a bare int, and
// the defaults let a test name only the fields it checks.
DialogRequest Request(int kind, DialogButtons buttons, const char* title = "T",
                      const char* instruction = "", const char* text = "body") {
  DialogRequest r;
  r.kind = kind;
  r.buttons = buttons;
  r.title = W(title);
  r.instruction = W(instruction);
  r.text = W(text);
  return r;
}

class DialogsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // a null result stops the test before dir_ is used.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-dialogs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Scripted answers are used one per Show call, in order, even when an answer has no button in the
// dialog. With scriptedOnly set, calls past the script get the dialog's default instead of a real
// dialog. Traced: IDOK on a YesNo dialog comes back as IDNO, IDYES on an Ok dialog as IDOK,
// IDCANCEL on Ok stays IDCANCEL, and the seventh and eighth calls give IDNO and IDOK.
TEST_F(DialogsTest, ScriptedAnswersAreUsedInOrderThenTheDefaults) {
  std::vector<std::pair<std::string, int>> seen;
  DialogsOptions options;
  options.answers = {IDYES, IDOK, IDNO, IDOK, IDYES, IDCANCEL};
  options.scriptedOnly = true;
  // The observer sees each request together with the answer actually returned, so seen must equal
  // expected in call order.
  options.observer = [&](const DialogRequest& r, int answer) {
    seen.emplace_back(WideToUtf8(r.title), answer);
  };
  auto dialogs = CreateDialogs(options);

  struct Case {
    const char* title;
    DialogButtons buttons;
    int expected;
  } cases[] = {
      {"yes to a question", DialogButtons::YesNo, IDYES},
      {"ok to a message", DialogButtons::Ok, IDOK},
      {"no to a question", DialogButtons::YesNo, IDNO},
      // Answers without a button in the dialog count as its default.
      {"ok to a question", DialogButtons::YesNo, IDNO},
      {"yes to a message", DialogButtons::Ok, IDOK},
      {"a closed message", DialogButtons::Ok, IDCANCEL},
      // Out of answers.
      {"question after the script", DialogButtons::YesNo, IDNO},
      {"message after the script", DialogButtons::Ok, IDOK},
  };
  std::vector<std::pair<std::string, int>> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(dialogs->Show(Request(3, c.buttons, c.title)), c.expected) << c.title;
    expected.emplace_back(c.title, c.expected);
  }
  EXPECT_EQ(seen, expected);
}

// TAVREL_DIALOG_ANSWERS is split on commas, matched without regard to case and trimmed of spaces;
// unknown words, empty items and cancel are dropped. Traced: "OK, Yes ,no,maybe,,YES" gives IDOK,
// IDYES, IDNO, IDYES. Any set value, even one with no usable word, turns on scriptedOnly; only an
// unset variable leaves it off.
TEST_F(DialogsTest, EnvironmentGivesScriptedAnswers) {
  struct Case {
    const char* value;  // nullptr: not set
    bool scriptedOnly;
    std::vector<int> answers;
  } cases[] = {
      {nullptr, false, {}}, {"", true, {}},
      {"ok", true, {IDOK}}, {"OK, Yes ,no,maybe,,YES", true, {IDOK, IDYES, IDNO, IDYES}},
      {"cancel", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable is restored at the end of each iteration, so no case sees the value of the one
    // before.
    ScopedEnv env("TAVREL_DIALOG_ANSWERS", c.value);
    DialogsOptions options = DialogsOptionsFromEnvironment();
    EXPECT_EQ(options.scriptedOnly, c.scriptedOnly);
    EXPECT_EQ(options.answers, c.answers);
  }
}

// With neither DISPLAY nor WAYLAND_DISPLAY set, Show uses the console. Standard input reads from
// /dev/null, so no answer can be typed and each dialog takes its default, IDOK for Ok and IDNO for
// YesNo, while its title, instruction and text go to standard error.
TEST_F(DialogsTest, ConsoleWithoutTerminalPrintsTheDialogAndAnswersDefaults) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  std::vector<int> observed;
  DialogsOptions options;
  options.observer = [&](const DialogRequest&, int answer) { observed.push_back(answer); };
  auto dialogs = CreateDialogs(options);

  fs::path err = dir_ / "stderr.txt";
  int okAnswer = 0, questionAnswer = 0;
  {
    // Both redirects end with the block, so stdin and stderr are back before the file is read and
    // before gtest prints any failure.
    ScopedRedirect in(STDIN_FILENO, "/dev/null", O_RDONLY);
    ScopedRedirect out(STDERR_FILENO, err.string(), O_WRONLY | O_CREAT | O_TRUNC);
    okAnswer = dialogs->Show(Request(1, DialogButtons::Ok, "Title1", "Heads up", "Some text"));
    questionAnswer = dialogs->Show(Request(3, DialogButtons::YesNo, "Title2", "", "继续安装吗？"));
  }
  EXPECT_EQ(okAnswer, IDOK);
  EXPECT_EQ(questionAnswer, IDNO);
  EXPECT_EQ(observed, (std::vector<int>{IDOK, IDNO}));
  std::string printed = ReadFile(err);
  // The non-ASCII question must appear in the same UTF-8 bytes as the source literal.
  for (const char* part : {"Title1", "Heads up", "Some text", "Title2", "继续安装吗？"}) {
    EXPECT_NE(printed.find(part), std::string::npos) << part << " missing in: " << printed;
  }
}

// A stand-in zenity first on PATH: it records its arguments, whether any of
// our other descriptors reached it and where its standard streams go, then
// optionally waits for a release file, and exits with the code asked for.
class ZenityTest : public DialogsTest {
 protected:
  // The script takes everything from environment variables: the record folder, the descriptor
  // number to look for, an optional release file polled every 0.05 seconds for up to 1200 turns
  // before exiting with 3, and the exit code, 0 when unset. count is written to a temporary name
  // and moved into place, so a reader polling for it never sees it half written.
  void SetUp() override {
    DialogsTest::SetUp();
    fs::create_directories(dir_ / "bin");
    fs::path script = dir_ / "bin" / "zenity";
    std::ofstream(script) << R"SH(#!/bin/sh
rec="$TAVREL_TEST_ZENITY_DIR"
n=0
for a in "$@"; do printf '%s' "$a" > "$rec/arg$n"; n=$((n+1)); done
streams="$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)"
printf '%s\n' "$streams" > "$rec/streams"
if [ -n "$TAVREL_TEST_LEAK_FD" ] && [ -e "/proc/$$/fd/$TAVREL_TEST_LEAK_FD" ]; then
  echo leaked > "$rec/leaked"
fi
echo "$n" > "$rec/count.tmp" && mv "$rec/count.tmp" "$rec/count"
if [ -n "$TAVREL_TEST_ZENITY_RELEASE" ]; then
  i=0
  while [ ! -e "$TAVREL_TEST_ZENITY_RELEASE" ]; do
    i=$((i+1))
    [ $i -gt 1200 ] && exit 3
    sleep 0.05
  done
fi
exit "${TAVREL_TEST_ZENITY_EXIT:-0}"
)SH";
    // owner_all supplies the execute bit that PATH lookup needs.
    fs::permissions(script, fs::perms::owner_all);
    // Prepending the bin folder makes this script the zenity found first; with no PATH at all, the
    // result is the bin folder followed by a colon.
    std::string path =
        (dir_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", path.c_str()));
    // DISPLAY is set so the backend turns to zenity, and scripted answers from the environment are
    // cleared so they cannot answer first.
    env_.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", ":99"));
    env_.emplace_back(std::make_unique<ScopedEnv>("TAVREL_DIALOG_ANSWERS", nullptr));
  }
  // NewRecord stacks further ScopedEnv objects on the same variable, so they must be undone newest
  // first for each variable to end at the value it had before SetUp, and before the folder they
  // point at is removed.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();  // restore in reverse order
    DialogsTest::TearDown();
  }

  // A fresh record folder for one run of the stand-in.
  fs::path NewRecord(const std::string& name) {
    fs::path rec = dir_ / name;
    fs::create_directories(rec);
    // The ScopedEnv stays in env_ rather than being returned, so the variable remains set until
    // TearDown.
    env_.emplace_back(std::make_unique<ScopedEnv>("TAVREL_TEST_ZENITY_DIR", rec.c_str()));
    return rec;
  }

  // count must exist; its number decides how many argN files are read, in argument order.
  static std::vector<std::string> Arguments(const fs::path& rec) {
    std::vector<std::string> args;
    int n = std::stoi(ReadFile(rec / "count"));
    for (int i = 0; i < n; ++i) args.push_back(ReadFile(rec / ("arg" + std::to_string(i))));
    return args;
  }

  // Held through unique_ptr because ScopedEnv can be neither copied nor moved.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Each row pairs a kind and buttons with the zenity flag expected first: for Ok, kind 1 gives
// --info, 2 and 4 --warning, 3 --question and 5 --error, while the YesNo rows give --question.
// Exit 0 is the affirmative answer; exit 1 becomes IDCANCEL for Ok and IDNO for YesNo.
TEST_F(ZenityTest, ArgumentsFollowTheDialogAndTheExitCodeGivesTheAnswer) {
  struct Case {
    int kind;
    DialogButtons buttons;
    const char* exitCode;
    const char* flag;
    int expected;
  } cases[] = {
      {1, DialogButtons::Ok, "0", "--info", IDOK},
      {2, DialogButtons::Ok, "0", "--warning", IDOK},
      {3, DialogButtons::Ok, "0", "--question", IDOK},
      {4, DialogButtons::Ok, "1", "--warning", IDCANCEL},
      {5, DialogButtons::Ok, "0", "--error", IDOK},
      {1, DialogButtons::YesNo, "0", "--question", IDYES},
      {5, DialogButtons::YesNo, "1", "--question", IDNO},
  };
  auto dialogs = CreateDialogs({});
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + std::string(" kind ") + std::to_string(c.kind));
    fs::path rec = NewRecord("case" + std::to_string(i++));
    ScopedEnv exitCode("TAVREL_TEST_ZENITY_EXIT", c.exitCode);
    // The title starts with a dash and holds markup characters to show that it passes unescaped
    // inside --title=, while the instruction and the text are escaped.
    int answer = dialogs->Show(
        Request(c.kind, c.buttons, "-Tavrel <1>", "Step 1 & 2", "Use <b>this</b> key & go"));
    EXPECT_EQ(answer, c.expected);
    auto args = Arguments(rec);
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], c.flag);
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=-Tavrel <1>"), args.end());
    // The instruction is set in bold and joined to the text by a newline, with &, < and > escaped
    // in both: "Step 1 & 2" becomes "<b>Step 1 &amp; 2</b>".
    EXPECT_NE(std::find(args.begin(), args.end(),
                        "--text=<b>Step 1 &amp; 2</b>\nUse &lt;b&gt;this&lt;/b&gt; key &amp; go"),
              args.end());
    // Every argument being a --option shows that no user string is passed as a separate argument.
    for (const auto& a : args) {
      EXPECT_TRUE(a.rfind("--", 0) == 0) << "unexpected argument " << a;
    }
  }

  // Without an instruction the text stands alone.
  fs::path rec = NewRecord("plain");
  dialogs->Show(Request(1, DialogButtons::Ok, "T", "", "just text"));
  auto args = Arguments(rec);
  EXPECT_NE(std::find(args.begin(), args.end(), "--text=just text"), args.end());
}

// The request's yes and no texts go to zenity as --ok-label and --cancel-label; the exit code is
// left at 0, so the answer is IDYES.
TEST_F(ZenityTest, QuestionButtonsCarryTheirLabels) {
  fs::path rec = NewRecord("labels");
  auto dialogs = CreateDialogs({});
  DialogRequest r = Request(3, DialogButtons::YesNo, "发现更新", "发现更新", "应用程序有更新发布");
  r.yesText = u"立即更新";
  r.noText = u"稍后更新";
  EXPECT_EQ(dialogs->Show(r), IDYES);
  auto args = Arguments(rec);
  EXPECT_NE(std::find(args.begin(), args.end(), "--ok-label=立即更新"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--cancel-label=稍后更新"), args.end());
}

TEST_F(ZenityTest, ChildGetsNullStreamsAndNoneOfOurDescriptors) {
  fs::path rec = NewRecord("fds");
  // Deliberately inheritable: only the spawn's own closing keeps it out.
  int leak = ::open("/dev/null", O_RDONLY);
  // At least 3, so it cannot be one of the standard streams.
  ASSERT_GE(leak, 3);
  ScopedEnv leakEnv("TAVREL_TEST_LEAK_FD", std::to_string(leak).c_str());
  auto dialogs = CreateDialogs({});
  EXPECT_EQ(dialogs->Show(Request(1, DialogButtons::Ok)), IDOK);
  ::close(leak);
  EXPECT_FALSE(fs::exists(rec / "leaked"));
  // readlink prints the targets of descriptors 0, 1 and 2, one per line, so all three must be
  // /dev/null.
  EXPECT_EQ(ReadFile(rec / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
}

// Scripted answers in the options are used before zenity even without scriptedOnly. Once the
// script runs out and no display is set, the console gives the default IDNO without running
// zenity; WAYLAND_DISPLAY alone is enough to bring zenity back.
TEST_F(ZenityTest, ScriptedAnswersComeFirstAndNoDisplayMeansNoZenity) {
  fs::path rec = NewRecord("scripted");
  DialogsOptions options;
  options.answers = {IDYES};
  auto dialogs = CreateDialogs(options);
  EXPECT_EQ(dialogs->Show(Request(3, DialogButtons::YesNo)), IDYES);
  EXPECT_FALSE(fs::exists(rec / "count"));

  {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedRedirect in(STDIN_FILENO, "/dev/null", O_RDONLY);
    ScopedRedirect err(STDERR_FILENO, "/dev/null", O_WRONLY);
    EXPECT_EQ(dialogs->Show(Request(3, DialogButtons::YesNo)), IDNO);
  }
  EXPECT_FALSE(fs::exists(rec / "count"));

  {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv exitCode("TAVREL_TEST_ZENITY_EXIT", "0");
    EXPECT_EQ(dialogs->Show(Request(3, DialogButtons::YesNo)), IDYES);
  }
  EXPECT_TRUE(fs::exists(rec / "count"));
}

// The shower thread hands over its message queue and then blocks in Show. The main thread waits
// until the script has recorded its arguments, then sends a closure to that queue; the script
// exits only after the closure creates the release file, so the dialog can only end if Show serves
// the queue while zenity runs. Exit 1 on a YesNo dialog gives IDNO.
TEST_F(ZenityTest, ShowingThreadServesMessagesSentToItWhileTheDialogIsUp) {
  fs::path rec = NewRecord("serve");
  fs::path release = dir_ / "release";
  ScopedEnv releaseEnv("TAVREL_TEST_ZENITY_RELEASE", release.c_str());
  ScopedEnv exitCode("TAVREL_TEST_ZENITY_EXIT", "1");

  auto dialogs = CreateDialogs({});
  std::promise<QueueRef> ready;
  int answer = 0;
  std::thread::id showingThread;
  std::thread shower([&] {
    showingThread = std::this_thread::get_id();
    ready.set_value(MessageLoop::CurrentQueue());
    answer = dialogs->Show(Request(3, DialogButtons::YesNo, "Q", "", "Proceed?"));
  });
  // get blocks until the shower thread has published its queue, so Send never targets a queue not
  // yet known.
  QueueRef queue = ready.get_future().get();

  // The dialog is up once the stand-in has recorded its arguments.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 10ms for up to 60 seconds.
  while (!fs::exists(rec / "count") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(rec / "count"));

  // The stand-in waits for the file this message makes, so the dialog can
  // only end after the showing thread served it.
  std::thread::id servedOn;
  bool sent = MessageLoop::Send(queue, [&] {
    servedOn = std::this_thread::get_id();
    std::ofstream(release) << "go";
  });
  shower.join();
  EXPECT_TRUE(sent);
  // The closure must have run on the thread that called Show, not on a helper thread.
  EXPECT_EQ(servedOn, showingThread);
  EXPECT_EQ(answer, IDNO);
}

}  // namespace
}  // namespace Kestrane::Platform
