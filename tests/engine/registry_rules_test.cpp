// Registry rules and COM add-ons checked and repaired on the SQLite registry
// of a fresh emulated PC.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "engine/check_fix_registry.h"
#include "platform/emulated/pe_image.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;

struct Stored {
  uint32_t type;
  std::vector<uint8_t> data;
  bool operator==(const Stored&) const = default;
};

std::vector<uint8_t> Dword(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Stored D(uint32_t v) { return {REG_DWORD, Dword(v)}; }
Stored Sz(const WString& s, uint32_t type = REG_SZ) { return {type, RegStringData(s)}; }
Stored Bin(std::vector<uint8_t> b) { return {REG_BINARY, std::move(b)}; }

void PrintTo(const Stored& s, std::ostream* os) {
  *os << "type " << s.type << ", " << s.data.size() << " bytes:";
  for (uint8_t b : s.data) *os << ' ' << std::hex << int(b);
}

ConfigEntry Rule(const std::string& key,
                 std::initializer_list<std::pair<const char*, std::string>> attributes) {
  ConfigEntry e;
  e.text = key;
  for (const auto& [name, value] : attributes) e.attributes.Set(name, value);
  return e;
}

class RegistryRulesTest : public ::testing::Test {
 protected:
  explicit RegistryRulesTest(const std::string& profile = "win10-x64") : machine_(profile) {
    machine_.MakeCurrent();
  }
  Registry& Reg() { return machine_.platform().registry(); }

  void Put(Hive hive, const WString& key, const WString& name, const Stored& v, uint32_t view = 0) {
    std::unique_ptr<RegistryKey> k;
    ASSERT_EQ(Reg().CreateKey(hive, key, KEY_ALL_ACCESS | view, &k), 0);
    ASSERT_EQ(k->SetValue(name, v.type, v.data.data(), uint32_t(v.data.size())), 0);
  }
  std::optional<Stored> Get(Hive hive, const WString& key, const WString& name, uint32_t view = 0) {
    std::unique_ptr<RegistryKey> k;
    if (Reg().OpenKey(hive, key, KEY_READ | view, &k) != 0) return std::nullopt;
    Stored s{};
    uint32_t size = 0;
    if (k->QueryValue(name, &s.type, nullptr, &size) != 0) return std::nullopt;
    s.data.resize(size);
    if (k->QueryValue(name, &s.type, s.data.data(), &size) != 0) return std::nullopt;
    return s;
  }
  bool KeyExists(Hive hive, const WString& key, uint32_t view = 0) {
    std::unique_ptr<RegistryKey> k;
    return Reg().OpenKey(hive, key, KEY_READ | view, &k) == 0;
  }

  ICheckFix& Handler(const char* keyword) {
    ICheckFix* h = FindHandler(keyword);
    EXPECT_NE(h, nullptr);
    return *h;
  }

  Testing::TestMachine machine_;
};

// Each row runs check, then repair, then check again on one value named v; in these rows 2 means
// in order or repaired and -2 means not in order or refused. The rows pin the rules: lowercase
// type names give typed rules, the uppercase REG_DWORD and a missing type give existence rules
// that no repair can satisfy, the stored type must match exactly (REG_EXPAND_SZ still counts as
// text), text compares case-sensitively, and over-long values fail both steps.
TEST_F(RegistryRulesTest, TypedAndExistenceRules) {
  const WString key = u"Software\\Rules";
  // With a mask, only the masked bits are compared and written. For example, 0x13 & 4 is 0 but 4 &
  // 4 is 4, so the check fails, and the repair keeps the other bits: (0x13 & ~4) | 4 = 0x17. A
  // missing value is written whole, so value 7 with mask 2 stores 7. Numbers are read decimally up
  // to the first non-digit, so "0x10" reads as 0 and " 12abc" as 12, and "-1" wraps to 0xFFFFFFFF.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> attributes;
    std::optional<Stored> before;
    int32_t check, fix;
    // before is what is stored ahead of the check, and the check must leave it unchanged; after is
    // what the repair must leave.
    std::optional<Stored> after;  // nullopt: no value
  } cases[] = {
      {"masked bits differ: only they are written",
       {{"type", "reg_dword"}, {"value", "4"}, {"mask", "4"}},
       D(0x13),
       -2,
       2,
       D(0x17)},
      {"missing value: written whole, unmasked",
       {{"type", "reg_dword"}, {"value", "4"}, {"mask", "4"}},
       std::nullopt,
       -2,
       2,
       D(4)},
      {"missing value, narrow mask",
       {{"type", "reg_dword"}, {"value", "7"}, {"mask", "2"}},
       std::nullopt,
       -2,
       2,
       D(7)},
      {"masked bits agree",
       {{"type", "reg_dword"}, {"value", "4"}, {"mask", "4"}},
       D(0x17),
       2,
       2,
       D(0x17)},
      {"no mask compares all bits", {{"type", "reg_dword"}, {"value", "1"}}, D(0x101), -2, 2, D(1)},
      {"empty mask compares all bits",
       {{"type", "reg_dword"}, {"value", "1"}, {"mask", ""}},
       D(0x101),
       -2,
       2,
       D(1)},
      {"0x10 reads as 0", {{"type", "reg_dword"}, {"value", "0x10"}}, D(0), 2, 2, D(0)},
      {"0x10 reads as 0, repaired", {{"type", "reg_dword"}, {"value", "0x10"}}, D(16), -2, 2, D(0)},
      {"negative value",
       {{"type", "reg_dword"}, {"value", "-1"}},
       std::nullopt,
       -2,
       2,
       D(0xFFFFFFFF)},
      {"trailing text ignored", {{"type", "reg_dword"}, {"value", " 12abc"}}, D(12), 2, 2, D(12)},
      {"a REG_SZ where a REG_DWORD is wanted",
       {{"type", "reg_dword"}, {"value", "5"}},
       Sz(u"5"),
       -2,
       -2,
       Sz(u"5")},
      {"a 4-byte REG_BINARY is no REG_DWORD",
       {{"type", "reg_dword"}, {"value", "5"}},
       Bin(Dword(5)),
       -2,
       -2,
       Bin(Dword(5))},
      {"REG_DWORD in capitals is an existence rule: present",
       {{"type", "REG_DWORD"}, {"value", "5"}},
       D(7),
       2,
       -2,
       D(7)},
      {"REG_DWORD in capitals is an existence rule: absent",
       {{"type", "REG_DWORD"}, {"value", "5"}},
       std::nullopt,
       -2,
       -2,
       std::nullopt},
      {"existence rule, value of any type", {}, Sz(u"x"), 2, -2, Sz(u"x")},
      {"existence rule, value too large",
       {},
       Bin(std::vector<uint8_t>(4097, 1)),
       -2,
       -2,
       Bin(std::vector<uint8_t>(4097, 1))},
      {"text differs in case",
       {{"type", "reg_sz"}, {"value", "abc"}},
       Sz(u"ABC"),
       -2,
       2,
       Sz(u"abc")},
      {"text equal as REG_EXPAND_SZ",
       {{"type", "reg_sz"}, {"value", "%x%"}},
       Sz(u"%x%", REG_EXPAND_SZ),
       2,
       2,
       Sz(u"%x%", REG_EXPAND_SZ)},
      {"text missing, UTF-8 written as UTF-16",
       {{"type", "reg_sz"}, {"value", "网银"}},
       std::nullopt,
       -2,
       2,
       Sz(u"网银")},
      {"text wanted, REG_DWORD stored", {{"type", "reg_sz"}, {"value", "1"}}, D(1), -2, -2, D(1)},
      {"text longer than 512 characters",
       {{"type", "reg_sz"}, {"value", "a"}},
       Sz(WString(600, u'a')),
       -2,
       -2,
       Sz(WString(600, u'a'))},
      {"binary missing",
       {{"type", "reg_binary"}, {"value", "0a0B0c"}},
       std::nullopt,
       -2,
       2,
       Bin({0x0A, 0x0B, 0x0C})},
      {"binary equal",
       {{"type", "reg_binary"}, {"value", "0a0B0c"}},
       Bin({0x0A, 0x0B, 0x0C}),
       2,
       2,
       Bin({0x0A, 0x0B, 0x0C})},
      {"binary stops at a bad pair",
       {{"type", "reg_binary"}, {"value", "0a0Gff"}},
       Bin({0x0A, 0x0B}),
       -2,
       2,
       Bin({0x0A})},
      {"a stored prefix is not the value",
       {{"type", "reg_binary"}, {"value", "0a0b0c"}},
       Bin({0x0A}),
       -2,
       2,
       Bin({0x0A, 0x0B, 0x0C})},
      {"binary wanted, text stored",
       {{"type", "reg_binary"}, {"value", "00"}},
       Sz(u"x"),
       -2,
       -2,
       Sz(u"x")},
  };
  // Every row starts by deleting the key, so no value from an earlier row can make a check pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.platform().registry().DeleteKey(Hive::CurrentUser, key);
    if (c.before) Put(Hive::CurrentUser, key, u"v", *c.before);
    ConfigEntry rule;
    // The path and name are the same for every row; the row's own attributes are set after name,
    // so they come last.
    rule.text = "HKCU\\Software\\Rules";
    rule.attributes.Set("name", "v");
    for (const auto& [n, v] : c.attributes) rule.attributes.Set(n, v);
    EXPECT_EQ(Handler("registry").CheckEntry(rule), c.check);
    EXPECT_EQ(Get(Hive::CurrentUser, key, u"v"), c.before) << "a check writes nothing";
    EXPECT_EQ(Handler("registry").FixEntry(rule), c.fix);
    EXPECT_EQ(Get(Hive::CurrentUser, key, u"v"), c.after);
    // Only a successful repair must leave the rule in order; refused rows would still fail.
    if (c.fix == 2) EXPECT_EQ(Handler("registry").CheckEntry(rule), 2) << "in order after repair";
  }
}

