// The name-resolution handler on a fresh emulated PC, offline: names come
// from its hosts file and its network map, the proxy from the user's
// browser settings in its registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "engine/check_fix_dns.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

constexpr char16_t kHosts[] = u"C:\\Windows\\System32\\drivers\\etc\\hosts";
constexpr char16_t kInternetSettings[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

ConfigEntry DnsEntry(const std::string& name, const std::string& ip) {
  ConfigEntry e;
  e.text = name;
  e.attributes.Set("ip", ip);
  return e;
}

TEST(SplitAllowedListTest, PiecesBetweenBarsCountTheLastOnlyWhenNotEmpty) {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a|b|", {"a", "b"}},
      {"|a", {"", "a"}},
      {"a", {"a"}},
      {"", {}},
      {"|", {""}},
      {"||", {"", ""}},
      {"a||b", {"a", "", "b"}},
      {"1.2.3.4|5.6.7.8", {"1.2.3.4", "5.6.7.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAllowedList(c.text), c.pieces) << c.text;
}

class DnsCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    ASSERT_EQ(machine_.platform().files().WriteFile(
                  kHosts, "10.1.2.3 bank.example.com\r\n10.1.2.4 pay.example.com\r\n"),
              0);
    ASSERT_EQ(Net().Map("map.example.com", "127.0.0.5:8443"), 0);
  }
  Platform::Network& Net() { return machine_.platform().network(); }
  std::unique_ptr<Platform::RegistryKey> Settings() {
    std::unique_ptr<Platform::RegistryKey> key;
    EXPECT_EQ(machine_.platform().registry().CreateKey(
                  Platform::Hive::CurrentUser, kInternetSettings, Platform::KEY_ALL_ACCESS, &key),
              0);
    return key;
  }
  int32_t Check(const ConfigEntry& entry) {
    ConfigGroup group{"dns", {entry}};
    return CheckGroup(group, true);
  }

  Testing::TestMachine machine_;
};

TEST_F(DnsCheckTest, EveryAddressMustBeAllowed) {
  const struct {
    const char* name;
    const char* ip;
    int32_t expected;
  } cases[] = {
      {"bank.example.com", "10.1.2.3", 2},
      {"BANK.example.com", "9.9.9.9|10.1.2.3|", 2},
      {"bank.example.com", "10.1.2.30", -2},
      {"bank.example.com", "10.1.2.3 ", -2},  // compared as text, exactly
      {"bank.example.com", "", -2},
      {"map.example.com", "127.0.0.5", 2},
      {"map.example.com", "10.1.2.3", -2},
      // A dotted address is looked up by address: the hosts file knows it.
      {"10.1.2.4", "10.1.2.4", 2},
      {"10.1.2.4", "10.1.2.3", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.ip);
    EXPECT_EQ(Check(DnsEntry(c.name, c.ip)), c.expected);
  }
}

TEST_F(DnsCheckTest, ANameThatResolvesToNothingFails) {
  // With the cable out only the hosts file answers; the direct DNS query
  // finds nothing either.
  ASSERT_EQ(Net().SetConnected(false), 0);
  EXPECT_EQ(Check(DnsEntry("map.example.com", "127.0.0.5")), -2);
  EXPECT_EQ(Check(DnsEntry("10.200.0.1", "10.200.0.1")), -2);
  EXPECT_EQ(Check(DnsEntry("bank.example.com", "10.1.2.3")), 2);
}

TEST_F(DnsCheckTest, BehindAProxyNamesAreNotChecked) {
  auto key = Settings();
  const ConfigEntry wrong = DnsEntry("bank.example.com", "9.9.9.9");
  EXPECT_FALSE(IsProxyConfigured());
  EXPECT_EQ(Check(wrong), -2);

  ASSERT_EQ(Platform::RegWriteString(*key, u"ProxyServer", u"proxy.corp.example:3128"), 0);
  ASSERT_EQ(Platform::RegWriteDword(*key, u"ProxyEnable", 0), 0);
  EXPECT_FALSE(IsProxyConfigured()) << "a proxy switched off";
  EXPECT_EQ(Check(wrong), -2);

  ASSERT_EQ(Platform::RegWriteDword(*key, u"ProxyEnable", 1), 0);
  EXPECT_TRUE(IsProxyConfigured());
  EXPECT_EQ(Check(wrong), -1);
  EXPECT_EQ(Check(DnsEntry("bank.example.com", "10.1.2.3")), -1);

  ASSERT_EQ(Platform::RegWriteDword(*key, u"ProxyEnable", 0), 0);
  ASSERT_EQ(
      Platform::RegWriteString(*key, u"AutoConfigURL", u"http://download.bank.example/proxy.pac"),
      0);
  EXPECT_TRUE(IsProxyConfigured()) << "a proxy script";
  EXPECT_EQ(Check(wrong), -1);
}

TEST_F(DnsCheckTest, ThereIsNoRepair) {
  ConfigGroup group{
      "dns",
      {DnsEntry("bank.example.com", "10.1.2.3"), DnsEntry("pay.example.com", "1.1.1.1"),
       DnsEntry("bank.example.com", "1.1.1.1")}};
  EXPECT_EQ(CheckGroup(group, false), -2);
  EXPECT_EQ(RepairGroup(group), -1);
  std::vector<int32_t> last;
  for (const auto& e : group.entries) last.push_back(e.lastResult);
  EXPECT_EQ(last, (std::vector<int32_t>{2, -1, -2})) << "the repair stops at the first";
}

}  // namespace
}  // namespace Kestrane::Assistant
