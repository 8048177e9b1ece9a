#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/browser.h"
#include "platform/linux/unique_fd.h"
#include "platform/types.h"

extern char** environ;

namespace Kestrane::Platform {

namespace {

// A descriptor closed with its owner.
using Fd = UniqueFd;

// A pipe end moved above the descriptors the child gets, so that putting it
// on 3 or 4 in the child never collides with the other end.
int HighFd(int fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

class ChildBrowser final : public BrowserProcess {
 public:
  ChildBrowser(pid_t pid, int toBrowser, int fromBrowser)
      : pid_(pid), to_(toBrowser), from_(fromBrowser) {}

  ~ChildBrowser() override {
    Terminate();
    from_.Reset();
  }

  void Terminate() override {
    {
      std::lock_guard guard(sendLock_);
      to_.Reset();  // the browser closes when its pipe ends
    }
    if (!WaitExit(std::chrono::milliseconds(3000))) {
      ::kill(-pid_, SIGTERM);
      if (!WaitExit(std::chrono::milliseconds(2000))) {
        ::kill(-pid_, SIGKILL);
        WaitExit(std::chrono::milliseconds(5000));
      }
    }
    ::kill(-pid_, SIGKILL);  // helpers left behind in its group
  }

  bool Send(const std::string& message) override {
    std::lock_guard guard(sendLock_);
    if (to_.get() < 0) return false;
    std::string framed = message;
    framed.push_back('\0');
    size_t done = 0;
    while (done < framed.size()) {
      ssize_t n = ::write(to_.get(), framed.data() + done, framed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool Receive(std::string* message) override {
    for (;;) {
      size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        *message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[16384];
      ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(pid_); }

 private:
  bool WaitExit(std::chrono::milliseconds limit) {
    if (reaped_) return true;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid_;
  Fd to_;
  Fd from_;
  std::mutex sendLock_;
  std::string buffer_;
  bool reaped_ = false;
};

}  // namespace

int32_t StartBrowser(const BrowserStartRequest& request, std::unique_ptr<BrowserProcess>* out) {
  out->reset();
  struct stat st {};
  if (::stat(request.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return ERROR_FILE_NOT_FOUND;
  if (::access(request.program.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;

  int toBrowser[2], fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Fd browserReads(HighFd(toBrowser[0])), weWrite(HighFd(toBrowser[1]));
  Fd weRead(HighFd(fromBrowser[0])), browserWrites(HighFd(fromBrowser[1]));
  if (browserReads.get() < 0 || weWrite.get() < 0 || weRead.get() < 0 || browserWrites.get() < 0)
    return ERROR_NOT_ENOUGH_MEMORY;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, browserReads.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, browserWrites.get(), 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);  // the assistant blocks signals it waits for
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv = {request.program};
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  // Our copies of the browser's ends go, so its exit ends our reads.
  browserReads.Reset();
  browserWrites.Reset();
  *out = std::make_unique<ChildBrowser>(pid, weWrite.Release(), weRead.Release());
  return ERROR_SUCCESS;
}

std::string InstalledBrowserProgram() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/chromium", ec) ? "/usr/bin/chromium" : "";
}

int32_t CreateBrowserProfile(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) return ERROR_SUCCESS;
  const int e = ec.value();
  return e == EACCES || e == EPERM || e == EROFS ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
}

void RemoveBrowserProfile(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

bool RunsAsSuperUser() { return ::geteuid() == 0; }

}  // namespace Kestrane::Platform
