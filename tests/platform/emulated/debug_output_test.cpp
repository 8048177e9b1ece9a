/*
 * Tests the file debug output. Each Write appends one line holding a UTC timestamp with
 * milliseconds, the writer's pid and the UTF-16 text as UTF-8. Several processes can append to the
 * same log at once without tearing a line. Whether a copy also goes to stderr depends on
 * TAVREL_DEBUG_STDERR. SetUp gives each test its own temporary folder and TearDown removes it.
 * Lines and Read parse the log back, and the kLine regex splits each line into pid and text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;

class DebugOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-debug-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_ = (dir_ / "debug.log").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string log_;
};

// "2024-05-01T12:00:00.123Z [pid] text"
const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] (.*)$)");

TEST_F(DebugOutputTest, EachWriteIsOneStampedUtf8Line) {
  ::unsetenv("TAVREL_DEBUG_STDERR");
  auto out = CreateFileDebugOutput(log_);
  out->Write(u"TN_1 started\r\n");
  out->Write(u"检测完成");
  out->Write(u"two\nlines");
  out->Write(u"");

  auto lines = Lines(log_);
  ASSERT_EQ(lines.size(), 4u);
  // A trailing CRLF is dropped, and an inner newline is written as backslash-n so one Write stays
  // one line. An empty Write still yields a stamped line, which gives four lines.
  const char* texts[] = {"TN_1 started", "检测完成", "two\\nlines", ""};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(std::stoi(m[1]), ::getpid());
    EXPECT_EQ(m[2], texts[i]);
  }
  // Appends to what is there, as a second program would.
  auto again = CreateFileDebugOutput(log_);
  again->Write(u"more");
  EXPECT_EQ(Lines(log_).size(), 5u);
}

TEST_F(DebugOutputTest, ConcurrentProcessesNeverInterleaveWithinALine) {
  constexpr int kChildren = 4;
  constexpr int kLinesEach = 200;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto out = CreateFileDebugOutput(log_);
      // Long lines make a torn write likely if it were not a single append.
      std::u16string filler(3000, static_cast<char16_t>(u'a' + c));
      // Each child writes 3000 copies of its own letter, then a bar and its index, so a mixed line
      // can be told apart.
      for (int i = 0; i < kLinesEach; ++i) out->Write(filler + u"|" + W(std::to_string(i)));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto lines = Lines(log_);
  // With 4 children writing 200 lines each, the log must hold exactly 800 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kChildren * kLinesEach));
  std::map<int, int> nextIndexByPid;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 80);
    std::string text = m[2];
    size_t bar = text.find('|');
    ASSERT_EQ(bar, 3000u);
    // Every character before the bar must match the first one, otherwise two writes merged into
    // one line.
    ASSERT_EQ(text.find_first_not_of(text[0]), bar) << "torn line";
    // Within each pid the indexes must run 0, 1, 2 and so on, so each process's lines keep their
    // order.
    int& next = nextIndexByPid[std::stoi(m[1])];
    EXPECT_EQ(std::stoi(text.substr(bar + 1)), next);
    ++next;
  }
  EXPECT_EQ(nextIndexByPid.size(), static_cast<size_t>(kChildren));
}

TEST_F(DebugOutputTest, StderrCopyFollowsTheEnvironment) {
  struct Case {
    const char* value;
    bool copied;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"yes", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("TAVREL_DEBUG_STDERR", c.value, 1);
    } else {
      ::unsetenv("TAVREL_DEBUG_STDERR");
    }
    std::string errFile = (dir_ / ("stderr" + std::to_string(n++))).string();
    // Saves stderr on a descriptor of 10 or above, marked close-on-exec, so it can be restored
    // after the redirect below.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    int f = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(f, STDERR_FILENO);
    ::close(f);
    CreateFileDebugOutput(log_)->Write(u"to both?");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string err = Read(errFile);
    EXPECT_EQ(err.find("to both?") != std::string::npos, c.copied) << err;
  }
  ::unsetenv("TAVREL_DEBUG_STDERR");
  // The log gets the line in every case, so it holds four lines whatever the variable says.
  EXPECT_EQ(Lines(log_).size(), 4u);
}

}  // namespace
}  // namespace Kestrane::Platform