// The first path segment is always taken as the root and dropped from the subkey. Short and long
// root names match in any case, and an unknown segment such as "Software" or "HKXX" falls back to
// HKCU, so "Software\X3" ends up as HKCU\X3. Repair creates every missing intermediate key, as in
// Deep\Er.
TEST_F(RegistryRulesTest, RootsAndKeyCreation) {
  const struct {
    const char* text;
    Hive hive;
    const char16_t* subkey;
  } cases[] = {
      {"hkcu\\Software\\X1", Hive::CurrentUser, u"Software\\X1"},
      {"HKEY_CURRENT_USER\\Software\\X2", Hive::CurrentUser, u"Software\\X2"},
      {"Software\\X3", Hive::CurrentUser, u"X3"},
      {"HKXX\\Software\\X4", Hive::CurrentUser, u"Software\\X4"},
      {"hkey_local_machine\\SOFTWARE\\X5", Hive::LocalMachine, u"SOFTWARE\\X5"},
      {"HKLM\\SOFTWARE\\Deep\\Er\\X6", Hive::LocalMachine, u"SOFTWARE\\Deep\\Er\\X6"},
      {"HKCR\\tavrel.x7", Hive::ClassesRoot, u"tavrel.x7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigEntry rule = Rule(c.text, {{"type", "reg_sz"}, {"name", "n"}, {"value", "v"}});
    EXPECT_EQ(Handler("registry").CheckEntry(rule), -2);
    // Checking must not create the key on the way; only the repair may.
    EXPECT_FALSE(KeyExists(c.hive, c.subkey)) << "a check creates no key";
    EXPECT_EQ(Handler("registry").FixEntry(rule), 2);
    EXPECT_EQ(Get(c.hive, c.subkey, u"n"), Sz(u"v"));
  }
  // No backslash: no key at all, never repaired.
  ConfigEntry rule = Rule("Software", {{"type", "reg_dword"}, {"value", "1"}});
  EXPECT_EQ(Handler("registry").CheckEntry(rule), -2);
  EXPECT_EQ(Handler("registry").FixEntry(rule), -2);
  // The default value of a key.
  ConfigEntry def = Rule("HKCU\\Software\\Def", {{"type", "reg_sz"}, {"value", "d"}});
  // With no name attribute the rule targets the key's default value, which Get reads back with an
  // empty name.
  EXPECT_EQ(Handler("registry").FixEntry(def), 2);
  EXPECT_EQ(Get(Hive::CurrentUser, u"Software\\Def", u""), Sz(u"d"));
}

// Hex digits are decoded two at a time, in either case. Decoding ends at the first pair holding a
// non-hex character, so separators like a space or '-' end it. A lone trailing digit is dropped:
// "00010" gives 00 01, and "x0a" gives nothing.
TEST_F(RegistryRulesTest, BinaryDecoding) {
  const struct {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0a0B0c", {0x0A, 0x0B, 0x0C}},
      {"0a0Gff", {0x0A}},
      {"FFff", {0xFF, 0xFF}},
      {"0a0", {0x0A}},
      {"", {}},
      {"0a 0b", {0x0A}},
      {"x0a", {}},
      {"00010", {0, 1}},
      {"0a-0b", {0x0A}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBinaryText(c.text), c.bytes) << c.text;
}

// On this profile a rule without a bit attribute lands in the 32-bit view, while bit=64 reaches
// the 64-bit view. Each key shows up in one view only, so the two views are kept apart.
TEST_F(RegistryRulesTest, A64BitRuleUsesThe64BitViewOfAWow64Process) {
  ConfigEntry rule64 = Rule("HKLM\\SOFTWARE\\Tavrel64", {{"type", "reg_dword"}, {"value", "1"}});
  rule64.attributes.Set("bit", "64");
  ConfigEntry rule32 = Rule("HKLM\\SOFTWARE\\Tavrel32", {{"type", "reg_dword"}, {"value", "1"}});
  EXPECT_EQ(Handler("registry").FixEntry(rule64), 2);
  EXPECT_EQ(Handler("registry").FixEntry(rule32), 2);
  EXPECT_TRUE(KeyExists(Hive::LocalMachine, u"SOFTWARE\\Tavrel64", KEY_WOW64_64KEY));
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, u"SOFTWARE\\Tavrel64", KEY_WOW64_32KEY));
  EXPECT_TRUE(KeyExists(Hive::LocalMachine, u"SOFTWARE\\Tavrel32", KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, u"SOFTWARE\\Tavrel32", KEY_WOW64_64KEY));
  EXPECT_EQ(Handler("registry").CheckEntry(rule64), 2);
  // The same rule, now pointed at the 32-bit view, no longer finds the key that the repair created
  // in the 64-bit view.
  rule64.attributes.Set("bit", "32");
  EXPECT_EQ(Handler("registry").CheckEntry(rule64), -2) << "the 32-bit view has no such key";
}

