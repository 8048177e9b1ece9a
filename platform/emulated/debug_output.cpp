// The platform debug output, kept as a log file of the machine folder that
// every program of the machine appends to.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the debug output never fails its caller
    }
    done += static_cast<size_t>(n);
  }
}

bool StderrWanted() {
  const char* v = std::getenv("TAVREL_DEBUG_STDERR");
  return v && std::strcmp(v, "0") != 0;
}

// "2024-05-01T12:00:00.123Z [4242] text\n": one line per call, whatever line
// breaks the text carries, so lines of concurrent programs stay whole.
std::string FormatLine(WStringView text) {
  std::string body = WideToUtf8(text);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();

  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ [%d] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000), static_cast<int>(::getpid()));

  std::string line = stamp;
  line.reserve(line.size() + body.size() + 1);
  for (char c : body) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

class FileDebugOutput final : public DebugOutput {
 public:
  explicit FileDebugOutput(std::string path) : path_(std::move(path)), toStderr_(StderrWanted()) {}
  ~FileDebugOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDebugOutput(const FileDebugOutput&) = delete;
  FileDebugOutput& operator=(const FileDebugOutput&) = delete;

  void Write(WStringView text) override {
    std::string line = FormatLine(text);
    {
      std::lock_guard lock(mutex_);
      // Opened on first use and retried later, so a log folder that appears
      // after start-up is still written to.
      if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      // One write per line: with O_APPEND the line lands whole at the end
      // even while other processes append to the same file.
      if (fd_ >= 0) WriteAll(fd_, line);
    }
    if (toStderr_) WriteAll(STDERR_FILENO, line);
  }

 private:
  const std::string path_;
  const bool toStderr_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<DebugOutput> CreateFileDebugOutput(const std::string& logFile) {
  return std::make_unique<FileDebugOutput>(logFile);
}

}  // namespace Kestrane::Platform
