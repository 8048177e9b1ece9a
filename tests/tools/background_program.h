// A program left running while a test talks to it, as a script starts it:
// its output (standard output and error together) read line by line as it
// comes, every wait with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Kestrane::Testing {

class BackgroundProgram {
 public:
  // argv[0] is the program's path; extraEnv ("NAME=VALUE") is added to this
  // process's environment; `cwd` empty keeps this process's folder. The
  // program leads a process group of its own, so that what it starts can be
  // found and ended with it.
  BackgroundProgram(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {},
                    const std::string& cwd = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~BackgroundProgram() {
    if (pid_ > 0) {
      // A test that failed half-way leaves nothing of it running.
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until a line starts with `prefix`; that line, or "" when
  // the output ended or the deadline passed first.
  std::string WaitForLine(const std::string& prefix, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        all_ += line + "\n";
        if (!prefix.empty() && line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        if (!pending_.empty()) pending_ += "\n";
        ::close(out_);
        out_ = -1;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends `signal` to the program alone and waits at most `seconds` for its
  // end, reading the rest of its output. Its exit code (128 + the signal
  // when one ended it), or -1 when it did not end in time.
  int Stop(int signal, double seconds = 30) {
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        WaitForLine("", 2);  // what it wrote last
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      WaitForLine("", 0.1);
    }
  }
  // Every line read so far.
  const std::string& output() const { return all_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string all_;
};

}  // namespace Kestrane::Testing
