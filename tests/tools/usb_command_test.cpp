// tavrelctl usb as users run it: the tree it writes is the one the
// program's walk reads, its mistakes are refused, and concurrent commands
// lose nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "key/key_watcher.h"
#include "platform/emulated/backends.h"
#include "platform/usb.h"
#include "support/test_support.h"

namespace Kestrane::Tools {
namespace {

using Testing::RunResult;

class UsbCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0); }

  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return Testing::RunProgram(args);
  }
  RunResult Usb(std::vector<std::string> args) {
    args.insert(args.begin(), "usb");
    return Ctl(std::move(args));
  }
  std::vector<uint32_t> Walk() {
    auto usb = Platform::CreateEmulatedUsb(document_);
    return Model::ScanUsbDevices(*usb);
  }

  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
  std::string document_ = pc_ + "/state/usb.json";
};

TEST_F(UsbCommandTest, PlugHubsAndUnplugAsTheWalkSeesThem) {
  struct Step {
    std::vector<std::string> args;
    const char* out;
  } steps[] = {
      {{"plug", "2f1a:0305"}, "plugged 2F1A:0305 at 0.1\n"},
      {{"hub", "add", "--ports", "2"}, "hub 05E3:0610 with 2 ports at 0.2\n"},
      {{"hub", "add", "--hub", "0.2", "--id", "1a40:0101"},
       "hub 1A40:0101 with 4 ports at 0.2.1\n"},
      {{"plug", "1111:2222", "--hub", "0.2.1"}, "plugged 1111:2222 at 0.2.1.1\n"},
      {{"plug", "2F1A:0305", "--hub", "0.2"}, "plugged 2F1A:0305 at 0.2.2\n"},
  };
  for (const auto& s : steps) {
    RunResult r = Usb(s.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
  }
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{0x2F1A0305, 0x11112222, 0x2F1A0305}));
  RunResult list = Usb({"list"});
  EXPECT_EQ(list.out,
            "0  controller HCD0, root hub, 8 ports\n"
            "0.1  2F1A:0305\n"
            "0.2  05E3:0610  hub, 2 ports\n"
            "0.2.1  1A40:0101  hub, 4 ports\n"
            "0.2.1.1  1111:2222\n"
            "0.2.2  2F1A:0305\n");
  // The first in walk order goes; a freed port is used again.
  EXPECT_EQ(Usb({"unplug", "2F1A:0305"}).out, "unplugged 2F1A:0305 from 0.1\n");
  EXPECT_EQ(Usb({"plug", "0781:5567"}).out, "plugged 0781:5567 at 0.1\n");
  // A hub goes with everything behind it.
  EXPECT_EQ(Usb({"unplug", "0.2.1"}).out, "unplugged 1A40:0101 from 0.2.1\n");
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{0x07815567, 0x2F1A0305}));
}

TEST_F(UsbCommandTest, MistakesAreRefusedAndChangeNothing) {
  ASSERT_EQ(Usb({"hub", "add", "--ports", "1"}).exitCode, 0);
  ASSERT_EQ(Usb({"plug", "1111:2222", "--hub", "0.1"}).exitCode, 0);
  const std::string before = Testing::ReadHostFile(document_);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"plug", "2F1A0305"}, "is not VID:PID"},
      {{"plug", "2F1A:03G5"}, "is not VID:PID"},
      {{"plug"}, "usage"},
      {{"plug", "2F1A:0305", "--hub", "3"}, "no controller 3"},
      {{"plug", "2F1A:0305", "--hub", "0.5"}, "no hub at 0.5"},
      {{"plug", "2F1A:0305", "--hub", "0.1.1"}, "no hub at 0.1.1"},
      {{"plug", "2F1A:0305", "--hub", "0.1"}, "hub 0.1 has no free port"},
      {{"unplug", "2F1A:0305"}, "no device 2F1A:0305"},
      {{"unplug", "0.7"}, "nothing at 0.7"},
      {{"hub", "add", "--ports", "0"}, "--ports is 1 to 255"},
      {{"hub", "remove"}, "usage"},
      {{"frobnicate"}, "usage"},
  };
  for (const auto& c : cases) {
    RunResult r = Usb(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(Testing::ReadHostFile(document_), before);

  // A damaged document is named and left as it is.
  ASSERT_EQ(Platform::WriteHostFileAtomically(document_,
                                              R"({"controllers":[{"rootHub":{"ports":300}}]})"),
            0);
  RunResult r = Usb({"plug", "2F1A:0305"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("usb.json: 0: \"ports\""), std::string::npos) << r.err;
  EXPECT_EQ(Usb({"list"}).exitCode, 1);

  // So is one nested far deeper than any tree (a member the walk never
  // reads, which a write would copy back out).
  const std::string deep = R"({"format":1,"controllers":[{"hcd":0,"rootHub":{"ports":8}}],"x":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}";
  ASSERT_EQ(Platform::WriteHostFileAtomically(document_, deep), 0);
  const std::vector<std::vector<std::string>> commands = {{"plug", "2F1A:0305"}, {"list"}};
  for (const auto& args : commands) {
    RunResult d = Usb(args);
    EXPECT_EQ(d.exitCode, 1) << args[0] << ": " << d.err.substr(0, 2000);
    EXPECT_NE(d.err.find("usb.json"), std::string::npos)
        << args[0] << ": " << d.err.substr(0, 2000);
    EXPECT_LT(d.err.size(), 300u) << args[0];
  }
  EXPECT_EQ(Testing::ReadHostFile(document_), deep);
}

TEST_F(UsbCommandTest, ConcurrentPlugsAreAllKept) {
  constexpr int kCount = 8;  // the root hub's ports
  std::vector<std::thread> plugs;
  std::vector<int> codes(kCount, -1);
  for (int i = 0; i < kCount; ++i)
    plugs.emplace_back([&, i] {
      char id[16];
      std::snprintf(id, sizeof id, "1234:%04X", i);
      codes[size_t(i)] = Usb({"plug", id}).exitCode;
    });
  for (auto& t : plugs) t.join();
  EXPECT_EQ(codes, std::vector<int>(kCount, 0));
  std::vector<uint32_t> ids = Walk();
  std::sort(ids.begin(), ids.end());
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < kCount; ++i) expected.push_back(0x12340000 | i);
  EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace Kestrane::Tools