// A nonzero REG_DWORD Disableregistrytools under HKCU policies makes the whole group fail its
// check without any rule being looked at. The group repair deletes that value and then repairs the
// rules, so value b gets written.
TEST_F(RegistryRulesTest, RegistryToolsPolicy) {
  const WString policy = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  ConfigGroup group{
      "registry",
      {Rule("HKCU\\Software\\P", {{"type", "reg_dword"}, {"name", "a"}, {"value", "1"}}),
       Rule("HKCU\\Software\\P", {{"type", "reg_dword"}, {"name", "b"}, {"value", "2"}})}};
  // 7 is a marker no check returns here, so an unchanged lastResult proves no entry was checked.
  for (auto& e : group.entries) e.lastResult = 7;

  Put(Hive::CurrentUser, policy, u"Disableregistrytools", D(1));
  EXPECT_EQ(CheckGroup(group, false), -2);
  EXPECT_EQ(group.entries[0].lastResult, 7) << "no rule is looked at";
  EXPECT_EQ(RepairGroup(group), 2);
  EXPECT_EQ(Get(Hive::CurrentUser, policy, u"Disableregistrytools"), std::nullopt);
  EXPECT_EQ(Get(Hive::CurrentUser, u"Software\\P", u"b"), D(2));
  EXPECT_EQ(CheckGroup(group, false), 2);

  // Only a nonzero REG_DWORD refuses the check.
  for (const Stored& harmless : {D(0), Sz(u"1")}) {
    Put(Hive::CurrentUser, policy, u"Disableregistrytools", harmless);
    EXPECT_EQ(CheckGroup(group, true), 2);
    EXPECT_EQ(RepairGroup(group), 2);
    // A zero or non-DWORD policy value is left where it is by the repair.
    EXPECT_EQ(Get(Hive::CurrentUser, policy, u"Disableregistrytools"), harmless);
  }
}

