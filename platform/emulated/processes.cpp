// Programs of the emulated PC run as real child processes. Windows command
// lines are resolved onto the drive as CreateProcess resolves them; a child
// gets the emulated environment, no standard streams of ours and no other
// descriptor, and its whole command line in TAVREL_COMMAND_LINE (what
// GetCommandLineW answers: programs such as cmd.exe read it unsplit). A
// host exit status has 8 bits; a program of the emulated PC reports its
// whole 32-bit exit code (9009, 1603...) on the pipe that TAVREL_EXIT_CODE
// names (see ReportExitCode). Named mutexes are lock files held with flock, so they are seen
// by every process of the same machine and vanish with their holder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/emulated/backends.h"
#include "platform/linux/unique_fd.h"
#include "platform/registry.h"
#include "platform/text.h"

extern char** environ;

namespace Kestrane::Platform {

namespace {

bool HasFolder(WStringView name) {
  return name.find_first_of(u"\\/") != WStringView::npos || (name.size() >= 2 && name[1] == u':');
}

bool HasExtension(WStringView name) { return PathFileName(name).find(u'.') != WString::npos; }

WString Extension(WStringView name) {
  WString file = PathFileName(name);
  size_t dot = file.rfind(u'.');
  return dot == WString::npos ? WString() : file.substr(dot);
}

// A path that reaches the host as it is, where names without an extension are
// common.
bool IsHostPath(WStringView path) {
  return (!path.empty() && path[0] == u'/') ||
         (path.size() >= 2 && FoldChar(path[0]) == u'Z' && path[1] == u':');
}

int32_t ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case E2BIG:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return 1117;  // ERROR_IO_DEVICE
  }
}

// A descriptor closed when it goes out of scope.
using Fd = UniqueFd;

// What a program file holds: an image the host runs, a script with its
// interpreter line, or something else.
struct Image {
  std::vector<std::string> interpreter;  // empty for an ELF image
};

int32_t InspectImage(const std::string& hostPath, Image* image) {
  Fd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoToWin32(errno);
  char head[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoToWin32(errno);
  std::string_view text(head, static_cast<size_t>(n));
  if (text.substr(0, 4) ==
      "\x7f"
      "ELF") {
    image->interpreter.clear();
    return ERROR_SUCCESS;
  }
  if (text.substr(0, 2) != "#!") return ERROR_BAD_EXE_FORMAT;
  text.remove_prefix(2);
  text = text.substr(0, text.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return ERROR_BAD_EXE_FORMAT;
  size_t end = 0;
  while (end < text.size() && !blank(text[end])) ++end;
  image->interpreter = {std::string(text.substr(0, end))};
  // As the kernel does: the rest of the line is one argument.
  std::string_view rest = text.substr(end);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) image->interpreter.emplace_back(rest);
  return ERROR_SUCCESS;
}

// Windows runs any image it may read; a file put on the drive by a program
// (a download, a copy) has no execute right, which the host needs.
void GrantExecute(const std::string& hostPath) {
  struct stat st;
  if (::access(hostPath.c_str(), X_OK) == 0 || ::stat(hostPath.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  mode_t mode = st.st_mode | S_IXUSR;
  if (st.st_mode & S_IRGRP) mode |= S_IXGRP;
  if (st.st_mode & S_IROTH) mode |= S_IXOTH;
  ::chmod(hostPath.c_str(), mode & 07777);
}

// Reaps a child nobody waits for any more, so that it leaves no zombie.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until we exit.
  }
}

namespace fs = std::filesystem;

// The start time of a running process (field 22 of /proc/PID/stat); false
// when there is no such process or it has ended and waits to be reaped.
bool ProcessStartTime(pid_t pid, unsigned long long* started) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;
  if (state == "Z" || state == "X") return false;
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  return static_cast<bool>(fields >> *started);
}

