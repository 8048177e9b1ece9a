// Message boxes and task dialogs: scripted answers for tests and tools, a
// native dialog through zenity when there is a display, else the console.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/backends.h"
#include "platform/message_loop.h"
#include "platform/text.h"

extern char** environ;

namespace Kestrane::Platform {

namespace {

// An answer as typed or scripted: lower case, spaces anywhere ignored.
std::string AnswerWord(std::string_view typed) {
  std::string word;
  for (char c : typed)
    if (!std::isspace(static_cast<unsigned char>(c))) word += AsciiLower(c);
  return word;
}

int DefaultAnswer(const DialogRequest& request) {
  return request.buttons == DialogButtons::YesNo ? IDNO : IDOK;
}

// A scripted answer that the dialog has no button for counts as that
// dialog's default: a script that fell out of step then never says yes to a
// question it did not mean to answer. A message box may also be closed, so
// IDCANCEL stands for it as it does for a closed native dialog.
int FitAnswer(const DialogRequest& request, int answer) {
  if (request.buttons == DialogButtons::YesNo) {
    return (answer == IDYES || answer == IDNO) ? answer : IDNO;
  }
  return answer == IDCANCEL ? IDCANCEL : IDOK;
}

bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The full path of `name` on PATH, when there is an executable of that name.
std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

const char* ZenityKind(const DialogRequest& request) {
  if (request.buttons == DialogButtons::YesNo) return "--question";
  switch (request.kind) {
    case 2:
    case 4:  // no shield icon in zenity; a warning is closest
      return "--warning";
    case 3:  // shows two buttons; either way it answers by exit code, 0 being OK
      return "--question";
    case 5:
      return "--error";
    default:
      return "--info";
  }
}

std::vector<std::string> ZenityArguments(const DialogRequest& request) {
  std::string text;
  std::string instruction = WideToUtf8(request.instruction);
  if (!instruction.empty()) text = "<b>" + EscapeMarkupText(instruction) + "</b>\n";
  text += EscapeMarkupText(WideToUtf8(request.text));
  // The "=" forms keep a title or text that starts with "-" from being read
  // as an option.
  std::vector<std::string> args = {"zenity", ZenityKind(request),
                                   "--title=" + WideToUtf8(request.title), "--text=" + text,
                                   "--no-wrap"};
  // A question's command buttons carry their own labels.
  if (request.buttons == DialogButtons::YesNo) {
    if (!request.yesText.empty()) args.push_back("--ok-label=" + WideToUtf8(request.yesText));
    if (!request.noText.empty()) args.push_back("--cancel-label=" + WideToUtf8(request.noText));
  }
  return args;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Runs zenity and answers its exit code, or nothing when it could not be
// started. The calling thread serves messages sent to it meanwhile.
std::optional<int> RunZenity(const std::string& program, const DialogRequest& request) {
  std::vector<std::string> args = ZenityArguments(request);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  if (!actions.ok()) return std::nullopt;
  // Its own standard streams and nothing else of ours, so the dialog never
  // holds our locks, pipes or sockets.
  for (int fd : {0, 1, 2}) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0) != 0) {
      return std::nullopt;
    }
  }
  if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) return std::nullopt;

  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }

  int status = 0;
  bool reaped = false;
  bool lost = false;
  auto finished = [&] {
    if (reaped || lost) return true;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        lost = true;  // reaped by someone else; its answer is gone
        return true;
      }
      return false;
    }
  };
  while (!MessageLoop::ServeSentUntil(finished, std::chrono::hours(1),
                                      std::chrono::milliseconds(50))) {
  }
  if (lost) return 1;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 127) return std::nullopt;  // the program could not be run
    return code;
  }
  return 1;
}

// Waits for the answer typed on a terminal, serving sent messages meanwhile.
// Nothing when input ended.
std::optional<std::string> ReadTerminalLine() {
  auto readable = [] {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  while (!MessageLoop::ServeSentUntil(readable, std::chrono::hours(1),
                                      std::chrono::milliseconds(50))) {
  }
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

int ShowOnConsole(const DialogRequest& request) {
  std::string out = WideToUtf8(request.title);
  std::string instruction = WideToUtf8(request.instruction);
  if (!instruction.empty()) out += " \u2014 " + instruction;
  out += "\n" + WideToUtf8(request.text);
  bool question = request.buttons == DialogButtons::YesNo;
  if (question && (!request.yesText.empty() || !request.noText.empty()))
    out += "\n  y: " + WideToUtf8(request.yesText.empty() ? u"Yes" : request.yesText) +
           "   n: " + WideToUtf8(request.noText.empty() ? u"No" : request.noText);
  out += question ? " [y/N] " : " [OK] ";
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (!terminal) out += question ? "-> No\n" : "\n";
  WriteAll(STDERR_FILENO, out);
  if (!terminal) return DefaultAnswer(request);

  std::optional<std::string> line = ReadTerminalLine();
  if (!question) return IDOK;
  if (!line) return IDNO;
  const std::string word = AnswerWord(*line);
  return (word == "y" || word == "yes") ? IDYES : IDNO;
}

class DialogsImpl final : public Dialogs {
 public:
  explicit DialogsImpl(DialogsOptions options) : options_(std::move(options)) {}

  int Show(const DialogRequest& request) override {
    int answer = Answer(request);
    if (options_.observer) options_.observer(request, answer);
    return answer;
  }

 private:
  int Answer(const DialogRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (next_ < options_.answers.size()) return FitAnswer(request, options_.answers[next_++]);
    }
    if (options_.scriptedOnly) return DefaultAnswer(request);
    if (NonEmptyEnv("DISPLAY") || NonEmptyEnv("WAYLAND_DISPLAY")) {
      if (auto zenity = FindOnPath("zenity")) {
        if (auto code = RunZenity(*zenity, request)) {
          if (request.buttons == DialogButtons::YesNo) return *code == 0 ? IDYES : IDNO;
          return *code == 0 ? IDOK : IDCANCEL;
        }
      }
    }
    return ShowOnConsole(request);
  }

  DialogsOptions options_;
  std::mutex mutex_;
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Dialogs> CreateDialogs(DialogsOptions options) {
  return std::make_unique<DialogsImpl>(std::move(options));
}

DialogsOptions DialogsOptionsFromEnvironment() {
  DialogsOptions options;
  const char* value = std::getenv("TAVREL_DIALOG_ANSWERS");
  if (!value) return options;
  options.scriptedOnly = true;
  std::string all = value;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string word = AnswerWord(std::string_view(all).substr(start, end - start));
    if (word == "ok") {
      options.answers.push_back(IDOK);
    } else if (word == "yes") {
      options.answers.push_back(IDYES);
    } else if (word == "no") {
      options.answers.push_back(IDNO);
    }
    start = end + 1;
  }
  return options;
}

}  // namespace Kestrane::Platform