// This is the same fixture on another machine profile. There, HKLM rules are expected to fail even
// when the data is present, while HKCU rules still repair.
class UserWithoutAdminTest : public RegistryRulesTest {
 protected:
  UserWithoutAdminTest() : RegistryRulesTest("win10-x64-user") {}
};

TEST_F(UserWithoutAdminTest, MachineRulesFailEvenWhenInOrder) {
  // ProductName exists on every machine; a check asks for write access too.
  ConfigEntry exists = Rule("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            {{"name", "ProductName"}, {"bit", "64"}});
  EXPECT_EQ(Handler("registry").CheckEntry(exists), -2);
  ConfigEntry machine = Rule("HKLM\\SOFTWARE\\Tavrel", {{"type", "reg_dword"}, {"value", "1"}});
  EXPECT_EQ(Handler("registry").CheckEntry(machine), -2);
  EXPECT_EQ(Handler("registry").FixEntry(machine), -2);
  // A refused HKLM repair must not create the key.
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, u"SOFTWARE\\Tavrel"));
  ConfigEntry user = Rule("HKCU\\Software\\Tavrel", {{"type", "reg_dword"}, {"value", "1"}});
  // On the same machine, user-hive rules are still written.
  EXPECT_EQ(Handler("registry").FixEntry(user), 2);
}