// The 32-bit exit code that the child `pid` reported on `pipe`, when its
// low 8 bits are the host status it ended with. Records of other processes
// (programs the child started that inherited the pipe) are passed over.
bool ReportedExitCode(int pipe, pid_t pid, int status, uint32_t* code) {
  if (pipe < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  // Bounded: a child cannot make us read forever.
  while (text.size() < (1u << 20) &&
         ((n = ::read(pipe, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  bool found = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long who = 0, value = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%llu %llu%c", &who, &value, &extra) != 2) continue;
    if (who != static_cast<unsigned long long>(pid) || value > UINT32_MAX) continue;
    if ((value & 0xFF) != static_cast<unsigned>(status)) continue;
    *code = static_cast<uint32_t>(value);
    found = true;
  }
  return found;
}

class ChildProcess final : public ProcessHandle {
 public:
  ChildProcess(pid_t pid, Fd pidfd, Fd exitCodes)
      : pid_(pid), pidfd_(std::move(pidfd)), exitCodes_(std::move(exitCodes)) {}
  ~ChildProcess() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ReapInBackground(pid_);
  }

  uint32_t Wait(uint32_t timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (TryReapLocked()) return WAIT_OBJECT_0;
      }
      int pollMs = -1;
      if (timeoutMs != INFINITE) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (spent.count() >= timeoutMs) return WAIT_TIMEOUT;
        pollMs = static_cast<int>(std::min<int64_t>(timeoutMs - spent.count(), INT_MAX));
      }
      if (pidfd_.get() >= 0) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, pollMs);
        if (r < 0 && errno != EINTR) return WAIT_FAILED;
      } else {
        // No process descriptors on this kernel: look again shortly.
        ::usleep(static_cast<useconds_t>(std::min(pollMs < 0 ? 20 : pollMs, 20)) * 1000);
      }
    }
  }

  uint32_t ExitCode() override {
    std::lock_guard lock(mu_);
    return TryReapLocked() ? exitCode_ : STILL_ACTIVE;
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(pid_); }

 private:
  bool TryReapLocked() {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
      // Reaped by someone else (SIGCHLD ignored): the code is lost.
      exitCode_ = 0;
    } else if (WIFEXITED(status)) {
      exitCode_ = static_cast<uint32_t>(WEXITSTATUS(status));
      ReportedExitCode(exitCodes_.get(), pid_, WEXITSTATUS(status), &exitCode_);
    } else if (WIFSIGNALED(status)) {
      // Killed by a signal: the shells' convention, 128 + the signal number.
      exitCode_ = 128u + static_cast<uint32_t>(WTERMSIG(status));
    }
    // The process descriptor stays open: another thread may be polling it.
    reaped_ = true;
    return true;
  }

  const pid_t pid_;
  Fd pidfd_;
  Fd exitCodes_;  // the read end of the child's exit-code pipe
  std::mutex mu_;
  bool reaped_ = false;
  uint32_t exitCode_ = STILL_ACTIVE;
};

class ShellToken final : public UserToken {};

class LockFileMutex final : public MutexHandle {
 public:
  explicit LockFileMutex(Fd fd) : fd_(std::move(fd)) {}
  // Closing the last descriptor of the open file releases the lock.
 private:
  Fd fd_;
};

