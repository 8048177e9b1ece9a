// The home-page lock handler on fresh emulated PCs: the user's policy value
// decides, the repair deletes it, and groups of this kind carry no entries.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using Platform::Hive;
using Platform::WString;

// The policy key path, used under both the user and the machine hive.
constexpr char16_t kPolicy[] = u"SOFTWARE\\Policies\\Microsoft\\Internet Explorer\\Control Panel";

// A registry value as stored: its type code and raw bytes. The defaulted == lets EXPECT_EQ compare
// an optional<Stored> with a Stored.
struct Stored {
  uint32_t type;
  std::vector<uint8_t> data;
  bool operator==(const Stored&) const = default;
};

// Four little-endian bytes; Dword(1) gives 01 00 00 00.
Stored Dword(uint32_t v) {
  return {Platform::REG_DWORD, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}
// UTF-16LE code units followed by a two-byte terminator; Text(u"1") gives 31 00 00 00.
Stored Text(std::u16string_view text) {
  Stored s{Platform::REG_SZ, {}};
  for (char16_t c : text) {
    s.data.push_back(uint8_t(c));
    s.data.push_back(uint8_t(c >> 8));
  }
  s.data.insert(s.data.end(), {0, 0});
  return s;
}

class IEHomepageTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.MakeCurrent(); }
  void Put(Hive hive, const Stored& v) {
    std::unique_ptr<Platform::RegistryKey> key;
    ASSERT_EQ(machine_.platform().registry().CreateKey(hive, kPolicy, Platform::KEY_ALL_ACCESS,
                                                       &key, nullptr),
              0);
    // Creates the key if needed and sets "Homepage" with the exact type and bytes given.
    ASSERT_EQ(key->SetValue(u"Homepage", v.type, v.data.data(), uint32_t(v.data.size())), 0);
  }
  std::optional<Stored> Get(Hive hive) {
    std::unique_ptr<Platform::RegistryKey> key;
    // Returns nullopt when the key cannot be opened or when "Homepage" cannot be read, as after
    // the repair deletes it.
    if (machine_.platform().registry().OpenKey(hive, kPolicy, Platform::KEY_READ, &key) != 0)
      return std::nullopt;
    // A 64-byte buffer, larger than either value written in these tests.
    Stored s{0, std::vector<uint8_t>(64)};
    uint32_t size = uint32_t(s.data.size());
    if (key->QueryValue(u"Homepage", &s.type, s.data.data(), &size) != 0) return std::nullopt;
    // Trims the buffer to the byte count the query reported.
    s.data.resize(size);
    return s;
  }
  Testing::TestMachine machine_;
};

TEST_F(IEHomepageTest, ANonzeroUserPolicyLocksAndTheRepairDeletesIt) {
  ConfigGroup group{"iehomepage", {}};
  // With no policy key, nothing is locked, and the repair still reports success.
  EXPECT_EQ(CheckGroup(group, true), 2) << "no policy key";
  EXPECT_EQ(RepairGroup(group), 2);

  Put(Hive::CurrentUser, Dword(1));
  EXPECT_EQ(CheckGroup(group, true), -2);
  EXPECT_EQ(RepairGroup(group), 2);
  // The repair deleted the value, so reading it now fails.
  EXPECT_EQ(Get(Hive::CurrentUser), std::nullopt);
  EXPECT_EQ(CheckGroup(group, true), 2);

  // Only a nonzero REG_DWORD locks; anything else is left as it is.
  for (const Stored& harmless : {Dword(0), Text(u"1")}) {
    Put(Hive::CurrentUser, harmless);
    EXPECT_EQ(CheckGroup(group, true), 2);
    EXPECT_EQ(RepairGroup(group), 2);
    EXPECT_EQ(Get(Hive::CurrentUser), harmless);
  }
}

TEST_F(IEHomepageTest, TheMachinePolicyIsNotTheUsers) {
  // Only the machine hive holds a lock value; the check looks at the user's policy, so it passes
  // and the repair keeps the machine value.
  Put(Hive::LocalMachine, Dword(1));
  ConfigGroup group{"iehomepage", {}};
  EXPECT_EQ(CheckGroup(group, true), 2);
  EXPECT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(Get(Hive::LocalMachine), Dword(1));
}

TEST_F(IEHomepageTest, AGroupWithAnEntryIsAnError) {
  ConfigEntry entry;
  entry.text = "http://www.bank.example/";
  ConfigGroup group{"iehomepage", {entry}};
  // Unlocked, the run goes on to the entry, and an entry in this kind of group is an error: -1.
  EXPECT_EQ(CheckGroup(group, false), -1) << "unlocked: the entry itself is the error";
  Put(Hive::CurrentUser, Dword(1));
  // Locked, the run stops before the entry, so it ends at -2.
  EXPECT_EQ(CheckGroup(group, false), -2) << "locked: the run ends before the entry";
  // The entry keeps the -1 from the first run, which shows the locked run never reached it.
  EXPECT_EQ(group.entries[0].lastResult, -1) << "the locked run did not touch the entry";
}

}  // namespace
}  // namespace Kestrane::Assistant
