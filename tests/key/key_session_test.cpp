// Plugging and pulling the key with tavrelctl while a headless session runs:
// the page hears of it once each, and the presence methods follow the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/assistant_app.h"
#include "bridge/headless_host.h"
#include "bridge/routes_key.h"
#include "support/test_support.h"

namespace Kestrane::UI {
namespace {

using json = nlohmann::json;

// Reads a pipe, so the session waits for lines the test sends later.
class PipeInput : public std::streambuf {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do n = ::read(fd_, buf_, sizeof buf_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int fd_;
  char buf_[4096];
};

// Collects the session's events as they are written.
class EventLog : public std::streambuf {
 public:
  // Waits up to 20 s until `done` holds for the events so far.
  bool WaitUntil(const std::function<bool(const std::vector<json>&)>& done) {
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(events_); });
  }
  std::vector<json> Events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Put(char(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Put(s[i]);
    return n;
  }

 private:
  void Put(char c) {
    std::lock_guard guard(lock_);
    if (c != '\n') {
      line_ += c;
      return;
    }
    events_.push_back(json::parse(line_, nullptr, false));
    line_.clear();
    cv_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::string line_;
  std::vector<json> events_;
};

bool IsCallout(const json& e, const std::string& fn) {
  return e.value("event", "") == "callout" && e.value("fn", "") == fn;
}

TEST(KeySession, PluggingAndPullingTellThePageOnceEach) {
  Testing::TestMachine pc;
  pc.MakeCurrent();
  Assistant::CAssistantApp app;
  // What the configuration's "keyid" attributes give the model.
  app.KeyModels().Tn1().SetKeyIds({0x2F1A0305});
  StartKeyWatcher();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipeInput inBuf(fds[0]);
  std::istream in(&inBuf);
  EventLog outBuf;
  std::ostream out(&outBuf);

  auto usb = [&](std::vector<std::string> words) {
    words.insert(words.begin(),
                 {Testing::BinDir() + "/tavrelctl", "--machine", pc.folder(), "usb"});
    Testing::RunResult r = Testing::RunProgram(words);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  int seq = 0;
  auto call = [&](const std::string& method, const std::string& arg) {
    const std::string line = json::array({"callc", method, {{"vt", 8}, {"v", arg}}}).dump() + "\n";
    EXPECT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
    const int mine = ++seq;
    json value;
    outBuf.WaitUntil([&](const std::vector<json>& events) {
      for (const auto& e : events)
        if (e.value("event", "") == "result" && e.value("seq", 0) == mine) {
          value = e.value("value", json());
          return true;
        }
      return false;
    });
    return value;
  };
  auto waitCallouts = [&](const std::string& fn, size_t count) {
    return outBuf.WaitUntil([&](const std::vector<json>& events) {
      return size_t(std::count_if(events.begin(), events.end(),
                                  [&](const json& e) { return IsCallout(e, fn); })) >= count;
    });
  };
  const json yes = {{"vt", 11}, {"v", true}}, no = {{"vt", 11}, {"v", false}};

  std::thread driver([&] {
    EXPECT_EQ(call("is_specific_key_insert", "2F1A0305"), no);
    usb({"plug", "2F1A:0305"});
    EXPECT_TRUE(waitCallouts("onKeyPlugged", 1));
    EXPECT_EQ(call("is_specific_key_insert", "2F1A0305"), yes);
    EXPECT_EQ(call("is_key_connect", "1|2,2f1a0305"), yes);
    EXPECT_EQ(call("is_key_connect", "1|2"), no);
    // Changes that leave the key where it is tell the page nothing.
    EXPECT_EQ(usb({"hub", "add"}), "hub 05E3:0610 with 4 ports at 0.2\n");
    usb({"plug", "1111:2222", "--hub", "0.2"});
    usb({"unplug", "2F1A:0305"});
    EXPECT_TRUE(waitCallouts("onKeyUnplugged", 1));
    EXPECT_EQ(call("is_specific_key_insert", "2F1A0305"), no);
    // Behind the external hub.
    EXPECT_EQ(usb({"plug", "2F1A:0305", "--hub", "0.2"}), "plugged 2F1A:0305 at 0.2.2\n");
    EXPECT_TRUE(waitCallouts("onKeyPlugged", 2));
    ::close(fds[1]);
  });
  EXPECT_EQ(RunHeadlessSession(in, out, pc.platform()), 0);
  driver.join();
  ::close(fds[0]);

  std::vector<json> callouts;
  for (const auto& e : outBuf.Events())
    if (e.value("event", "") == "callout") callouts.push_back(e);
  ASSERT_EQ(callouts.size(), 3u) << json(outBuf.Events()).dump();
  const json tn1 = json::array({{{"vt", 8}, {"v", "TN_1"}}});
  EXPECT_TRUE(IsCallout(callouts[0], "onKeyPlugged"));
  EXPECT_EQ(callouts[0]["args"], tn1);
  EXPECT_TRUE(IsCallout(callouts[1], "onKeyUnplugged"));
  EXPECT_EQ(callouts[1]["args"], json::array());
  EXPECT_TRUE(IsCallout(callouts[2], "onKeyPlugged"));
  EXPECT_EQ(callouts[2]["args"], tn1);
}

}  // namespace
}  // namespace Kestrane::UI