// Closes the descriptors lo..hi in a forked child (async-signal-safe).
void CloseRange(int lo, int hi) {
  if (::close_range(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0) == 0) return;
  // Kernels before 5.9 lack close_range: close one by one up to the limit.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (long fd = lo; fd <= hi && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// Runs `file` with `argv` and `envp`; the descriptors 0, 1 and 2 of the child
// are `in` and `out` (twice), 3 is `exitCodes`. Answers the child's pid, or a
// Win32 error when the child could not start the program.
int32_t SpawnChild(const std::string& file, const std::vector<std::string>& argv,
                   const std::vector<std::string>& envp, int in, int out, int exitCodes,
                   pid_t* pidOut) {
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envp) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoToWin32(errno);
  Fd reportRead(report[0]), reportWrite(report[1]);
  // The child moves descriptors onto 0 to 3; none of those it still needs
  // may sit there (a parent started with a closed standard stream).
  Fd inCopy, outCopy, exitCopy;
  if (reportWrite.get() < 4) reportWrite.Reset(::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 4));
  if (in < 4) in = (inCopy = Fd(::fcntl(in, F_DUPFD_CLOEXEC, 4))).get();
  if (out < 4) out = (outCopy = Fd(::fcntl(out, F_DUPFD_CLOEXEC, 4))).get();
  if (exitCodes < 4) exitCodes = (exitCopy = Fd(::fcntl(exitCodes, F_DUPFD_CLOEXEC, 4))).get();
  if (reportWrite.get() < 0 || in < 0 || out < 0 || exitCodes < 0) return ErrnoToWin32(errno);

  sigset_t all, old;
  sigfillset(&all);
  // No signal handler of ours may run in the child between fork and exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    int fail = 0;
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(exitCodes, 3) < 0)
      fail = errno;
    const int keep = reportWrite.get();
    if (!fail) {
      // Every other descriptor goes; the report pipe closes itself on exec.
      if (keep > 4) CloseRange(4, keep - 1);
      CloseRange(keep + 1, INT_MAX);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(file.c_str(), av.data(), ev.data());
      fail = errno;
    }
    ssize_t w;
    do {
      w = ::write(keep, &fail, sizeof fail);
    } while (w < 0 && errno == EINTR);
    ::_exit(127);
  }
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return ErrnoToWin32(forkErrno);
  reportWrite.Reset();

  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The program did not start: collect the child now.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ErrnoToWin32(childErrno ? childErrno : EIO);
  }
  *pidOut = pid;
  return ERROR_SUCCESS;
}

class EmulatedProcesses final : public Processes {
 public:
  EmulatedProcesses(ProcessesOptions options, Files& files, Environment& environment,
                    Registry& registry)
      : options_(std::move(options)),
        files_(files),
        environment_(environment),
        registry_(registry) {}