// The same existence rule that fails on the user-only profile passes on the default profile.
TEST_F(RegistryRulesTest, AdministratorSeesTheMachineRuleInOrder) {
  ConfigEntry exists = Rule("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            {{"name", "ProductName"}, {"bit", "64"}});
  EXPECT_EQ(Handler("registry").CheckEntry(exists), 2);
}

// COM add-ons: a server registered under HKCR\CLSID, its file on the drive,
// the browser's add-on settings under HKCU.
class ComAddonTest : public RegistryRulesTest {
 protected:
  // This is the class id used as the rule text. server_ and settings_ embed the same text, so all
  // three must change together.
  static constexpr char kClsid[] = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
  const WString server_ = u"CLSID\\{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\\InprocServer32";
  const WString settings_ =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\"
      u"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

  // Writes an image with version 3.minor at path and registers path as the default value of
  // InprocServer32, in the given view. ERROR_ALREADY_EXISTS is accepted so that several installs
  // can share one folder.
  void Install(const WString& path, uint16_t minor, uint32_t view = 0) {
    Files& files = machine_.platform().files();
    int32_t rc = files.CreateDirectory(PathFolder(path));
    ASSERT_TRUE(rc == 0 || rc == ERROR_ALREADY_EXISTS) << rc;
    Platform::PeImageOptions o;
    o.major = 3;
    o.minor = minor;
    ASSERT_EQ(files.WriteFile(path, Platform::MakePeImage(o)), 0);
    Put(Hive::ClassesRoot, server_, u"", Sz(path), view);
  }
  // An empty version means no version attribute is set at all.
  ConfigEntry Entry(const std::string& version = "") {
    ConfigEntry e;
    e.text = kClsid;
    if (!version.empty()) e.attributes.Set("version", version);
    return e;
  }
};

// A version rule of ">=3.1" is met by the 3.1 file, so with no settings key the add-on is in
// order. Only a REG_DWORD Flags of exactly 1 counts as switched off (-3); other numbers, text, or
// no Flags value are all in order.
TEST_F(ComAddonTest, SwitchedOffAddOnIsSwitchedOnAgain) {
  Install(u"C:\\Program Files (x86)\\Bank\\ctl.dll", 1);
  ConfigEntry e = Entry(">=3.1");
  EXPECT_EQ(Handler("clsid").CheckEntry(e), 2);

  const struct {
    const char* name;
    std::optional<Stored> flags;
    int32_t check;
  } cases[] = {
      {"Flags 1: switched off", D(1), -3},
      {"Flags 0", D(0), 2},
      {"Flags 2", D(2), 2},
      {"Flags as text", Sz(u"1"), 2},
      {"settings key without Flags", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row rebuilds an empty settings key before adding its own Flags value, so no value is
    // left over from the previous row.
    Reg().DeleteKey(Hive::CurrentUser, settings_);
    std::unique_ptr<RegistryKey> k;
    ASSERT_EQ(Reg().CreateKey(Hive::CurrentUser, settings_, KEY_ALL_ACCESS, &k), 0);
    if (c.flags) Put(Hive::CurrentUser, settings_, u"Flags", *c.flags);
    EXPECT_EQ(Handler("clsid").CheckEntry(e), c.check);
  }

  // The cycle: off, repaired by deleting the settings key, then in order.
  Put(Hive::CurrentUser, settings_, u"Flags", D(1));
  EXPECT_EQ(Handler("clsid").CheckEntry(e), -3);
  // The repair switches the add-on back on by removing the settings key.
  EXPECT_EQ(Handler("clsid").FixEntry(e), 2);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, settings_));
  EXPECT_EQ(Handler("clsid").CheckEntry(e), 2);
  // Repairing an add-on that is already in order still reports 2.
  EXPECT_EQ(Handler("clsid").FixEntry(e), 2);

  // A settings key with subkeys cannot be deleted: the add-on must still
  // come back on rather than be reported repaired while still off.
  Put(Hive::CurrentUser, settings_ + u"\\Sub", u"x", D(0));
  Put(Hive::CurrentUser, settings_, u"Flags", D(1));
  // The settings key cannot be removed here, yet the repair must still turn the add-on on, and the
  // re-check must agree.
  EXPECT_EQ(Handler("clsid").FixEntry(e), 2);
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, settings_ + u"\\Sub"));
  EXPECT_EQ(Handler("clsid").CheckEntry(e), 2);
}

