/*
 * Tests SettingsStore, which keeps each section as a registry key under the current user at
 * Software, the company, the program and the section. Strings and integers are stored as different
 * registry types; a read that finds a different type or a missing name answers the caller's
 * default. Reading never creates the key; the first write does.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.MakeCurrent(); }
  Testing::TestMachine machine_;
  // Company and program names, which become the first two parts of the key path.
  SettingsStore store_{u"Kestrane", u"tavrel_assistant"};
};

TEST_F(SettingsTest, KindsStayDistinctAndDefaultsKeepTheirKind) {
  EXPECT_TRUE(store_.WriteString(kSettingsSection, u"Ccloses", u"1"));
  EXPECT_TRUE(store_.WriteInt(kSettingsSection, u"Uchose", 1));
  EXPECT_TRUE(store_.WriteInt(kSettingsSection, u"IsFirstTime", -1));

  EXPECT_EQ(store_.GetString(kSettingsSection, u"Ccloses", u""), u"1");
  // The string "1" is not converted; the default 0 comes back.
  EXPECT_EQ(store_.GetInt(kSettingsSection, u"Ccloses", 0), 0) << "a string read as an integer";
  EXPECT_EQ(store_.GetInt(kSettingsSection, u"Uchose", 7), 1);
  EXPECT_EQ(store_.GetString(kSettingsSection, u"Uchose", u"d"), u"d")
      << "an integer read as a string";
  EXPECT_EQ(store_.GetInt(kSettingsSection, u"IsFirstTime", 0), -1);
  EXPECT_EQ(store_.GetInt(kSettingsSection, u"never", 42), 42);
  EXPECT_EQ(store_.GetString(kSettingsSection, u"never", u"x"), u"x");
  // Names are the registry's: case-insensitive.
  EXPECT_EQ(store_.GetString(kSettingsSection, u"CCLOSES", u""), u"1");
}

TEST_F(SettingsTest, StoredWhereTheProgramsProfileLivesAndKeyMadeOnFirstWrite) {
  auto& reg = machine_.platform().registry();
  std::unique_ptr<RegistryKey> key;
  const WString path = u"Software\\Kestrane\\tavrel_assistant\\Settings";
  EXPECT_EQ(store_.GetInt(kSettingsSection, u"closechose", 0), 0);
  // Reading a missing name left the key uncreated.
  EXPECT_EQ(reg.OpenKey(Hive::CurrentUser, path, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "reading must not make the key";

  ASSERT_TRUE(store_.WriteInt(kSettingsSection, u"closechose", 1));
  ASSERT_EQ(reg.OpenKey(Hive::CurrentUser, path, KEY_READ, &key), ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(RegReadDword(*key, u"closechose", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(store_.SectionPath(kSettingsSection), path);
}

TEST_F(SettingsTest, ValuesOfOtherRegistryTypesReadAsTheDefault) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Hive::CurrentUser, u"Software\\Kestrane\\tavrel_assistant\\Settings",
                KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // An expandable string does not count as a string, and a two-byte DWORD does not count as an
  // integer; both read as the default.
  ASSERT_EQ(RegWriteString(*key, u"expand", u"%windir%", REG_EXPAND_SZ), ERROR_SUCCESS);
  const uint8_t bytes[2] = {1, 2};
  ASSERT_EQ(key->SetValue(u"short", REG_DWORD, bytes, 2), ERROR_SUCCESS);
  EXPECT_EQ(store_.GetString(kSettingsSection, u"expand", u"d"), u"d");
  EXPECT_EQ(store_.GetInt(kSettingsSection, u"short", 5), 5);
}

}  // namespace
}  // namespace Kestrane::Assistant