  int32_t Start(WStringView commandLine, const StartOptions& options,
                std::unique_ptr<ProcessHandle>* out) override {
    try {
      return StartCommandLine(commandLine, out);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t EnablePrivilege(WStringView name) override {
    return options_.admin ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED;
  }

  int32_t OpenShellToken(std::unique_ptr<UserToken>* out) override {
    // The emulated PC always has a desktop shell.
    *out = std::make_unique<ShellToken>();
    return ERROR_SUCCESS;
  }

  int32_t StartWithToken(UserToken& token, WStringView commandLine,
                         std::unique_ptr<ProcessHandle>* out) override {
    if (out) out->reset();
    if (!options_.admin) return ERROR_PRIVILEGE_NOT_HELD;
    return Start(commandLine, StartOptions{}, out);
  }

  int32_t ShellExecute(const ShellExecuteRequest& request,
                       std::unique_ptr<ProcessHandle>* out) override {
    try {
      return ShellExecuteLocked(request, out);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t CreateMutex(WStringView name, std::unique_ptr<MutexHandle>* out,
                      bool* alreadyExists) override {
    if (alreadyExists) *alreadyExists = false;
    out->reset();
    try {
      if (name.empty()) {
        // An unnamed mutex is nobody else's.
        *out = std::make_unique<LockFileMutex>(Fd());
        return ERROR_SUCCESS;
      }
      std::string path;
      if (int32_t e = MutexPath(name, &path)) return e;
      std::error_code ec;
      std::filesystem::create_directories(options_.mutexFolder, ec);
      Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (fd.get() < 0) return ErrnoToWin32(errno);
      int r;
      do {
        r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
      } while (r != 0 && errno == EINTR);
      if (r != 0) {
        if (errno != EWOULDBLOCK) return ErrnoToWin32(errno);
        if (alreadyExists) *alreadyExists = true;
        return ERROR_SUCCESS;
      }
      *out = std::make_unique<LockFileMutex>(std::move(fd));
      return ERROR_SUCCESS;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t OpenMutex(WStringView name, std::unique_ptr<MutexHandle>* out) override {
    out->reset();
    try {
      if (name.empty()) return ERROR_INVALID_PARAMETER;
      std::string path;
      if (int32_t e = MutexPath(name, &path)) return e;
      Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (fd.get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
      // A shared lock is refused exactly while a holder has the mutex; it is
      // let go at once, so that it never stands in a creator's way for long.
      int r;
      do {
        r = ::flock(fd.get(), LOCK_SH | LOCK_NB);
      } while (r != 0 && errno == EINTR);
      if (r == 0) {
        ::flock(fd.get(), LOCK_UN);
        return ERROR_FILE_NOT_FOUND;
      }
      if (errno != EWOULDBLOCK) return ErrnoToWin32(errno);
      *out = std::make_unique<LockFileMutex>(Fd());
      return ERROR_SUCCESS;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t SnapshotProcesses(std::vector<ProcessEntry>* out) override {
    out->clear();
    try {
      const std::string folder = ProcessListFolder();
      if (folder.empty()) return ERROR_SUCCESS;
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stoul(name));
        std::ifstream in(it->path());
        unsigned long long started = 0;
        std::string image;
        in >> started;
        std::getline(in >> std::ws, image);
        // An entry whose process ended (or whose id now names another
        // process) is gone from the list.
        unsigned long long now = 0;
        if (!in || !ProcessStartTime(pid, &now) || now != started) {
          std::error_code ignored;
          fs::remove(it->path(), ignored);
          continue;
        }
        out->push_back({static_cast<uint32_t>(pid), Utf8ToWide(image)});
      }
      return ERROR_SUCCESS;
    } catch (...) {
      out->clear();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

 private:
  // The lock file of a named mutex.
  int32_t MutexPath(WStringView name, std::string* path) const {
    WStringView bare = name;
    // The session namespaces are one here.
    if (StartsWithNoCase(bare, u"Global\\"))
      bare.remove_prefix(7);
    else if (StartsWithNoCase(bare, u"Local\\"))
      bare.remove_prefix(6);
    std::string utf8 = WideToUtf8(bare);
    std::string file = HexEncode(utf8);
    if (file.empty()) file = "-";
    // Names are limited to what a file name can carry.
    if (file.size() > 250) return ERROR_FILENAME_EXCED_RANGE;
    *path = options_.mutexFolder + "/" + file + ".lock";
    return ERROR_SUCCESS;
  }

  struct Program {
    WString windowsPath;
    std::string hostPath;
    Image image;
  };

  // Looks for one candidate file; 2 or 3 when it is not there.
  int32_t Probe(WStringView windowsPath, Program* program) {
    std::string host;
    if (int32_t e = files_.MapPath(windowsPath, &host)) return e;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
      if (errno != ENOENT) return ErrnoToWin32(errno);
      std::string parent = std::filesystem::path(host).parent_path().string();
      return !parent.empty() && ::stat(parent.c_str(), &st) != 0 ? ERROR_PATH_NOT_FOUND
                                                                 : ERROR_FILE_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    program->windowsPath = WString(windowsPath);
    program->hostPath = std::move(host);
    return ERROR_SUCCESS;
  }

  // The folders a name without a folder is looked for in, in the platform's
  // order.
  std::vector<WString> SearchFolders() {
    std::vector<WString> folders;
    folders.push_back(PathFolder(files_.ModuleFileName()));
    folders.push_back(WString());  // the current directory
    folders.push_back(u"C:\\Windows\\System32");
    folders.push_back(u"C:\\Windows\\System");
    folders.push_back(u"C:\\Windows");
    WString path;
    if (environment_.Get(u"Path", &path)) {
      size_t pos = 0;
      while (pos <= path.size()) {
        size_t end = path.find(u';', pos);
        if (end == WString::npos) end = path.size();
        WString entry = path.substr(pos, end - pos);
        if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"')
          entry = entry.substr(1, entry.size() - 2);
        while (!entry.empty() && (entry.back() == u'\\' || entry.back() == u'/')) entry.pop_back();
        if (!entry.empty()) folders.push_back(environment_.Expand(entry));
        pos = end + 1;
      }
    }
    return folders;
  }

  // A program name as the platform finds it: ".exe" added to a name without
  // extension, a bare name searched through the folders.
  int32_t FindProgram(WStringView name, bool addExe, Program* program) {
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<WString> names;
    if (addExe && !HasExtension(name)) {
      names.push_back(WString(name) + u".exe");
      if (IsHostPath(name)) names.emplace_back(name);
    } else {
      names.emplace_back(name);
    }
    if (HasFolder(name)) {
      int32_t first = ERROR_FILE_NOT_FOUND;
      for (size_t i = 0; i < names.size(); ++i) {
        int32_t e = Probe(names[i], program);
        if (e == ERROR_SUCCESS) return e;
        if (i == 0) first = e;
      }
      return first;
    }
    for (const WString& folder : SearchFolders())
      for (const WString& n : names)
        if (Probe(folder.empty() ? n : folder + u"\\" + n, program) == ERROR_SUCCESS)
          return ERROR_SUCCESS;
    return ERROR_FILE_NOT_FOUND;
  }

  // The program of a command line and the text of its arguments. An unquoted
  // name with blanks is tried at every blank, shortest first.
  int32_t ResolveCommandLine(WStringView commandLine, Program* program, WString* rest) {
    while (!commandLine.empty() && IsBlank(commandLine.front())) commandLine.remove_prefix(1);
    if (commandLine.empty()) return ERROR_FILE_NOT_FOUND;
    if (commandLine[0] == u'"') {
      size_t end = commandLine.find(u'"', 1);
      WStringView name =
          commandLine.substr(1, end == WStringView::npos ? WStringView::npos : end - 1);
      *rest = end == WStringView::npos ? WString() : WString(commandLine.substr(end + 1));
      return FindProgram(name, true, program);
    }
    int32_t error = ERROR_FILE_NOT_FOUND;
    size_t pos = 0;
    for (;;) {
      size_t blank = pos;
      while (blank < commandLine.size() && !IsBlank(commandLine[blank])) ++blank;
      WStringView name = commandLine.substr(0, blank);
      int32_t e = FindProgram(name, true, program);
      if (e == ERROR_SUCCESS) {
        *rest = WString(commandLine.substr(blank));
        return e;
      }
      // A candidate that cannot be a file name does not hide a better error.
      if (e != ERROR_INVALID_NAME || error == ERROR_FILE_NOT_FOUND) error = e;
      while (blank < commandLine.size() && IsBlank(commandLine[blank])) ++blank;
      if (blank >= commandLine.size()) return error;
      pos = blank;
    }
  }

  std::vector<std::string> ChildEnvironment(WStringView commandLine, const std::string& exitCodes) {
    std::vector<std::string> env;
    auto set = [&env](const std::string& name, const std::string& value) {
      for (auto& e : env)
        if (e.size() > name.size() && e[name.size()] == '=' &&
            e.compare(0, name.size(), name) == 0) {
          e = name + "=" + value;
          return;
        }
      env.push_back(name + "=" + value);
    };
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    nlohmann::json inherited = nlohmann::json::object();
    for (const auto& [name, value] : environment_.Block()) {
      std::string n = WideToUtf8(name), v = WideToUtf8(value);
      inherited[n] = v;
      // The host's PATH stays, so that scripts find their tools.
      if (EqualsNoCase(name, u"PATH")) continue;
      set(n, v);
    }
    set("TAVREL_WINENV", inherited.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!options_.machineFolder.empty()) set("TAVREL_MACHINE", options_.machineFolder);
    set("TAVREL_COMMAND_LINE", WideToUtf8(commandLine));
    set("TAVREL_EXIT_CODE", exitCodes);
    return env;
  }

  // The emulated PC's process list: one file per started process in the
  // machine folder, so every program on the PC sees what the others started.
  std::string ProcessListFolder() const {
    return options_.machineFolder.empty() ? std::string()
                                          : options_.machineFolder + "/state/processes";
  }

  void RecordProcess(pid_t pid, WStringView windowsPath) {
    unsigned long long started = 0;
    const std::string folder = ProcessListFolder();
    if (folder.empty() || !ProcessStartTime(pid, &started)) return;
    WString image(windowsPath);
    size_t slash = image.find_last_of(u"\\/");
    if (slash != WString::npos) image.erase(0, slash + 1);
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string path = folder + "/" + std::to_string(pid);
    const std::string temp = path + ".new";
    {
      std::ofstream f(temp, std::ios::trunc);
      f << started << " " << WideToUtf8(image) << "\n";
      if (!f) return;
    }
    fs::rename(temp, path, ec);
  }

  int32_t StartCommandLine(WStringView commandLine, std::unique_ptr<ProcessHandle>* out) {
    if (out) out->reset();
    Program program;
    WString rest;
    if (int32_t e = ResolveCommandLine(commandLine, &program, &rest)) return e;
    return Run(program, rest, commandLine, out);
  }

  int32_t Run(Program& program, WStringView argumentText, WStringView commandLine,
              std::unique_ptr<ProcessHandle>* out) {
    if (int32_t e = InspectImage(program.hostPath, &program.image)) return e;
    if (program.image.interpreter.empty()) GrantExecute(program.hostPath);
    std::vector<std::string> argv = program.image.interpreter;
    argv.push_back(program.hostPath);
    auto split = SplitCommandLine(u"x " + WString(argumentText));
    for (size_t i = 1; i < split.size(); ++i) argv.push_back(WideToUtf8(split[i]));
    const std::string file = program.image.interpreter.empty() ? program.hostPath : argv[0];

    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return ErrnoToWin32(errno);
    Fd log;
    if (!options_.machineFolder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(options_.machineFolder + "/state", ec);
      log.Reset(::open((options_.machineFolder + "/state/process.log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
    if (log.get() < 0) log.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (log.get() < 0) return ErrnoToWin32(errno);

    // The child's end never blocks it: a full pipe only loses the record.
    int codes[2];
    if (::pipe2(codes, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoToWin32(errno);
    Fd codesRead(codes[0]), codesWrite(codes[1]);
    struct stat pipeStat;
    if (::fstat(codesWrite.get(), &pipeStat) != 0) return ErrnoToWin32(errno);
    const std::string codesName =
        "3:" + std::to_string(static_cast<unsigned long long>(pipeStat.st_ino));

    pid_t pid = -1;
    if (int32_t e = SpawnChild(file, argv, ChildEnvironment(commandLine, codesName), in.get(),
                               log.get(), codesWrite.get(), &pid))
      return e;
    codesWrite.Reset();
    // Through syscall(): this C library declares pidfd_open without C linkage.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    RecordProcess(pid, program.windowsPath);
    auto handle = std::make_unique<ChildProcess>(pid, std::move(pidfd), std::move(codesRead));
    if (out) *out = std::move(handle);
    return ERROR_SUCCESS;
  }

  // The command of a verb of a class in HKCR; empty when there is none.
  WString AssociatedCommand(WStringView progId, WStringView verb, bool* expand) {
    std::unique_ptr<RegistryKey> key;
    WString path =
        WString(progId) + u"\\shell\\" + WString(verb.empty() ? u"open" : verb) + u"\\command";
    if (registry_.OpenKey(Hive::ClassesRoot, path, KEY_READ, &key) != ERROR_SUCCESS) return {};
    WString command;
    uint32_t type = REG_SZ;
    if (RegReadString(*key, u"", &command, &type) != ERROR_SUCCESS) return {};
    *expand = type == REG_EXPAND_SZ;
    return command;
  }

  // Fills the placeholders of an association's command: %1 and %L the item,
  // %* the parameters. Without %1 the item is appended, quoted.
  WString BuildAssociatedCommandLine(WString command, bool expand, WStringView item,
                                     WStringView parameters) {
    if (expand) command = environment_.Expand(command);
    WString line;
    bool itemUsed = false;
    for (size_t i = 0; i < command.size(); ++i) {
      if (command[i] == u'%' && i + 1 < command.size()) {
        char16_t c = command[i + 1];
        if (c == u'1' || c == u'L' || c == u'l') {
          line += item;
          itemUsed = true;
          ++i;
          continue;
        }
        if (c == u'*') {
          line += parameters;
          ++i;
          continue;
        }
      }
      line.push_back(command[i]);
    }
    if (!itemUsed) line += u" \"" + WString(item) + u"\"";
    return line;
  }

  static bool IsUrl(WStringView file) {
    size_t colon = file.find(u':');
    if (colon == WStringView::npos || colon < 2) return false;
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (!letter(file[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
      char16_t c = file[i];
      if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.')
        return false;
    }
    return true;
  }

  int32_t ShellExecuteLocked(const ShellExecuteRequest& request,
                             std::unique_ptr<ProcessHandle>* out) {
    if (out) out->reset();
    std::unique_ptr<ProcessHandle> handle;
    int32_t result;
    if (IsUrl(request.file)) {
      WString scheme = request.file.substr(0, request.file.find(u':'));
      bool expand = false;
      WString command = AssociatedCommand(scheme, request.verb, &expand);
      if (command.empty()) return ERROR_NO_ASSOCIATION;
      result = StartCommandLine(
          BuildAssociatedCommandLine(command, expand, request.file, request.parameters), &handle);
    } else {
      // The shell takes a file name in double quotes as the name inside them.
      WStringView file = request.file;
      if (file.size() >= 2 && file.front() == u'"' && file.back() == u'"')
        file = file.substr(1, file.size() - 2);
      Program program;
      if (int32_t e = FindProgram(file, false, &program)) return e;
      WString ext = Extension(program.windowsPath);
      const bool isProgram = EqualsNoCase(ext, u".exe") || EqualsNoCase(ext, u".com");
      // A document opens with its class's command, even one the host could
      // run itself (a package here is a script): as on Windows, only
      // programs start on their own.
      bool expand = false;
      WString command;
      if (!isProgram && !ext.empty()) {
        std::unique_ptr<RegistryKey> key;
        WString progId;
        if (registry_.OpenKey(Hive::ClassesRoot, ext, KEY_READ, &key) == ERROR_SUCCESS &&
            RegReadString(*key, u"", &progId) == ERROR_SUCCESS && !progId.empty())
          command = AssociatedCommand(progId, request.verb, &expand);
      }
      Image image;
      if (!command.empty()) {
        result = StartCommandLine(
            BuildAssociatedCommandLine(command, expand, program.windowsPath, request.parameters),
            &handle);
      } else if (isProgram || InspectImage(program.hostPath, &image) == ERROR_SUCCESS) {
        WString args = request.parameters.empty() ? WString() : u" " + request.parameters;
        program.image = image;
        result = Run(program, args, QuoteArgument(program.windowsPath) + args, &handle);
      } else {
        return ERROR_NO_ASSOCIATION;
      }
    }
    if (result == ERROR_SUCCESS && request.wantProcess && out) *out = std::move(handle);
    return result;
  }

  const ProcessesOptions options_;
  Files& files_;
  Environment& environment_;
  Registry& registry_;
};

}  // namespace

int ReportExitCode(uint32_t code) {
  const char* name = std::getenv("TAVREL_EXIT_CODE");
  unsigned long long inode = 0;
  int fd = -1;
  char extra = 0;
  struct stat st;
  // Only the very pipe named: descriptor 3 of a program started otherwise
  // may be anything.
  if (name && std::sscanf(name, "%d:%llu%c", &fd, &inode, &extra) == 2 && fd >= 0 &&
      ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
      static_cast<unsigned long long>(st.st_ino) == inode) {
    const std::string record =
        std::to_string(static_cast<long>(::getpid())) + " " + std::to_string(code) + "\n";
    ssize_t n;
    do {
      n = ::write(fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
  }
  return static_cast<int>(code & 0xFF);
}

std::unique_ptr<Processes> CreateEmulatedProcesses(const ProcessesOptions& options, Files& files,
                                                   Environment& environment, Registry& registry) {
  return std::make_unique<EmulatedProcesses>(options, files, environment, registry);
}

}  // namespace Kestrane::Platform