// A missing server key, a missing default value and a missing file all fail the check with -2. The
// repair gives -1 for them and writes nothing.
TEST_F(ComAddonTest, MissingServersAndWrongFilesAreNotRepairedHere) {
  ConfigEntry e = Entry("3.1");
  EXPECT_EQ(Handler("clsid").CheckEntry(e), -2) << "no InprocServer32 key";
  EXPECT_EQ(Handler("clsid").FixEntry(e), -1);

  std::unique_ptr<RegistryKey> k;
  ASSERT_EQ(Reg().CreateKey(Hive::ClassesRoot, server_, KEY_ALL_ACCESS, &k), 0);
  EXPECT_EQ(Handler("clsid").CheckEntry(e), -2) << "no default value";
  Put(Hive::ClassesRoot, server_, u"", Sz(u"C:\\Program Files (x86)\\Bank\\none.dll"));
  EXPECT_EQ(Handler("clsid").CheckEntry(e), -2) << "no file";
  EXPECT_EQ(Handler("clsid").FixEntry(e), -1);

  Install(u"C:\\Program Files (x86)\\Bank\\ctl.dll", 0);
  Put(Hive::CurrentUser, settings_, u"Flags", D(1));
  // The file is version 3.0 and the rule asks for "3.1", so the version result 1 wins even though
  // Flags is 1.
  EXPECT_EQ(Handler("clsid").CheckEntry(e), 1) << "an old file is reported before the settings";
  EXPECT_EQ(Handler("clsid").FixEntry(e), 1);
  // Because the version result ends the repair, the switched-off Flags value stays untouched.
  EXPECT_EQ(Get(Hive::CurrentUser, settings_, u"Flags"), D(1));

  // The path may name environment variables.
  Put(Hive::ClassesRoot, server_, u"", Sz(u"%ProgramFiles(x86)%\\Bank\\ctl.dll", REG_EXPAND_SZ));
  ConfigEntry older = Entry("3.0");
  // The expanded path reaches the same 3.0 file, which meets "3.0", so the check moves on to the
  // settings and finds Flags 1.
  EXPECT_EQ(Handler("clsid").CheckEntry(older), -3);

  // A class id that is no single key name never reaches the settings folder.
  for (const char* bad : {"", "{x}\\..", "a\\b"}) {
    ConfigEntry b;
    b.text = bad;
    EXPECT_EQ(Handler("clsid").CheckEntry(b), -2) << bad;
    EXPECT_EQ(Handler("clsid").FixEntry(b), -1) << bad;
  }
}

TEST_F(ComAddonTest, A64BitAddOnIsLookedUpInThe64BitView) {
  // The 64-bit server in the real System32, registered in the 64-bit view.
  Files& files = machine_.platform().files();
  // SetThreadRedirection returns the previous setting, which is restored right after the install
  // so that later file access on this thread behaves as before.
  bool before = files.SetThreadRedirection(false);
  Install(u"C:\\Windows\\System32\\ctl64.dll", 2, KEY_WOW64_64KEY);
  files.SetThreadRedirection(before);
  ConfigEntry e = Entry("3.2");
  // Without bit=64 the class is looked up in the 32-bit view, where the server was never
  // registered.
  EXPECT_EQ(Handler("clsid").CheckEntry(e), -2) << "the 32-bit view has no such class";
  e.attributes.Set("bit", "64");
  EXPECT_EQ(Handler("clsid").CheckEntry(e), 2);
}

}  // namespace
}  // namespace Kestrane::Assistant
