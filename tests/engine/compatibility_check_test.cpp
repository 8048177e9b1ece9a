// The compatibility-view handler on fresh emulated PCs: the list's bytes as
// the browser keeps them, the all-sites switch, and lists that are not ours
// to touch.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "engine/check_fix_compatibility.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using Platform::Hive;
using Bytes = std::vector<uint8_t>;

constexpr char16_t kEmulation[] = u"Software\\Microsoft\\Internet Explorer\\BrowserEmulation";
constexpr char16_t kList[] =
    u"Software\\Microsoft\\Internet Explorer\\BrowserEmulation\\ClearableListData";

void Word(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes Entry(std::u16string_view site) {
  Bytes b;
  for (uint32_t w : {12u, 0u, 0x01CE1A48u, 1u}) Word(b, w);
  b.push_back(uint8_t(site.size()));
  b.push_back(uint8_t(site.size() >> 8));
  for (char16_t c : site) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  return b;
}

// A list as the browser keeps it; `count` may lie about the entries.
Bytes List(const std::vector<std::u16string_view>& sites, std::optional<uint32_t> count = {}) {
  Bytes entries;
  for (auto s : sites) {
    Bytes e = Entry(s);
    entries.insert(entries.end(), e.begin(), e.end());
  }
  Bytes b;
  for (uint32_t w : {0x1F41u, 0xBAAD0853u, count.value_or(uint32_t(sites.size())),
                     uint32_t(12 + entries.size()), 1u, uint32_t(sites.size())})
    Word(b, w);
  b.insert(b.end(), entries.begin(), entries.end());
  return b;
}

ConfigEntry Site(const std::string& site) {
  ConfigEntry e;
  e.text = site;
  return e;
}

class CompatibilityTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.MakeCurrent(); }
  void Put(Hive hive, const char16_t* key, const char16_t* name, uint32_t type, const Bytes& data) {
    std::unique_ptr<Platform::RegistryKey> k;
    ASSERT_EQ(machine_.platform().registry().CreateKey(hive, key, Platform::KEY_ALL_ACCESS, &k), 0);
    ASSERT_EQ(k->SetValue(name, type, data.data(), uint32_t(data.size())), 0);
  }
  void PutList(Hive hive, const Bytes& data, uint32_t type = Platform::REG_BINARY) {
    Put(hive, kList, u"UserFilter", type, data);
  }
  void PutAllSites(Hive hive, uint32_t on) {
    Bytes b;
    Word(b, on);
    Put(hive, kEmulation, u"AllSitesCompatibilityMode", Platform::REG_DWORD, b);
  }
  std::optional<Bytes> UserList() {
    std::unique_ptr<Platform::RegistryKey> k;
    if (machine_.platform().registry().OpenKey(Hive::CurrentUser, kList, Platform::KEY_READ, &k))
      return std::nullopt;
    uint32_t type = 0, size = 0;
    if (k->QueryValue(u"UserFilter", &type, nullptr, &size)) return std::nullopt;
    Bytes b(size);
    if (k->QueryValue(u"UserFilter", &type, b.data(), &size)) return std::nullopt;
    return b;
  }
  Testing::TestMachine machine_;
};

