// What the program relies on of the platform's registry, held by every back
// end: names, typed values, the size protocol, error numbers and the views.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform_under_test.h"

namespace Kestrane::Platform {
namespace {

using KeyPtr = std::unique_ptr<RegistryKey>;

// The error number expected when a subkey name begins with a backslash, kept as a local constant.
constexpr int32_t ERROR_BAD_PATHNAME = 161;

// Deletes a key and everything below it, deepest first, through the calls
// under test; gives up past a depth no test of ours makes.
void DeleteKeyTree(Registry& r, Hive hive, const WString& path, uint32_t view) {
  // The stack grows by one entry per level, so a tree deeper than 32 levels is left in place
  // rather than partly deleted from the top.
  constexpr int kMaxDepth = 32;
  std::vector<WString> stack{path};
  // Each pass pushes one child or pops one entry. If a DeleteKey fails, its parent finds the same
  // child again at index 0 and the loop would repeat forever, so the guard caps the passes at
  // 10000.
  for (int guard = 0; !stack.empty() && guard < 10000; ++guard) {
    if (stack.size() > kMaxDepth) return;
    KeyPtr key;
    // A path that cannot be opened is dropped. Calling this on a root that does not exist
    // therefore does nothing.
    if (r.OpenKey(hive, stack.back(), KEY_READ | view, &key) != ERROR_SUCCESS) {
      stack.pop_back();
      continue;
    }
    WString child;
    // The loop always asks for index 0. Once a child is deleted, the next one takes its place at
    // index 0, so the parent is simply enumerated again.
    if (key->EnumKey(0, &child) == ERROR_SUCCESS) {
      stack.push_back(stack.back() + u"\\" + child);
      continue;
    }
    // The handle is released first, and the entry is popped whatever DeleteKey returns. A failed
    // delete only shows up as the parent enumerating the same child again.
    key.reset();
    r.DeleteKey(hive, stack.back(), view);
    stack.pop_back();
  }
}

// Gives each test its own key below HKCU\Software\TavrelConformance, numbered per test and cleared
// both before and after the test.
class RegistryConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by every test in the process, so no two tests get the same base key.
    static std::atomic<int> next{0};
    base_ = u"Software\\TavrelConformance\\" + W(std::to_string(next++));
    // Numbering restarts at 0 in each process, so this clears whatever an earlier run left under
    // the same number.
    DeleteKeyTree(r(), Hive::CurrentUser, base_, 0);
  }
  void TearDown() override {
    // The views test writes below HKLM outside `base_`. The 32-bit and 64-bit views are separate
    // places, so each view is cleared in its own call.
    DeleteKeyTree(r(), Hive::CurrentUser, base_, 0);
    for (uint32_t view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
      DeleteKeyTree(r(), Hive::LocalMachine, u"Software\\TavrelConformance", view);
  }
  Registry& r() { return platform_->registry(); }
  // Takes a path relative to `base_`. A failure is recorded with the path in UTF-8 but does not
  // stop the test.
  KeyPtr Create(const WString& path, uint32_t access = KEY_ALL_ACCESS) {
    KeyPtr key;
    EXPECT_EQ(r().CreateKey(Hive::CurrentUser, base_ + u"\\" + path, access, &key), ERROR_SUCCESS)
        << WideToUtf8(path);
    return key;
  }

  // Opened when the fixture is constructed, so it already exists when SetUp calls r().
  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
  WString base_;
};

// Enumerates indices from 0 until EnumKey stops succeeding, and requires the stop to be
// ERROR_NO_MORE_ITEMS rather than some other error.
std::vector<WString> EnumKeys(RegistryKey& key) {
  std::vector<WString> names;
  WString name;
  uint32_t i = 0;
  int32_t rc;
  while ((rc = key.EnumKey(i++, &name)) == ERROR_SUCCESS) names.push_back(name);
  EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
  return names;
}

TEST_F(RegistryConformance, NamesAreCaseInsensitiveAndKeepTheirCase) {
  uint32_t disposition = 0;
  KeyPtr made;
  // The path includes Cyrillic letters, so case folding is checked beyond ASCII.
  ASSERT_EQ(r().CreateKey(Hive::CurrentUser, base_ + u"\\MixedCase\\Ключ", KEY_ALL_ACCESS, &made,
                          &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(RegWriteString(*made, u"ValueName", u"first"), ERROR_SUCCESS);
  // A name differing only in case must write to the same value, replacing "first".
  ASSERT_EQ(RegWriteString(*made, u"VALUENAME", u"second"), ERROR_SUCCESS);

  KeyPtr key;
  // Both path parts are opened in other case, including the Cyrillic one.
  ASSERT_EQ(r().OpenKey(Hive::CurrentUser, base_ + u"\\MIXEDCASE\\КЛЮЧ", KEY_READ, &key),
            ERROR_SUCCESS);
  WString value;
  ASSERT_EQ(RegReadString(*key, u"valuename", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"second");
  // Both counts start at 9, so a QueryInfo that leaves them untouched fails the checks.
  uint32_t subKeys = 9, values = 9;
  ASSERT_EQ(key->QueryInfo(&subKeys, &values), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 1u);
  WString name;
  ASSERT_EQ(key->EnumValue(0, &name, nullptr, nullptr), ERROR_SUCCESS);
  // The value keeps the case of its first write, not the "VALUENAME" of the later one.
  EXPECT_EQ(name, u"ValueName");

  KeyPtr parent;
  ASSERT_EQ(r().OpenKey(Hive::CurrentUser, base_, KEY_READ, &parent), ERROR_SUCCESS);
  // The parent lists the key under the case it was created with.
  EXPECT_EQ(EnumKeys(*parent), std::vector<WString>{u"MixedCase"});
  // Creating an existing key under other case opens it and reports that it already existed.
  ASSERT_EQ(r().CreateKey(Hive::CurrentUser, base_ + u"\\mixedcase", KEY_READ, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

// The expected order ignores case (Alpha, Bravo, charlie, delta). A case-sensitive order would put
// the capitalised names first.
TEST_F(RegistryConformance, SubkeysEnumerateInNameOrderWhateverTheOrderOfMaking) {
  for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) Create(name);
  KeyPtr key;
  ASSERT_EQ(r().OpenKey(Hive::CurrentUser, base_, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(EnumKeys(*key), (std::vector<WString>{u"Alpha", u"Bravo", u"charlie", u"delta"}));
}

// Each value is written as raw bytes and must come back with the same type and bytes. This
// includes an unknown type number, a zero-length value and the unnamed default value.
TEST_F(RegistryConformance, TypedValuesRoundTripAsRawBytes) {
  struct Case {
    const char16_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {u"sz", REG_SZ, RegStringData(u"C:\\Program Files (x86)\\Кестрейн")},
      {u"expand", REG_EXPAND_SZ, RegStringData(u"%ProgramFiles%\\x")},
      {u"emptysz", REG_SZ, RegStringData(u"")},
      {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x88}},
      {u"multi", REG_MULTI_SZ, RegMultiStringData({u"one", u"two"})},
      {u"binary", REG_BINARY, {0, 0xFF, 0, 0x10}},
      {u"none", REG_NONE, {}},
      {u"odd type", 0x12345, {9}},
      {u"", REG_SZ, RegStringData(u"default value")},
  };
  KeyPtr key = Create(u"Types");
  for (const auto& c : cases)
    ASSERT_EQ(key->SetValue(c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
              ERROR_SUCCESS);
  KeyPtr again;
  ASSERT_EQ(r().OpenKey(Hive::CurrentUser, base_ + u"\\Types", KEY_READ, &again), ERROR_SUCCESS);
  for (const auto& c : cases) {
    uint32_t type = 0xFFFF;
    // The fill values expose outputs that are never written. 64 bytes holds the longest case
    // exactly: the first path has 31 UTF-16 units plus a terminator, and 32 × 2 = 64.
    std::vector<uint8_t> data(64, 0xCC);
    uint32_t size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(again->QueryValue(c.name, &type, data.data(), &size), ERROR_SUCCESS)
        << WideToUtf8(c.name);
    EXPECT_EQ(type, c.type) << WideToUtf8(c.name);
    // Only the returned size is compared, so buffer bytes past it are ignored.
    data.resize(size);
    EXPECT_EQ(data, c.data) << WideToUtf8(c.name);
  }
  // Values come back by index in an order of the platform's choosing: all of
  // them, each once.
  std::vector<WString> names;
  WString name;
  std::vector<uint8_t> data;
  uint32_t type = 0;
  // Stops at the first failing index, whatever its code. Sorting both lists makes the check
  // order-free but still catches a missing or repeated name.
  for (uint32_t i = 0; again->EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i)
    names.push_back(name);
  std::vector<WString> expected;
  for (const auto& c : cases) expected.push_back(c.name);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(RegistryConformance, QueryValueSizeProtocol) {
  KeyPtr key = Create(u"Sizes");
  const std::vector<uint8_t> data = RegStringData(u"twelve chars");  // 26 bytes
  ASSERT_EQ(key->SetValue(u"s", REG_SZ, data.data(), static_cast<uint32_t>(data.size())),
            ERROR_SUCCESS);

  uint32_t type = 0, size = 0;
  // A null data pointer asks only for the size and the type.
  ASSERT_EQ(key->QueryValue(u"s", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(type, REG_SZ);

  std::vector<uint8_t> small(10);
  size = static_cast<uint32_t>(small.size());
  // A 10-byte buffer is too small. The call must report ERROR_MORE_DATA and still set `size` to
  // the 26 bytes needed.
  EXPECT_EQ(key->QueryValue(u"s", &type, small.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 26u);

  std::vector<uint8_t> exact(26);
  size = 26;
  // A null type pointer is accepted when only the data is wanted.
  ASSERT_EQ(key->QueryValue(u"s", nullptr, exact.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(exact, data);

  size = 4;
  uint32_t dword = 0;
  // A missing value gives ERROR_FILE_NOT_FOUND even when a buffer is supplied.
  EXPECT_EQ(key->QueryValue(u"missing", nullptr, reinterpret_cast<uint8_t*>(&dword), &size),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryConformance, ErrorNumbers) {
  KeyPtr key = Create(u"Errors\\Child");
  KeyPtr errors;
  ASSERT_EQ(r().OpenKey(Hive::CurrentUser, base_ + u"\\Errors", KEY_ALL_ACCESS, &errors),
            ERROR_SUCCESS);
  KeyPtr none;
  EXPECT_EQ(errors->OpenSubKey(u"Missing", KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  // A missing path several levels deep gives the same error as a missing direct child.
  EXPECT_EQ(errors->OpenSubKey(u"Missing\\Deeper", KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(errors->DeleteSubKey(u"Missing", 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(errors->DeleteValue(u"missing"), ERROR_FILE_NOT_FOUND);
  WString name;
  // "Errors" has one subkey, at index 0, and no values. Index 1 of the keys and index 0 of the
  // values are therefore past the end.
  EXPECT_EQ(errors->EnumKey(1, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(errors->EnumValue(0, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // A key that still has subkeys is not deleted.
  EXPECT_EQ(r().DeleteKey(Hive::CurrentUser, base_ + u"\\Errors"), ERROR_ACCESS_DENIED);
  // A key opened for reading takes no writes.
  KeyPtr reader;
  ASSERT_EQ(r().OpenKey(Hive::CurrentUser, base_ + u"\\Errors", KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(RegWriteDword(*reader, u"n", 1), ERROR_ACCESS_DENIED);
  // A key deleted behind an open handle.
  ASSERT_EQ(RegWriteDword(*key, u"n", 1), ERROR_SUCCESS);
  ASSERT_EQ(errors->DeleteSubKey(u"Child", 0), ERROR_SUCCESS);
  uint32_t n = 0;
  // `key` still points at the deleted Child. Reads, writes and subkey creation through it must all
  // report ERROR_KEY_DELETED.
  EXPECT_EQ(RegReadDword(*key, u"n", &n), ERROR_KEY_DELETED);
  EXPECT_EQ(RegWriteDword(*key, u"n", 2), ERROR_KEY_DELETED);
  KeyPtr below;
  EXPECT_EQ(key->CreateSubKey(u"x", KEY_ALL_ACCESS, &below, nullptr), ERROR_KEY_DELETED);
}

TEST_F(RegistryConformance, KeyNamesLongerThan255AndLeadingBackslashesAreRefused) {
  KeyPtr key = Create(u"Names");
  const WString longest(255, u'k');
  const WString tooLong(256, u'k');
  KeyPtr out;
  // A name of exactly 255 characters is accepted.
  EXPECT_EQ(key->CreateSubKey(longest, KEY_ALL_ACCESS, &out, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(key->CreateSubKey(u"\\Leading", KEY_ALL_ACCESS, &out, nullptr), ERROR_BAD_PATHNAME);
  if (platform_->IsWine()) {
    // Wine keeps key names of any length; the platform stops at 255.
    EXPECT_EQ(key->CreateSubKey(tooLong, KEY_ALL_ACCESS, &out, nullptr), ERROR_SUCCESS)
        << "Wine now refuses long key names: this mark can go";
    return;
  }
  EXPECT_EQ(key->CreateSubKey(tooLong, KEY_ALL_ACCESS, &out, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key->OpenSubKey(tooLong, KEY_READ, &out), ERROR_INVALID_PARAMETER);
}

// A 64-bit program sees the 32-bit programs' part of HKLM\Software below
// Wow6432Node; the user's Software is one for both.
TEST_F(RegistryConformance, ViewsOfTheMachineAndTheUser) {
  // The key is made only in the 32-bit view of HKLM.
  KeyPtr key;
  ASSERT_EQ(r().CreateKey(Hive::LocalMachine, u"Software\\TavrelConformance\\Only32",
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegWriteDword(*key, u"n", 32), ERROR_SUCCESS);
  KeyPtr seen;
  EXPECT_EQ(r().OpenKey(Hive::LocalMachine, u"Software\\TavrelConformance\\Only32",
                        KEY_READ | KEY_WOW64_64KEY, &seen),
            ERROR_FILE_NOT_FOUND);
  // With no view flag the 64-bit view is used, so this open fails too.
  EXPECT_EQ(
      r().OpenKey(Hive::LocalMachine, u"Software\\TavrelConformance\\Only32", KEY_READ, &seen),
      ERROR_FILE_NOT_FOUND);
  // The 64-bit view reaches the same key through its Wow6432Node path and reads the value written
  // in the 32-bit view.
  ASSERT_EQ(r().OpenKey(Hive::LocalMachine, u"Software\\Wow6432Node\\TavrelConformance\\Only32",
                        KEY_READ | KEY_WOW64_64KEY, &seen),
            ERROR_SUCCESS);
  uint32_t n = 0;
  ASSERT_EQ(RegReadDword(*seen, u"n", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 32u);
  // Subkeys of a key opened in the 32-bit view are in that view too.
  KeyPtr software32;
  ASSERT_EQ(r().OpenKey(Hive::LocalMachine, u"Software", KEY_READ | KEY_WOW64_32KEY, &software32),
            ERROR_SUCCESS);
  // The subkey path holds no view flag and still resolves in the 32-bit view of `software32`.
  EXPECT_EQ(software32->OpenSubKey(u"TavrelConformance\\Only32", KEY_READ, &seen), ERROR_SUCCESS);

  // Under HKCU, a key made in the 32-bit view opens in the 64-bit view, because both views share
  // the user's Software.
  ASSERT_EQ(
      r().CreateKey(Hive::CurrentUser, base_ + u"\\Shared", KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key),
      ERROR_SUCCESS);
  EXPECT_EQ(r().OpenKey(Hive::CurrentUser, base_ + u"\\Shared", KEY_READ | KEY_WOW64_64KEY, &seen),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace Kestrane::Platform
