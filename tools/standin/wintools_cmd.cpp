// cmd.exe /C: one command line, with the operators &, && and ||, the
// redirections of the builtins' output (> and >> to a file, to NUL, 2>&1),
// %NAME% expansion, the builtins installers use (echo, exit, del, copy, md,
// rd, rem, start) and every other program started on the emulated PC and
// waited for.
// Batch files, pipes, parentheses and the flow statements are not there.
#include <filesystem>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tools/standin/wintools.h"

namespace Kestrane::Tools {

using namespace Platform;

namespace {

constexpr uint32_t kNotRecognized = 9009;
constexpr char kCrLf[] = "\r\n";

std::string SystemMessage(int32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY:
      return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS:
      return "Cannot create a file when that file already exists.";
    default:
      return "Error " + std::to_string(code) + ".";
  }
}

// The quote rule of `cmd /?`: with /S, or unless the text holds exactly two
// quotes around a name with blanks that names a file and holds no special
// character, a leading quote and the last quote go.
WString ApplyQuoteRule(Files& files, WString text, bool slashS) {
  if (text.empty() || text[0] != u'"') return text;
  if (!slashS) {
    size_t quotes = 0;
    for (char16_t c : text) quotes += c == u'"';
    size_t close = text.find(u'"', 1);
    if (quotes == 2) {
      WString inner = text.substr(1, close - 1);
      bool special = inner.find_first_of(u"&<>()@^|") != WString::npos;
      bool blank = inner.find_first_of(u" \t") != WString::npos;
      if (!special && blank && IsFile(files, AbsolutePath(files, inner))) return text;
    }
  }
  size_t last = text.rfind(u'"');
  text.erase(last, 1);
  text.erase(0, 1);
  return text;
}

enum class Join { Always, IfOk, IfFailed };

struct Step {
  Join join = Join::Always;
  WString text;
};

// Splits a line at its unquoted, unescaped &, && and ||. A single | (a pipe)
// answers false.
bool SplitSteps(WStringView line, std::vector<Step>* steps) {
  Step cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char16_t c = line[i];
    if (c == u'"') quoted = !quoted;
    if (!quoted && c == u'^' && i + 1 < line.size()) {
      cur.text.push_back(c);
      cur.text.push_back(line[++i]);
      continue;
    }
    if (!quoted && c == u'&') {
      // "2>&1" names a stream, not a next command.
      WStringView before = TrimBlanks(cur.text);
      if (!before.empty() && before.back() == u'>') {
        cur.text.push_back(c);
        continue;
      }
      steps->push_back(std::move(cur));
      cur = Step();
      cur.join = Join::Always;
      if (i + 1 < line.size() && line[i + 1] == u'&') {
        cur.join = Join::IfOk;
        ++i;
      }
      continue;
    }
    if (!quoted && c == u'|') {
      if (i + 1 >= line.size() || line[i + 1] != u'|') return false;
      steps->push_back(std::move(cur));
      cur = Step();
      cur.join = Join::IfFailed;
      ++i;
      continue;
    }
    cur.text.push_back(c);
  }
  steps->push_back(std::move(cur));
  return true;
}

struct Redirection {
  int stream = 1;  // 1 output, 2 errors
  bool append = false;
  WString target;  // "&1", "&2", "NUL" or a path
};

// Takes the unquoted redirections out of a command.
WString TakeRedirections(WStringView command, std::vector<Redirection>* out) {
  WString rest;
  bool quoted = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char16_t c = command[i];
    if (c == u'"') quoted = !quoted;
    if (!quoted && c == u'^' && i + 1 < command.size()) {
      rest.push_back(c);
      rest.push_back(command[++i]);
      continue;
    }
    if (quoted || (c != u'>' && c != u'<')) {
      rest.push_back(c);
      continue;
    }
    Redirection r;
    const bool input = c == u'<';
    // A stream number written just before, after a blank or at the start.
    if (!rest.empty() && (rest.back() == u'1' || rest.back() == u'2') &&
        (rest.size() == 1 || IsBlank(rest[rest.size() - 2]))) {
      r.stream = rest.back() - u'0';
      rest.pop_back();
    }
    if (!input && i + 1 < command.size() && command[i + 1] == u'>') {
      r.append = true;
      ++i;
    }
    ++i;
    while (i < command.size() && IsBlank(command[i])) ++i;
    WString target;
    bool q = false;
    for (; i < command.size(); ++i) {
      char16_t t = command[i];
      if (t == u'"') {
        q = !q;
        continue;
      }
      if (!q && (IsBlank(t) || t == u'>' || t == u'<')) break;
      target.push_back(t);
    }
    --i;
    r.target = target;
    // Input is never read: standard input is empty here.
    if (!input) out->push_back(r);
  }
  return rest;
}