TEST_F(CompatibilityTest, AnEntryMatchesEverySiteItBegins) {
  PutList(Hive::CurrentUser, List({u"bank.com", u"Pay.Example"}));
  const struct {
    const char16_t* site;
    bool listed;
  } cases[] = {
      {u"bank.com", true},      {u"BANK.COM", true}, {u"bank.com.cn", true},
      {u"pay.example", true},   {u"bank", false},    {u"bank.co", false},
      {u"www.bank.com", false}, {u"", false},        {u"pay.examplE.org", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsOnCompatList(c.site), c.listed)
        << std::string(c.site, c.site + std::char_traits<char16_t>::length(c.site));
}

TEST_F(CompatibilityTest, TheFirstAddStartsAListAndLaterAddsGrowIt) {
  ConfigGroup group{"compatibility", {Site("bank.example"), Site("pay.example.cn")}};
  EXPECT_EQ(CheckGroup(group, false), -2);
  EXPECT_EQ(UserList(), std::nullopt) << "a check writes nothing";
  EXPECT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(UserList(), List({u"bank.example", u"pay.example.cn"}));
  EXPECT_EQ(CheckGroup(group, false), 2);

  // One entry alone: 24-byte header, count and second count 1, the size word
  // 12 + 18 + 2 x length.
  ConfigGroup one{"compatibility", {Site("a.cn")}};
  machine_.platform().registry().DeleteKey(Hive::CurrentUser, kList);
  EXPECT_EQ(CheckGroup(one, false), -2);
  EXPECT_EQ(RepairGroup(one), 2);
  Bytes expected = List({u"a.cn"});
  ASSERT_EQ(UserList(), expected);
  EXPECT_EQ(expected.size(), 24u + 18 + 8);
  EXPECT_EQ(expected[12], 12 + 18 + 8);
}

TEST_F(CompatibilityTest, TheMachinesListCountsWhenTheUserHasNone) {
  PutList(Hive::LocalMachine, List({u"bank.example"}));
  ConfigGroup group{"compatibility", {Site("bank.example")}};
  EXPECT_EQ(CheckGroup(group, false), 2);
  PutList(Hive::CurrentUser, List({u"other.example"}));
  EXPECT_EQ(CheckGroup(group, false), -2) << "the user's list stands alone once it exists";
  EXPECT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(UserList(), List({u"other.example", u"bank.example"}));
}

TEST_F(CompatibilityTest, WithAllSitesInCompatibilityViewNothingIsAdded) {
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    SCOPED_TRACE(hive == Hive::CurrentUser ? "user" : "machine");
    Testing::TestMachine fresh;
    fresh.MakeCurrent();
    std::unique_ptr<Platform::RegistryKey> k;
    ASSERT_EQ(fresh.platform().registry().CreateKey(hive, kEmulation, Platform::KEY_ALL_ACCESS, &k),
              0);
    ASSERT_EQ(Platform::RegWriteDword(*k, u"AllSitesCompatibilityMode", 1), 0);
    ConfigGroup group{"compatibility", {Site("bank.example")}};
    EXPECT_EQ(CheckGroup(group, false), 2);
    group.entries[0].lastResult = 0;
    EXPECT_EQ(RepairGroup(group), 2);
    EXPECT_NE(fresh.platform().registry().OpenKey(Hive::CurrentUser, kList, Platform::KEY_READ, &k),
              0)
        << "no list was made";
  }
  machine_.MakeCurrent();
}

TEST_F(CompatibilityTest, AListThatCannotBeReadIsNeverOverwritten) {
  Bytes tooLong = List({u"bank.example"});
  tooLong.resize(70000, 0xEE);
  Bytes lying = List({u"bank.example"}, 1000);  // more entries counted than held
  Bytes cut = List({u"pay.example"});
  cut.resize(cut.size() - 3);  // the last entry's characters run past the end
  const struct {
    const char* what;
    Bytes data;
    uint32_t type;
    int32_t check, repair;
  } cases[] = {
      {"70,000 bytes", tooLong, Platform::REG_BINARY, -2, -2},
      {"a text value", List({u"bank.example"}), Platform::REG_SZ, -2, -2},
      {"shorter than its header", Bytes(10, 1), Platform::REG_BINARY, -2, -2},
      // Readable lists with lying counts are walked no further than their
      // bytes, and grow as any other.
      {"a count beyond the entries", lying, Platform::REG_BINARY, 2, 2},
      {"an entry cut short", cut, Platform::REG_BINARY, -2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutList(Hive::CurrentUser, c.data, c.type);
    ConfigGroup group{"compatibility", {Site("bank.example")}};
    EXPECT_EQ(CheckGroup(group, false), c.check);
    EXPECT_EQ(RepairGroup(group), c.repair);
    if (c.repair != 2) EXPECT_EQ(UserList(), c.data) << "left exactly as it was";
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