WString RemoveCarets(WStringView text) {
  WString out;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'"') quoted = !quoted;
    if (!quoted && text[i] == u'^' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// Words of a builtin's arguments: blanks separate, quotes group and go.
std::vector<WString> Words(WStringView text) {
  std::vector<WString> words;
  WString cur;
  bool quoted = false, any = false;
  for (char16_t c : text) {
    if (c == u'"') {
      quoted = !quoted;
      any = true;
      continue;
    }
    if (!quoted && IsBlank(c)) {
      if (any) words.push_back(std::move(cur));
      cur.clear();
      any = false;
      continue;
    }
    cur.push_back(c);
    any = true;
  }
  if (any) words.push_back(std::move(cur));
  return words;
}

bool IsSwitch(WStringView word) { return !word.empty() && word[0] == u'/'; }

class Shell {
 public:
  Shell(EmulatedPlatform& pc, std::ostream& out, std::ostream& err)
      : pc_(pc), files_(pc.files()), out_(out), err_(err) {}

  uint32_t RunLine(WStringView line) {
    std::vector<Step> steps;
    if (!SplitSteps(line, &steps)) {
      err_ << "Pipes are not supported by this cmd.exe." << kCrLf;
      return 1;
    }
    for (const auto& step : steps) {
      if (step.join == Join::IfOk && errorLevel_ != 0) continue;
      if (step.join == Join::IfFailed && errorLevel_ == 0) continue;
      RunCommand(step.text);
      if (exited_) break;
    }
    return errorLevel_;
  }

 private:
  void RunCommand(WStringView text) {
    std::vector<Redirection> redirections;
    WString command = RemoveCarets(TakeRedirections(text, &redirections));
    WStringView rest = command;
    while (!rest.empty() && (IsBlank(rest.front()) || rest.front() == u'@')) rest.remove_prefix(1);
    if (rest.empty()) return;
    // The name: quoted, or up to a blank.
    WString name;
    size_t end = 0;
    if (rest[0] == u'"') {
      size_t close = rest.find(u'"', 1);
      name = WString(rest.substr(1, close == WStringView::npos ? WStringView::npos : close - 1));
      end = close == WStringView::npos ? rest.size() : close + 1;
    } else {
      while (end < rest.size() && !IsBlank(rest[end])) ++end;
      name = WString(rest.substr(0, end));
    }
    WStringView args = rest.substr(end);
    std::string output, errors;
    const WString lower = AsciiLower(name);
    bool builtin = true;
    // "echo." and "echo:" print what follows, an empty line when nothing does.
    if (lower.size() > 4 && lower.compare(0, 4, u"echo") == 0 &&
        (lower[4] == u'.' || lower[4] == u':' || lower[4] == u'/')) {
      output = Narrow(WString(rest.substr(5))) + kCrLf;
      errorLevel_ = 0;
    } else if (lower == u"echo") {
      WStringView words = TrimBlanks(args);
      if (words.empty())
        output = std::string("ECHO is on.") + kCrLf;
      else if (!EqualsNoCase(words, u"off") && !EqualsNoCase(words, u"on"))
        output = Narrow(args.substr(1)) + kCrLf;
      errorLevel_ = 0;
    } else if (lower == u"start") {
      Start(args, &errors);
    } else if (lower == u"rem") {
    } else if (lower == u"exit") {
      Exit(args);
    } else if (lower == u"del" || lower == u"erase") {
      Delete(args, &errors);
    } else if (lower == u"copy") {
      Copy(args, &output, &errors);
    } else if (lower == u"md" || lower == u"mkdir") {
      MakeFolders(args, &errors);
    } else if (lower == u"rd" || lower == u"rmdir") {
      RemoveFolders(args, &errors);
    } else {
      builtin = false;
    }
    if (builtin) {
      Deliver(output, errors, redirections);
      return;
    }
    for (const auto& r : redirections) {
      if (r.target.size() == 2 && r.target[0] == u'&') continue;
      if (EqualsNoCase(r.target, u"nul")) continue;
      err_ << "Redirecting a program's output to a file is not supported by this cmd.exe." << kCrLf;
      errorLevel_ = 1;
      return;
    }
    RunProgram(name, args);
  }

  // Sends a builtin's output where its redirections say.
  void Deliver(const std::string& output, const std::string& errors,
               const std::vector<Redirection>& redirections) {
    // Where each stream goes: 0 the console stream, 1 nowhere, 2 a file.
    struct Sink {
      int kind = 0;
      int stream = 0;
      WString path;
      bool append = false;
    } sinks[3];
    sinks[1].stream = 1;
    sinks[2].stream = 2;
    for (const auto& r : redirections) {
      Sink& s = sinks[r.stream];
      if (r.target == u"&1" || r.target == u"&2") {
        s = sinks[r.target[1] - u'0'];
      } else if (EqualsNoCase(r.target, u"nul")) {
        s.kind = 1;
      } else {
        s.kind = 2;
        s.path = AbsolutePath(files_, r.target);
        s.append = r.append;
        // The file is made even when nothing is written to it.
        std::string old;
        if (!s.append || files_.ReadFile(s.path, &old) != ERROR_SUCCESS)
          if (int32_t e = files_.WriteFile(s.path, "")) {
            err_ << SystemMessage(e) << kCrLf;
            errorLevel_ = 1;
            return;
          }
        s.append = true;
      }
    }
    auto send = [&](const Sink& s, const std::string& text) {
      if (text.empty() || s.kind == 1) return;
      if (s.kind == 0) {
        (s.stream == 2 ? err_ : out_) << text;
        return;
      }
      std::string old;
      files_.ReadFile(s.path, &old);
      if (int32_t e = files_.WriteFile(s.path, old + text)) err_ << SystemMessage(e) << kCrLf;
    };
    send(sinks[1], output);
    send(sinks[2], errors);
  }

  // start ["title"] [/wait] [/b /min /max ...] PROGRAM [ARGUMENTS]: waits
  // only with /wait, and then takes the program's exit code.
  void Start(WStringView args, std::string* errors) {
    auto skipBlanks = [&] {
      while (!args.empty() && IsBlank(args.front())) args.remove_prefix(1);
    };
    auto token = [&](bool keepQuotes) -> WString {
      skipBlanks();
      WString word;
      if (!args.empty() && args[0] == u'"') {
        size_t close = args.find(u'"', 1);
        size_t end = close == WStringView::npos ? args.size() : close + 1;
        word = WString(
            args.substr(keepQuotes ? 0 : 1,
                        keepQuotes ? end : (close == WStringView::npos ? end - 1 : close - 1)));
        args.remove_prefix(end);
      } else {
        size_t end = 0;
        while (end < args.size() && !IsBlank(args[end])) ++end;
        word = WString(args.substr(0, end));
        args.remove_prefix(end);
      }
      return word;
    };
    bool wait = false, titled = false;
    for (;;) {
      skipBlanks();
      // The first quoted word before the program is the window's title.
      if (!titled && !args.empty() && args[0] == u'"') {
        token(false);
        titled = true;
        continue;
      }
      if (args.empty() || args[0] != u'/') break;
      WString flag = AsciiLower(token(false));
      if (flag == u"/wait") wait = true;
      // These carry a value.
      if (flag == u"/d" || flag == u"/affinity" || flag == u"/node") token(false);
    }
    WString name = token(false);
    if (name.empty()) {
      // An empty start opens another window: nothing to do here.
      errorLevel_ = 0;
      return;
    }
    WString program = FindProgram(name);
    if (program.empty()) {
      *errors += "The system cannot find the file " + Narrow(name) + "." + kCrLf;
      errorLevel_ = 1;
      return;
    }
    const WString line = u"\"" + program + u"\"" + WString(args);
    std::unique_ptr<ProcessHandle> child;
    if (int32_t e = pc_.processes().Start(line, StartOptions{}, &child)) {
      *errors += SystemMessage(e) + kCrLf;
      errorLevel_ = 1;
      return;
    }
    errorLevel_ = 0;
    if (wait && child->Wait(INFINITE) == WAIT_OBJECT_0) errorLevel_ = child->ExitCode();
  }

  void Exit(WStringView args) {
    exited_ = true;
    for (const auto& w : Words(args)) {
      if (EqualsNoCase(w, u"/b")) continue;
      errorLevel_ = static_cast<uint32_t>(ReadDecimalInt32(w));
      return;
    }
  }

  void Delete(WStringView args, std::string* errors) {
    bool force = false;
    std::vector<WString> names;
    for (auto& w : Words(args)) {
      if (!IsSwitch(w))
        names.push_back(w);
      else if (EqualsNoCase(w, u"/f"))
        force = true;
    }
    if (names.empty()) {
      *errors += std::string("The syntax of the command is incorrect.") + kCrLf;
      errorLevel_ = 1;
      return;
    }
    // As the real one: a file it cannot delete is reported, the level stays 0.
    errorLevel_ = 0;
    for (const auto& n : names) {
      WString path = AbsolutePath(files_, n);
      if (n.find_first_of(u"*?") != WString::npos) {
        *errors += "Wildcards are not supported by this cmd.exe: " + Narrow(n) + kCrLf;
        continue;
      }
      uint32_t a = files_.GetAttributes(path);
      if (a == INVALID_FILE_ATTRIBUTES) {
        *errors += "Could Not Find " + Narrow(path) + kCrLf;
        continue;
      }
      if (a & FILE_ATTRIBUTE_DIRECTORY) {
        *errors +=
            "Deleting a folder's files is not supported by this cmd.exe: " + Narrow(path) + kCrLf;
        continue;
      }
      if (a & FILE_ATTRIBUTE_READONLY) {
        if (!force) {
          *errors += Narrow(path) + kCrLf + SystemMessage(ERROR_ACCESS_DENIED) + kCrLf;
          continue;
        }
        files_.SetAttributes(path, a & ~FILE_ATTRIBUTE_READONLY);
      }
      if (int32_t e = files_.DeleteFile(path))
        *errors += Narrow(path) + kCrLf + SystemMessage(e) + kCrLf;
    }
  }

  void Copy(WStringView args, std::string* output, std::string* errors) {
    std::vector<WString> names;
    for (auto& w : Words(args))
      if (!IsSwitch(w)) names.push_back(w);
    auto fail = [&](const std::string& message) {
      *errors += message + kCrLf;
      *output += std::string("        0 file(s) copied.") + kCrLf;
      errorLevel_ = 1;
    };
    if (names.empty() || names.size() > 2) {
      *errors += std::string("The syntax of the command is incorrect.") + kCrLf;
      errorLevel_ = 1;
      return;
    }
    if (names[0].find_first_of(u"*?+") != WString::npos)
      return fail("Wildcards and joined files are not supported by this cmd.exe.");
    WString from = AbsolutePath(files_, names[0]);
    WString to = names.size() > 1 ? AbsolutePath(files_, names[1]) : files_.CurrentDirectory();
    if (!IsFile(files_, from)) return fail(SystemMessage(ERROR_FILE_NOT_FOUND));
    uint32_t a = files_.GetAttributes(to);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      to = CanonicalizePath(to + u"\\" + PathFileName(from));
    if (EqualsNoCase(to, from)) return fail("The file cannot be copied onto itself.");
    std::string bytes;
    if (int32_t e = files_.ReadFile(from, &bytes)) return fail(SystemMessage(e));
    if (int32_t e = files_.WriteFile(to, bytes)) return fail(SystemMessage(e));
    *output += std::string("        1 file(s) copied.") + kCrLf;
    errorLevel_ = 0;
  }

  void MakeFolders(WStringView args, std::string* errors) {
    std::vector<WString> names = Words(args);
    if (names.empty()) {
      *errors += std::string("The syntax of the command is incorrect.") + kCrLf;
      errorLevel_ = 1;
      return;
    }
    errorLevel_ = 0;
    for (const auto& n : names) {
      WString path = AbsolutePath(files_, n);
      if (files_.GetAttributes(path) != INVALID_FILE_ATTRIBUTES) {
        *errors += "A subdirectory or file " + Narrow(n) + " already exists." + kCrLf;
        errorLevel_ = 1;
        continue;
      }
      if (int32_t e = files_.CreateDirectory(path)) {
        *errors += SystemMessage(e) + kCrLf;
        errorLevel_ = 1;
      }
    }
  }

  void RemoveFolders(WStringView args, std::string* errors) {
    bool tree = false;
    std::vector<WString> names;
    for (auto& w : Words(args)) {
      if (!IsSwitch(w))
        names.push_back(w);
      else if (EqualsNoCase(w, u"/s"))
        tree = true;
    }
    if (names.empty()) {
      *errors += std::string("The syntax of the command is incorrect.") + kCrLf;
      errorLevel_ = 1;
      return;
    }
    errorLevel_ = 0;
    for (const auto& n : names) {
      WString path = AbsolutePath(files_, n);
      uint32_t a = files_.GetAttributes(path);
      int32_t e = ERROR_SUCCESS;
      if (a == INVALID_FILE_ATTRIBUTES) {
        e = ERROR_FILE_NOT_FOUND;
      } else if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        *errors += std::string("The directory name is invalid.") + kCrLf;
        errorLevel_ = 267;
        continue;
      } else if (!tree && !IsEmptyFolder(path)) {
        e = ERROR_DIR_NOT_EMPTY;
      } else {
        e = files_.DeleteTree(path);
      }
      if (e) {
        *errors += SystemMessage(e) + kCrLf;
        errorLevel_ = static_cast<uint32_t>(e);
      }
    }
  }

  bool IsEmptyFolder(WStringView path) {
    // The facility lists no folders; its mapping says where to look.
    std::string host;
    if (files_.MapPath(path, &host)) return false;
    std::error_code ec;
    return std::filesystem::is_empty(host, ec) && !ec;
  }

  // A program as cmd finds it: the name as given when it names a folder,
  // else the current folder and then the Path; each name tried with the
  // extensions of PATHEXT, then as it is.
  WString FindProgram(const WString& name) {
    WString pathext;
    if (!pc_.environment().Get(u"PATHEXT", &pathext)) pathext = u".COM;.EXE;.BAT;.CMD";
    std::vector<WString> extensions;
    for (auto& e : Split(pathext))
      if (!e.empty()) extensions.push_back(e);
    auto probe = [&](const WString& base) -> WString {
      const bool hasExtension = PathFileName(base).find(u'.') != WString::npos;
      if (hasExtension && IsFile(files_, base)) return base;
      for (const auto& e : extensions)
        if (IsFile(files_, base + e)) return base + e;
      // A host program without an extension, as the host has them.
      if (!hasExtension && IsFile(files_, base)) return base;
      return WString();
    };
    if (name.find_first_of(u"\\/:") != WString::npos) return probe(AbsolutePath(files_, name));
    std::vector<WString> folders = {files_.CurrentDirectory()};
    WString path;
    if (pc_.environment().Get(u"Path", &path))
      for (auto& entry : Split(path)) {
        if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"')
          entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty()) folders.push_back(pc_.environment().Expand(entry));
      }
    for (const auto& folder : folders) {
      WString found = probe(CanonicalizePath(folder + u"\\" + name));
      if (!found.empty()) return found;
    }
    return WString();
  }

  static std::vector<WString> Split(WStringView list) {
    std::vector<WString> parts;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(u';', pos);
      if (end == WStringView::npos) end = list.size();
      parts.emplace_back(TrimBlanks(list.substr(pos, end - pos)));
      pos = end + 1;
    }
    return parts;
  }

  void RunProgram(const WString& name, WStringView args) {
    WString program = name.empty() ? WString() : FindProgram(name);
    if (program.empty()) {
      err_ << "'" << Narrow(name) << "' is not recognized as an internal or external command,"
           << kCrLf << "operable program or batch file." << kCrLf;
      errorLevel_ = kNotRecognized;
      return;
    }
    uint32_t code = 0;
    if (int32_t e = RunAndWait(pc_.processes(), u"\"" + program + u"\"" + WString(args), &code)) {
      if (e == ERROR_BAD_EXE_FORMAT)
        err_ << "This cmd.exe runs no batch files and no documents: " << Narrow(program) << kCrLf;
      else
        err_ << SystemMessage(e) << kCrLf;
      errorLevel_ = 1;
      return;
    }
    errorLevel_ = code;
  }

  EmulatedPlatform& pc_;
  Files& files_;
  std::ostream& out_;
  std::ostream& err_;
  uint32_t errorLevel_ = 0;
  bool exited_ = false;
};

}  // namespace

int RunCmd(EmulatedPlatform& pc, WStringView commandLine, std::ostream& out, std::ostream& err) {
  WStringView rest = ArgumentsOf(commandLine);
  bool slashS = false;
  // The switches up to /C or /K; what follows that is the command.
  for (;;) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (rest.size() < 2 || rest[0] != u'/') {
      // An interactive shell would start here; with no input it ends at once.
      return 0;
    }
    const char16_t s = FoldChar(rest[1]);
    rest.remove_prefix(2);
    if (s == u'C' || s == u'K') break;
    if (s == u'S') slashS = true;
    // /E:ON, /F:OFF, /V:ON, /T:fg carry a value.
    if (!rest.empty() && rest[0] == u':')
      while (!rest.empty() && !IsBlank(rest.front()) && rest.front() != u'/') rest.remove_prefix(1);
  }
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  WString command = ApplyQuoteRule(pc.files(), WString(rest), slashS);
  command = pc.environment().Expand(command);
  Shell shell(pc, out, err);
  return static_cast<int>(shell.RunLine(command));
}

}  // namespace Kestrane::Tools
