// Conformance of the SQLite registry with what the program expects of the
// platform's registry: names, typed values, the size protocol, error numbers,
// the 32/64-bit views, transactions, damaged files and concurrent processes.
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "gtest/gtest.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

using Testing::ReadHostFile;
using Testing::TempDir;

using KeyPtr = std::unique_ptr<RegistryKey>;

// Number the create call answers for a path that starts with a backslash, where opening and
// deleting answer ERROR_INVALID_PARAMETER instead; only the invalid-names table uses it.
constexpr int32_t ERROR_BAD_PATHNAME = 161;

// Each test gets a fresh temporary directory, and every Open call makes a separate Registry on the
// same database file. Tests use this to check that data outlives a closed registry, and to hold a
// 32-bit and a 64-bit view of one file at once.
class RegistryTest : public ::testing::Test {
 protected:
  // A failed open is recorded with the text OpenSqliteRegistry put into error, but the test is not
  // stopped, and the null pointer is still returned to the caller.
  std::unique_ptr<Registry> Open(RegistryOptions options = {}) {
    std::string error;
    auto registry = OpenSqliteRegistry(path_, options, &error);
    EXPECT_TRUE(registry) << error;
    return registry;
  }
  // Builds the options for one kind of caller; the view tests read (true, true) as a 32-bit
  // program on a 64-bit system. admin defaults to true, so only the test for users without
  // administrator rights passes false.
  static RegistryOptions Options(bool os64, bool wow64View, bool admin = true) {
    RegistryOptions o;
    o.os64 = os64;
    o.wow64View = wow64View;
    o.admin = admin;
    return o;
  }

  // Declared before path_ on purpose: members are built in declaration order, and the initializer
  // of path_ reads dir_.path().
  TempDir dir_;
  std::string path_ = dir_.path() + "/registry.db";
};

// Creates the key, or opens it if it exists, through the registry with full access by default. A
// failure is recorded with the path but does not stop the test, and the returned pointer is then
// null.
KeyPtr Create(Registry& r, Hive hive, const char* path, uint32_t access = KEY_ALL_ACCESS) {
  KeyPtr key;
  EXPECT_EQ(r.CreateKey(hive, W(path), access, &key), ERROR_SUCCESS) << path;
  return key;
}

// Reads a string value through RegReadString. A failure is recorded with the value name, and an
// empty string comes back.
WString ReadString(RegistryKey& key, const char* name) {
  WString value;
  EXPECT_EQ(RegReadString(key, W(name), &value), ERROR_SUCCESS) << name;
  return value;
}

// Asks for index 0, 1, 2 and so on until the answer is not success. The last answer must be
// ERROR_NO_MORE_ITEMS, so an error part-way through fails the test instead of quietly shortening
// the list.
std::vector<WString> EnumKeys(RegistryKey& key) {
  std::vector<WString> names;
  WString name;
  uint32_t i = 0;
  int32_t rc;
  while ((rc = key.EnumKey(i++, &name)) == ERROR_SUCCESS) names.push_back(name);
  EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
  return names;
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  auto r = Open();
  uint32_t disposition = 0;
  KeyPtr made;
  // Every part of the path is new, so the disposition must say created. The Cyrillic last part
  // checks that case folding goes beyond ASCII letters.
  ASSERT_EQ(r->CreateKey(Hive::CurrentUser, u"Software\\Kestrane\\MixedCase\\Ключ", KEY_ALL_ACCESS,
                         &made, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(RegWriteString(*made, u"ValueName", u"first"), ERROR_SUCCESS);
  // Same value under another case: replaced, not added, and the first spelling stays.
  ASSERT_EQ(RegWriteString(*made, u"VALUENAME", u"second"), ERROR_SUCCESS);

  KeyPtr key;
  // The same path in other letter cases, with a trailing backslash, must reach the key written
  // above.
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"SOFTWARE\\kestrane\\MIXEDCASE\\КЛЮЧ\\", KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, "valuename"), u"second");
  // Both counts start at 9, so a QueryInfo that left them unchanged fails the checks for zero
  // subkeys and one value.
  uint32_t subKeys = 9, values = 9;
  ASSERT_EQ(key->QueryInfo(&subKeys, &values), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 1u);
  WString name;
  // Only the name is asked for, so type and data are null. The stored name is the first spelling,
  // so the second write replaced the value's data and kept its name.
  ASSERT_EQ(key->EnumValue(0, &name, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, u"ValueName");

  KeyPtr parent;
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"software\\KESTRANE", KEY_READ, &parent), ERROR_SUCCESS);
  // The parent lists the spelling used when the key was made, not the spellings used to open it
  // later.
  EXPECT_EQ(EnumKeys(*parent), std::vector<WString>{u"MixedCase"});

  // Creating under another spelling opens the existing key.
  ASSERT_EQ(r->CreateKey(Hive::CurrentUser, u"software\\kestrane\\mixedcase", KEY_READ, &key,
                         &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

// One CreateKey call must make Software\A, A\B and B\C together. Opening the empty sub path
// through the leaf handle must give the leaf again, which the DWORD read through the new handle
// shows.
TEST_F(RegistryTest, CreateMakesIntermediateKeysAndOpenOfEmptyPathIsTheKeyItself) {
  auto r = Open();
  KeyPtr leaf = Create(*r, Hive::CurrentUser, "Software\\A\\B\\C");
  ASSERT_EQ(RegWriteDword(*leaf, u"n", 7), ERROR_SUCCESS);
  KeyPtr b;
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\A\\B", KEY_READ, &b), ERROR_SUCCESS);
  EXPECT_EQ(EnumKeys(*b), std::vector<WString>{u"C"});
  KeyPtr same;
  ASSERT_EQ(leaf->OpenSubKey(u"", KEY_READ, &same), ERROR_SUCCESS);
  uint32_t n = 0;
  EXPECT_EQ(RegReadDword(*same, u"n", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 7u);
}

// Each path is created, then opened, then deleted, in that order. For the 255-character case the
// create makes the key, so the open and the delete after it succeed; 256 characters is one more
// than a name may have.
TEST_F(RegistryTest, InvalidNamesAnswerInvalidParameter) {
  auto r = Open();
  KeyPtr root = r->Root(Hive::CurrentUser);
  const std::string longest(255, 'k');
  const std::string tooLong(256, 'k');
  struct Case {
    std::string path;
    int32_t expected;
    int32_t createExpected;
  } cases[] = {
      {"Software\\\\Gap", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      // Creating refuses a leading backslash with its own number.
      {"\\Software", ERROR_INVALID_PARAMETER, ERROR_BAD_PATHNAME},
      {"Software\\" + tooLong, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {"Software\\" + longest, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    KeyPtr key;
    uint32_t disposition = 0;
    // The create runs first in each round, so only the accepted path exists when the open and the
    // delete come after it.
    EXPECT_EQ(root->CreateSubKey(W(c.path), KEY_ALL_ACCESS, &key, &disposition), c.createExpected)
        << c.path;
    EXPECT_EQ(root->OpenSubKey(W(c.path), KEY_READ, &key), c.expected) << c.path;
    EXPECT_EQ(root->DeleteSubKey(W(c.path), 0), c.expected) << c.path;
  }

  KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Values");
  const uint8_t one = 1;
  // Value names may be 16383 characters long; one more is refused.
  EXPECT_EQ(key->SetValue(WString(16383, u'v'), REG_BINARY, &one, 1), ERROR_SUCCESS);
  EXPECT_EQ(key->SetValue(WString(16384, u'v'), REG_BINARY, &one, 1), ERROR_INVALID_PARAMETER);
}

// Values are written through one registry, which is closed at the end of the inner block, and read
// back through a new one, so the check covers what reached the file. The cases include an empty
// REG_NONE value, a type number with no name (0x12345), and the default value, whose name is
// empty.
TEST_F(RegistryTest, TypedValuesRoundTripAsRawBytesAcrossReopen) {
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
  {
    // The registry and its key are destroyed when this block ends, before the file is opened again
    // below.
    auto r = Open();
    KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Types");
    for (const auto& c : cases)
      ASSERT_EQ(key->SetValue(c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
                ERROR_SUCCESS);
  }
  auto r = Open();
  KeyPtr key;
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\Types", KEY_READ, &key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // The type and the buffer start with marker values, and size starts at the buffer's capacity
    // of 64. QueryValue must set size to the stored length; resizing to it drops the untouched
    // 0xCC tail before the bytes are compared.
    uint32_t type = 0xFFFF;
    std::vector<uint8_t> data(64, 0xCC);
    uint32_t size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(key->QueryValue(c.name, &type, data.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    data.resize(size);
    EXPECT_EQ(data, c.data);
  }
  uint32_t dword = 0;
  // The stored bytes 78 56 34 12 read back as 0x12345678, so RegReadDword takes DWORD data as
  // little-endian.
  EXPECT_EQ(RegReadDword(*key, u"dword", &dword), ERROR_SUCCESS);
  EXPECT_EQ(dword, 0x12345678u);
  std::vector<uint8_t> multi(64);
  uint32_t size = static_cast<uint32_t>(multi.size());
  // The type pointer may be null when only the data is wanted.
  ASSERT_EQ(key->QueryValue(u"multi", nullptr, multi.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(RegDataToMultiString(multi.data(), size), (std::vector<WString>{u"one", u"two"}));
}

TEST_F(RegistryTest, QueryValueSizeProtocol) {
  auto r = Open();
  KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Sizes");
  // "twelve chars" has 12 characters plus a terminator: 13 UTF-16 units of 2 bytes each.
  const std::vector<uint8_t> data = RegStringData(u"twelve chars");  // 26 bytes
  ASSERT_EQ(key->SetValue(u"s", REG_SZ, data.data(), static_cast<uint32_t>(data.size())),
            ERROR_SUCCESS);

  uint32_t type = 0, size = 0;
  // Null data with a size pointer asks for the size only: the size is set to 26 and the type is
  // filled in as well.
  EXPECT_EQ(key->QueryValue(u"s", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(type, REG_SZ);

  std::vector<uint8_t> buffer(25, 0xAB);
  size = 25;
  type = 0;
  // A buffer one byte too short gives ERROR_MORE_DATA, with the size set to the needed 26 and the
  // type still filled in.
  EXPECT_EQ(key->QueryValue(u"s", &type, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(type, REG_SZ);

  buffer.assign(26, 0);
  size = 26;
  EXPECT_EQ(key->QueryValue(u"s", nullptr, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(buffer, data);
  // Data without a size pointer is refused. With every pointer null the call only checks that the
  // value exists, and it succeeds.
  EXPECT_EQ(key->QueryValue(u"s", nullptr, buffer.data(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key->QueryValue(u"s", nullptr, nullptr, nullptr), ERROR_SUCCESS);

  // A string longer than the helper's first buffer still reads whole.
  const WString longText(1000, u'x');
  // 1000 characters make 2002 bytes with the terminator. readType shows that RegReadString returns
  // the stored REG_EXPAND_SZ type, not REG_SZ.
  ASSERT_EQ(RegWriteString(*key, u"long", longText, REG_EXPAND_SZ), ERROR_SUCCESS);
  WString read;
  uint32_t readType = 0;
  EXPECT_EQ(RegReadString(*key, u"long", &read, &readType), ERROR_SUCCESS);
  EXPECT_EQ(read, longText);
  EXPECT_EQ(readType, REG_EXPAND_SZ);
}

TEST_F(RegistryTest, TypedHelpersRefuseValuesOfAnotherKind) {
  auto r = Open();
  KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Kinds");
  ASSERT_EQ(RegWriteString(*key, u"text", u"5"), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteDword(*key, u"number", 5), ERROR_SUCCESS);
  const uint8_t six[6] = {};
  // DWORD type with six bytes of data: the right type with the wrong length, as opposed to the
  // wrong type below.
  ASSERT_EQ(key->SetValue(u"wide", REG_DWORD, six, 6), ERROR_SUCCESS);
  uint32_t n = 0;
  // The two failures have different numbers: a string where a DWORD is wanted, and a DWORD-typed
  // value whose size is not 4.
  EXPECT_EQ(RegReadDword(*key, u"text", &n), 1630);  // ERROR_UNSUPPORTED_TYPE
  EXPECT_EQ(RegReadDword(*key, u"wide", &n), 1629);  // ERROR_DATATYPE_MISMATCH
  WString s;
  EXPECT_EQ(RegReadString(*key, u"number", &s), 1630);
  EXPECT_EQ(RegReadString(*key, u"missing", &s), ERROR_FILE_NOT_FOUND);
}

// The readers accept data that is not well formed, and the writers add terminators.
TEST(RegistryData, LenientStringReading) {
  const uint8_t noTerminatorOddByte[] = {'a', 0, 'b', 0, 'c'};
  // Five bytes hold two whole UTF-16 units, 'a' and 'b'; the lone last byte is dropped.
  EXPECT_EQ(RegDataToString(noTerminatorOddByte, 5), u"ab");
  const uint8_t stopsAtZero[] = {'a', 0, 0, 0, 'b', 0};
  // Reading stops at the first zero unit, so 'b' after it is not part of the string.
  EXPECT_EQ(RegDataToString(stopsAtZero, 6), u"a");
  // RegStringData adds one zero unit, two zero bytes, after the text.
  EXPECT_EQ(RegStringData(u"ab"), (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
  // Each string gets its own terminator, and one more empty string ends the list: 4 + 4 + 2 bytes.
  EXPECT_EQ(RegMultiStringData({u"a", u"b"}),
            (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  const uint8_t unterminated[] = {'a', 0, 0, 0, 'b', 0};
  // A list without its final empty string still gives both strings.
  EXPECT_EQ(RegDataToMultiString(unterminated, 6), (std::vector<WString>{u"a", u"b"}));
  const uint8_t endsAtEmpty[] = {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0};
  // An empty string ends the list, so "b" after it is never read.
  EXPECT_EQ(RegDataToMultiString(endsAtEmpty, 10), std::vector<WString>{u"a"});
}

// Each call in the table runs while the array is built, in list order. readOnly is Software\Errors
// with KEY_READ and has one subkey and no values. writeOnly is Software\Errors\Child with
// KEY_SET_VALUE only.
TEST_F(RegistryTest, ErrorNumbers) {
  auto r = Open();
  KeyPtr made = Create(*r, Hive::CurrentUser, "Software\\Errors\\Child");
  ASSERT_EQ(RegWriteDword(*made, u"v", 1), ERROR_SUCCESS);
  KeyPtr readOnly, writeOnly, key;
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\Errors", KEY_READ, &readOnly), ERROR_SUCCESS);
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\Errors\\Child", KEY_SET_VALUE, &writeOnly),
            ERROR_SUCCESS);
  uint32_t n = 0;
  WString name;
  const uint8_t byte = 0;
  uint32_t disposition = 0;
  struct Case {
    const char* what;
    int32_t got;
    int32_t expected;
  } cases[] = {
      {"open missing key", r->OpenKey(Hive::CurrentUser, u"Software\\Nope", KEY_READ, &key),
       ERROR_FILE_NOT_FOUND},
      {"open below missing key",
       r->OpenKey(Hive::CurrentUser, u"Software\\Nope\\Deeper", KEY_READ, &key),
       ERROR_FILE_NOT_FOUND},
      {"missing value", RegReadDword(*made, u"nope", &n), ERROR_FILE_NOT_FOUND},
      {"missing default value", made->QueryValue(u"", nullptr, nullptr, nullptr),
       ERROR_FILE_NOT_FOUND},
      {"delete missing value", made->DeleteValue(u"nope"), ERROR_FILE_NOT_FOUND},
      {"delete missing key", readOnly->DeleteSubKey(u"Nope", 0), ERROR_FILE_NOT_FOUND},
      {"set through read handle", readOnly->SetValue(u"x", REG_BINARY, &byte, 1),
       ERROR_ACCESS_DENIED},
      {"delete value through read handle", readOnly->DeleteValue(u"x"), ERROR_ACCESS_DENIED},
      {"create through read handle", readOnly->CreateSubKey(u"New", KEY_READ, &key, &disposition),
       ERROR_ACCESS_DENIED},
      {"query through write handle", writeOnly->QueryValue(u"v", nullptr, nullptr, nullptr),
       ERROR_ACCESS_DENIED},
      {"enumerate through write handle", writeOnly->EnumKey(0, &name), ERROR_ACCESS_DENIED},
      {"enumerate keys past the end", readOnly->EnumKey(1, &name), ERROR_NO_MORE_ITEMS},
      {"enumerate values past the end", readOnly->EnumValue(0, &name, nullptr, nullptr),
       ERROR_NO_MORE_ITEMS},
      {"null data with a size", made->SetValue(u"x", REG_BINARY, nullptr, 4), 998},
  };
  // The table's calls ran in order while it was built, so the refused create of "New" came before
  // the create of "child" below.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Opening an existing key through a handle without create rights is allowed.
  EXPECT_EQ(readOnly->CreateSubKey(u"child", KEY_READ, &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(readOnly->OpenSubKey(u"Nope", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// Child is created first, so the second Create only opens the existing Parent.
TEST_F(RegistryTest, DeletingAKeyWithSubkeysIsRefusedAndValuesGoWithTheKey) {
  auto r = Open();
  KeyPtr child = Create(*r, Hive::CurrentUser, "Software\\Del\\Parent\\Child");
  KeyPtr parent = Create(*r, Hive::CurrentUser, "Software\\Del\\Parent");
  ASSERT_EQ(RegWriteDword(*parent, u"kept", 1), ERROR_SUCCESS);

  // A key with subkeys is refused, and its value is still readable through the handle opened
  // before.
  EXPECT_EQ(r->DeleteKey(Hive::CurrentUser, u"Software\\Del\\Parent"), ERROR_ACCESS_DENIED);
  uint32_t n = 0;
  EXPECT_EQ(RegReadDword(*parent, u"kept", &n), ERROR_SUCCESS);

  // The delete path is matched without regard to case, like every other path.
  EXPECT_EQ(r->DeleteKey(Hive::CurrentUser, u"software\\del\\parent\\child"), ERROR_SUCCESS);
  EXPECT_EQ(r->DeleteKey(Hive::CurrentUser, u"Software\\Del\\Parent"), ERROR_SUCCESS);
  // Making the key again gives a key without values: the values were removed with the deleted key.
  // values starts at 9 so an unchanged count would show, and the subkey count may be null.
  KeyPtr again = Create(*r, Hive::CurrentUser, "Software\\Del\\Parent");
  uint32_t values = 9;
  ASSERT_EQ(again->QueryInfo(nullptr, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, 0u);

  // The predefined keys stay.
  Create(*r, Hive::LocalMachine, "SOFTWARE\\Classes\\Left");
  ASSERT_EQ(r->DeleteKey(Hive::LocalMachine, u"SOFTWARE\\Classes\\Left"), ERROR_SUCCESS);
  // SOFTWARE\Classes is refused even though it is now empty, and so is the ClassesRoot root, given
  // by an empty path.
  EXPECT_EQ(r->DeleteKey(Hive::LocalMachine, u"SOFTWARE\\Classes"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(r->DeleteKey(Hive::ClassesRoot, u""), ERROR_ACCESS_DENIED);
}

// A handle stays tied to the key it opened, not to its path. Once that key is deleted, every call
// answers ERROR_KEY_DELETED, even while another key of the same name exists.
TEST_F(RegistryTest, EveryCallOnADeletedKeyAnswersKeyDeleted) {
  auto r = Open();
  KeyPtr doomed = Create(*r, Hive::CurrentUser, "Software\\Doomed");
  ASSERT_EQ(RegWriteDword(*doomed, u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(r->DeleteKey(Hive::CurrentUser, u"Software\\Doomed"), ERROR_SUCCESS);
  // A new key of the same name is another key.
  KeyPtr reborn = Create(*r, Hive::CurrentUser, "Software\\Doomed");
  ASSERT_EQ(RegWriteDword(*reborn, u"v", 2), ERROR_SUCCESS);

  KeyPtr key;
  WString name;
  uint32_t n = 0, disposition = 0;
  const uint8_t byte = 0;
  // Evaluated in list order. Had SetValue or CreateSubKey reached the new key, the checks on
  // reborn at the end would fail.
  int32_t answers[] = {
      doomed->QueryValue(u"v", nullptr, nullptr, nullptr),
      doomed->SetValue(u"v", REG_BINARY, &byte, 1),
      doomed->DeleteValue(u"v"),
      doomed->EnumKey(0, &name),
      doomed->EnumValue(0, &name, nullptr, nullptr),
      doomed->QueryInfo(&n, &n),
      doomed->OpenSubKey(u"", KEY_READ, &key),
      doomed->OpenSubKey(u"x", KEY_READ, &key),
      doomed->CreateSubKey(u"x", KEY_ALL_ACCESS, &key, &disposition),
      doomed->DeleteSubKey(u"x", 0),
  };
  for (size_t i = 0; i < std::size(answers); ++i) EXPECT_EQ(answers[i], ERROR_KEY_DELETED) << i;
  EXPECT_EQ(RegReadDword(*reborn, u"v", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(EnumKeys(*reborn).size(), 0u);
}

TEST_F(RegistryTest, UserWithoutAdministratorRightsOnlyReadsTheMachineHive) {
  // The default options have admin set, so the key is made by a registry that is destroyed at the
  // end of the statement, before the one without rights opens.
  Create(*Open(), Hive::LocalMachine, "SOFTWARE\\Vendor\\App");
  auto r = Open(Options(true, false, /*admin=*/false));
  KeyPtr key;
  uint32_t disposition = 0;
  EXPECT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\App", KEY_READ, &key),
            ERROR_SUCCESS);
  // A read handle to the machine hive refuses a write. Asking for write access is already refused
  // when the key is opened.
  EXPECT_EQ(key->SetValue(u"x", REG_NONE, nullptr, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\App", KEY_WRITE, &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\App", KEY_ALL_ACCESS, &key),
            ERROR_ACCESS_DENIED);
  // CreateKey of a key that exists, with read access only, is an open, so it is allowed. A new key
  // is refused, and so is one under ClassesRoot, which reaches the machine hive too.
  EXPECT_EQ(
      r->CreateKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\App", KEY_READ, &key, &disposition),
      ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(r->CreateKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\New", KEY_READ, &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(r->CreateKey(Hive::ClassesRoot, u".tvr", KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(r->DeleteKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\App"), ERROR_ACCESS_DENIED);
  // The key is still there after the refused delete.
  EXPECT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Vendor\\App", KEY_READ, &key),
            ERROR_SUCCESS);
  KeyPtr root = r->Root(Hive::LocalMachine);
  // The root of the machine hive is protected like the keys below it.
  EXPECT_EQ(root->SetValue(u"x", REG_NONE, nullptr, 0), ERROR_ACCESS_DENIED);
  // The user's own hive is writable.
  KeyPtr mine = Create(*r, Hive::CurrentUser, "Software\\Mine");
  EXPECT_EQ(RegWriteDword(*mine, u"x", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ClassesRootIsTheMachineClassesKey) {
  auto r = Open();
  KeyPtr viaRoot = Create(*r, Hive::ClassesRoot, ".tvr\\ShellNew");
  ASSERT_EQ(RegWriteString(*viaRoot, u"", u"from HKCR"), ERROR_SUCCESS);
  KeyPtr viaMachine;
  // The HKCR path and this machine path, spelled in other cases, reach the same key; writes made
  // through either handle are read through the other.
  ASSERT_EQ(r->OpenKey(Hive::LocalMachine, u"Software\\Classes\\.TVR\\shellnew", KEY_ALL_ACCESS,
                       &viaMachine),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*viaMachine, ""), u"from HKCR");
  ASSERT_EQ(RegWriteString(*viaMachine, u"back", u"from HKLM"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*viaRoot, "back"), u"from HKLM");
  KeyPtr classes = r->Root(Hive::ClassesRoot);
  // A fresh file has nothing else under the machine Classes key, so the root lists only the key
  // made above.
  EXPECT_EQ(EnumKeys(*classes), std::vector<WString>{u".tvr"});
}

// Marks each physical place with a value naming it, then opens the logical
// paths from each kind of caller.
class RegistryViewsTest : public RegistryTest {
 protected:
  // Options without a 64-bit system turn redirection off, so each listed path is created where it
  // is written, and its "where" value names that physical place. The views tests then read "where"
  // to learn which physical key a logical path reached.
  void SetUp() override {
    auto r = Open(Options(false, false));  // no redirection: every path is physical
    for (const char* path : {
             "SOFTWARE\\Vendor",
             "SOFTWARE\\Wow6432Node\\Vendor",
             "SOFTWARE\\Classes\\CLSID\\{C}",
             "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{C}",
             "SOFTWARE\\Classes\\Media Type\\M",
             "SOFTWARE\\Classes\\Wow6432Node\\Media Type\\M",
             "SOFTWARE\\Classes\\.txt",
             // Shared keys, each with a stray 32-bit copy that no caller may reach
             // but through its Wow6432Node path.
             "SOFTWARE\\Policies\\Kestrane",
             "SOFTWARE\\Wow6432Node\\Policies\\Kestrane",
             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe",
             "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe",
             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\UTC",
             "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\UTC",
             "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers\\R",
             // Redirected keys next to and above the shared ones.
             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
             "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
             "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion",
             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\PrinterPorts",
             "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\PrinterPorts",
             "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards",
             "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Calais\\SmartCards",
         }) {
      KeyPtr key = Create(*r, Hive::LocalMachine, path);
      ASSERT_EQ(RegWriteString(*key, u"where", W(path)), ERROR_SUCCESS);
    }
    // The user hive gets its own marker, so a case that wrongly reaches the machine hive shows in
    // the result.
    KeyPtr user = Create(*r, Hive::CurrentUser, "Software\\Vendor");
    ASSERT_EQ(RegWriteString(*user, u"where", u"HKCU"), ERROR_SUCCESS);
  }

  // Returns the "where" value, or the error as text, so a wrong place or a failed open is printed
  // in the failed check. flags are added to KEY_READ to pick a view.
  std::string Where(Registry& r, Hive hive, const char* path, uint32_t flags) {
    KeyPtr key;
    int32_t rc = r.OpenKey(hive, W(path), KEY_READ | flags, &key);
    if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
    WString where;
    rc = RegReadString(*key, u"where", &where);
    return rc == ERROR_SUCCESS ? WideToUtf8(where) : "value error " + std::to_string(rc);
  }
};

// Each case opens a fresh registry on the same file with that case's options. The same logical
// path thus gives a different physical key for each kind of caller, and the KEY_WOW64 flags
// override the caller's own view.
TEST_F(RegistryViewsTest, EachCallerSeesItsView) {
  constexpr const char* k64 = "SOFTWARE\\Vendor";
  constexpr const char* k32 = "SOFTWARE\\Wow6432Node\\Vendor";
  constexpr const char* c64 = "SOFTWARE\\Classes\\CLSID\\{C}";
  constexpr const char* c32 = "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{C}";
  constexpr const char* pol = "SOFTWARE\\Policies\\Kestrane";
  constexpr const char* pol32 = "SOFTWARE\\Wow6432Node\\Policies\\Kestrane";
  constexpr const char* app = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe";
  constexpr const char* run64 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  constexpr const char* run32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
  struct Case {
    bool os64, wow64View;
    Hive hive;
    const char* path;
    uint32_t flags;
    std::string expected;
  } cases[] = {
      // A 32-bit program on a 64-bit system.
      {true, true, Hive::LocalMachine, "Software\\Vendor", 0, k32},
      {true, true, Hive::LocalMachine, "Software\\Vendor", KEY_WOW64_64KEY, k64},
      {true, true, Hive::LocalMachine, "Software\\Wow6432Node\\Vendor", 0, k32},
      {true, true, Hive::LocalMachine, "Software\\Classes\\CLSID\\{C}", 0, c32},
      {true, true, Hive::LocalMachine, "Software\\Classes\\media type\\M", 0,
       "SOFTWARE\\Classes\\Wow6432Node\\Media Type\\M"},
      {true, true, Hive::LocalMachine, "Software\\Classes\\.txt", 0, "SOFTWARE\\Classes\\.txt"},
      {true, true, Hive::ClassesRoot, "CLSID\\{C}", 0, c32},
      {true, true, Hive::ClassesRoot, "CLSID\\{C}", KEY_WOW64_64KEY, c64},
      {true, true, Hive::ClassesRoot, ".txt", 0, "SOFTWARE\\Classes\\.txt"},
      {true, true, Hive::CurrentUser, "Software\\Vendor", 0, "HKCU"},
      // Shared keys are the same key in both views, whatever the spelling and depth.
      {true, true, Hive::LocalMachine, "Software\\Policies\\Kestrane", 0, pol},
      {true, true, Hive::LocalMachine, "software\\POLICIES\\kestrane", 0, pol},
      {true, true, Hive::LocalMachine, "Software\\Policies\\Kestrane", KEY_WOW64_32KEY, pol},
      {true, true, Hive::LocalMachine, "Software\\Policies\\Kestrane", KEY_WOW64_64KEY, pol},
      {true, true, Hive::LocalMachine,
       "SOFTWARE\\MICROSOFT\\windows\\CurrentVersion\\app paths\\TAVREL.EXE", 0, app},
      {true, true, Hive::LocalMachine,
       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\UTC", 0,
       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\UTC"},
      {true, true, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers\\R", 0,
       "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers\\R"},
      // Their parents and siblings, and names that only begin like them, stay redirected.
      {true, true, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
       run32},
      {true, true, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
       KEY_WOW64_64KEY, run64},
      {true, true, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion"},
      {true, true, Hive::LocalMachine,
       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\PrinterPorts", 0,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\PrinterPorts"},
      {true, true, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards", 0,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Calais\\SmartCards"},
      // A Wow6432Node path is taken as written.
      {true, true, Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Policies\\Kestrane", 0, pol32},
      {true, true, Hive::LocalMachine,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe", 0,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe"},
      // A native program on a 64-bit system.
      {true, false, Hive::LocalMachine, "Software\\Vendor", 0, k64},
      {true, false, Hive::LocalMachine, "Software\\Vendor", KEY_WOW64_32KEY, k32},
      {true, false, Hive::ClassesRoot, "CLSID\\{C}", 0, c64},
      {true, false, Hive::ClassesRoot, "CLSID\\{C}", KEY_WOW64_32KEY, c32},
      {true, false, Hive::LocalMachine, "Software\\Wow6432Node\\Vendor", KEY_WOW64_32KEY, k32},
      {true, false, Hive::CurrentUser, "Software\\Vendor", KEY_WOW64_32KEY, "HKCU"},
      {true, false, Hive::LocalMachine, "Software\\Policies\\Kestrane", 0, pol},
      {true, false, Hive::LocalMachine, "Software\\Policies\\Kestrane", KEY_WOW64_32KEY, pol},
      {true, false, Hive::LocalMachine,
       "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe", KEY_WOW64_32KEY, app},
      {true, false, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
       run64},
      {true, false, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
       KEY_WOW64_32KEY, run32},
      {true, false, Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Policies\\Kestrane", 0, pol32},
      // A 32-bit system has one view only.
      {false, true, Hive::LocalMachine, "Software\\Vendor", 0, k64},
      {false, false, Hive::LocalMachine, "Software\\Vendor", KEY_WOW64_32KEY, k64},
      {false, true, Hive::ClassesRoot, "CLSID\\{C}", 0, c64},
      {false, true, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
       run64},
      {false, true, Hive::LocalMachine, "SOFTWARE\\Policies\\Kestrane", 0, pol},
  };
  // The failure message names the options, the path and the flags, since many cases share a path.
  for (const auto& c : cases) {
    auto r = Open(Options(c.os64, c.wow64View));
    EXPECT_EQ(Where(*r, c.hive, c.path, c.flags), c.expected)
        << "os64=" << c.os64 << " wow64View=" << c.wow64View << " " << c.path << " flags "
        << c.flags;
  }
}

// A key opened in the 64-bit view passes that view on to what is opened below it, unless the
// sub-open names the other view with a flag.
TEST_F(RegistryViewsTest, TheViewOfAnOpenedKeyCarriesOverToItsSubkeys) {
  auto r = Open(Options(true, true));
  KeyPtr software64, software, key;
  ASSERT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE", KEY_READ | KEY_WOW64_64KEY, &software64),
            ERROR_SUCCESS);
  ASSERT_EQ(software64->OpenSubKey(u"Vendor", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, "where"), u"SOFTWARE\\Vendor");
  ASSERT_EQ(software64->OpenSubKey(u"Vendor", KEY_READ | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, "where"), u"SOFTWARE\\Wow6432Node\\Vendor");

  // The root has no view flag, so the 32-bit caller's view is kept through SOFTWARE, then Classes,
  // then CLSID, which ends in the Wow6432Node copy.
  KeyPtr machine = r->Root(Hive::LocalMachine);
  ASSERT_EQ(machine->OpenSubKey(u"SOFTWARE", KEY_READ, &software), ERROR_SUCCESS);
  ASSERT_EQ(software->OpenSubKey(u"Vendor", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, "where"), u"SOFTWARE\\Wow6432Node\\Vendor");
  KeyPtr classes;
  ASSERT_EQ(software->OpenSubKey(u"Classes", KEY_READ, &classes), ERROR_SUCCESS);
  ASSERT_EQ(classes->OpenSubKey(u"CLSID\\{C}", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, "where"), u"SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{C}");
}

// The 32-bit registry is closed when the block ends, and a native registry then checks where each
// write and delete landed.
TEST_F(RegistryViewsTest, WritesAndDeletesOfA32BitProgramLandInItsView) {
  {
    auto r32 = Open(Options(true, true));
    Create(*r32, Hive::LocalMachine, "SOFTWARE\\Kestrane\\Tavrel");
    // CLSID keys under ClassesRoot are redirected, while TavrelFile is checked below at its plain
    // path.
    Create(*r32, Hive::ClassesRoot, "CLSID\\{NEW}");
    Create(*r32, Hive::ClassesRoot, "TavrelFile");
    // From the 32-bit view this deletes the Wow6432Node copy of Vendor; the 64-bit copy stays, as
    // the checks at the end show.
    ASSERT_EQ(r32->DeleteKey(Hive::LocalMachine, u"SOFTWARE\\Vendor"), ERROR_SUCCESS);
    // Deleting with the 64-bit flag reaches the other copy.
    ASSERT_EQ(r32->DeleteKey(Hive::ClassesRoot, u"CLSID\\{C}", KEY_WOW64_64KEY), ERROR_SUCCESS);
  }
  auto r = Open(Options(true, false));
  KeyPtr key;
  EXPECT_EQ(
      r->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Wow6432Node\\Kestrane\\Tavrel", KEY_READ, &key),
      ERROR_SUCCESS);
  EXPECT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Kestrane", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r->OpenKey(Hive::ClassesRoot, u"Wow6432Node\\CLSID\\{NEW}", KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(r->OpenKey(Hive::ClassesRoot, u"CLSID\\{NEW}", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r->OpenKey(Hive::ClassesRoot, u"TavrelFile", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Where(*r, Hive::LocalMachine, "SOFTWARE\\Vendor", 0), "SOFTWARE\\Vendor");
  // The 32-bit copies are gone: the Vendor deleted in the 32-bit view, and the 64-bit CLSID key
  // deleted through KEY_WOW64_64KEY.
  EXPECT_EQ(Where(*r, Hive::LocalMachine, "SOFTWARE\\Vendor", KEY_WOW64_32KEY), "error 2");
  EXPECT_EQ(Where(*r, Hive::ClassesRoot, "CLSID\\{C}", 0), "error 2");
  EXPECT_EQ(Where(*r, Hive::ClassesRoot, "CLSID\\{C}", KEY_WOW64_32KEY),
            "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{C}");
}

// A 32-bit caller reaches shared keys through the 32-bit copies of their parents, and keys under
// the shared ones land in the 64-bit place.
TEST_F(RegistryViewsTest, KeysOnTheWayToASharedKeyLeadIntoIt) {
  auto r32 = Open(Options(true, true));
  // Same as Where, but opens relative to a key handle, so the view that handle carries applies.
  auto where = [](RegistryKey& from, const char* path, uint32_t access = KEY_READ) {
    KeyPtr key;
    int32_t rc = from.OpenSubKey(W(path), access, &key);
    if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
    WString value;
    rc = RegReadString(*key, u"where", &value);
    return rc == ERROR_SUCCESS ? WideToUtf8(value) : "value error " + std::to_string(rc);
  };
  const std::string app = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe";
  const std::string app32 =
      "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe";
  const std::string run32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";

  KeyPtr software, windows, windows64, windowsAsWritten, appPaths;
  ASSERT_EQ(r32->OpenKey(Hive::LocalMachine, u"SOFTWARE", KEY_READ, &software), ERROR_SUCCESS);
  // From the 32-bit SOFTWARE, Policies is shared and reaches the physical key, while Run is
  // redirected.
  EXPECT_EQ(where(*software, "Policies\\Kestrane"), "SOFTWARE\\Policies\\Kestrane");
  EXPECT_EQ(where(*software, "Microsoft\\Windows\\CurrentVersion\\Run"), run32);

  // The 32-bit copy of SOFTWARE\Microsoft\Windows: its shared descendants are the 64-bit ones.
  ASSERT_EQ(
      r32->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows", KEY_ALL_ACCESS, &windows),
      ERROR_SUCCESS);
  // windows is the Wow6432Node copy made by SetUp as an ancestor of Run and App Paths. Under it,
  // App Paths leads to the 64-bit key, while Run stays in the 32-bit copy.
  EXPECT_EQ(where(*windows, "CurrentVersion\\App Paths\\tavrel.exe"), app);
  EXPECT_EQ(where(*windows, "CurrentVersion\\Run"), run32);
  ASSERT_EQ(
      r32->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths",
                   KEY_READ, &appPaths),
      ERROR_SUCCESS);
  // A name in other letter cases reached through the App Paths parent also lands on the shared
  // key.
  EXPECT_EQ(where(*appPaths, "TAVREL.EXE"), app);

  ASSERT_EQ(r32->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows",
                         KEY_READ | KEY_WOW64_64KEY, &windows64),
            ERROR_SUCCESS);
  // Through the 64-bit copy, App Paths is the same key and Run is the 64-bit one.
  EXPECT_EQ(where(*windows64, "CurrentVersion\\App Paths\\tavrel.exe"), app);
  EXPECT_EQ(where(*windows64, "CurrentVersion\\Run"),
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");

  ASSERT_EQ(r32->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows", KEY_READ,
                         &windowsAsWritten),
            ERROR_SUCCESS);
  // A parent opened by its Wow6432Node path is taken as written, and so are the keys below it.
  EXPECT_EQ(where(*windowsAsWritten, "CurrentVersion\\App Paths\\tavrel.exe"), app32);

  // A key made below the 32-bit copy lands in the shared key too.
  KeyPtr made;
  uint32_t disposition = 0;
  // windows was opened with KEY_ALL_ACCESS so that it may create. The new key appears only at the
  // 64-bit path, as the native registry shows.
  ASSERT_EQ(windows->CreateSubKey(u"CurrentVersion\\App Paths\\made.exe", KEY_ALL_ACCESS, &made,
                                  &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  auto r64 = Open(Options(true, false));
  KeyPtr key;
  EXPECT_EQ(r64->OpenKey(Hive::LocalMachine,
                         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\made.exe",
                         KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(r64->OpenKey(
                Hive::LocalMachine,
                u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\made.exe",
                KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// Uses a fresh file without the views fixture, so the only keys are those this test writes.
TEST_F(RegistryTest, A32BitProgramWritesSharedKeysInPlaceOfThe64BitOnes) {
  auto r32 = Open(Options(true, true));
  auto r64 = Open(Options(true, false));
  // A fresh file has no Wow6432Node yet: the 32-bit SOFTWARE still lists its shared children.
  KeyPtr software32;
  ASSERT_EQ(r32->OpenKey(Hive::LocalMachine, u"SOFTWARE", KEY_READ, &software32), ERROR_SUCCESS);
  // Classes already exists in a fresh file. The 32-bit SOFTWARE lists it though Wow6432Node does
  // not exist yet.
  EXPECT_EQ(EnumKeys(*software32), std::vector<WString>{u"Classes"});

  // Policies and App Paths are shared and land in the 64-bit place. Run is redirected and lands
  // under Wow6432Node.
  KeyPtr policy = Create(*r32, Hive::LocalMachine, "SOFTWARE\\Policies\\Kestrane\\Tavrel");
  ASSERT_EQ(RegWriteDword(*policy, u"Mode", 2), ERROR_SUCCESS);
  KeyPtr app = Create(*r32, Hive::LocalMachine,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe");
  ASSERT_EQ(RegWriteString(*app, u"", u"C:\\Program Files (x86)\\Tavrel\\tavrel.exe"),
            ERROR_SUCCESS);
  KeyPtr run =
      Create(*r32, Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_EQ(RegWriteString(*run, u"Tavrel", u"tavrel.exe"), ERROR_SUCCESS);

  KeyPtr key;
  uint32_t mode = 0;
  // The 64-bit registry reads what the 32-bit one wrote, and the write back through this handle is
  // read through the 32-bit one's older handle.
  ASSERT_EQ(r64->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Policies\\Kestrane\\Tavrel",
                         KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegReadDword(*key, u"Mode", &mode), ERROR_SUCCESS);
  EXPECT_EQ(mode, 2u);
  // And back: the 64-bit program's write is read by the 32-bit one.
  ASSERT_EQ(RegWriteDword(*key, u"Mode", 3), ERROR_SUCCESS);
  EXPECT_EQ(RegReadDword(*policy, u"Mode", &mode), ERROR_SUCCESS);
  EXPECT_EQ(mode, 3u);
  ASSERT_EQ(r64->OpenKey(Hive::LocalMachine,
                         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavrel.exe",
                         KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, ""), u"C:\\Program Files (x86)\\Tavrel\\tavrel.exe");
  // Run is not shared: the 64-bit program sees its own, empty one.
  EXPECT_EQ(r64->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                         KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(r64->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                         KEY_READ | KEY_WOW64_32KEY, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadString(*key, "Tavrel"), u"tavrel.exe");

  // Lists are sorted and hold each shared key once. Only the 64-bit SOFTWARE shows Wow6432Node,
  // which the Run write created.
  EXPECT_EQ(EnumKeys(*software32), (std::vector<WString>{u"Classes", u"Microsoft", u"Policies"}));
  KeyPtr software64;
  ASSERT_EQ(r64->OpenKey(Hive::LocalMachine, u"SOFTWARE", KEY_READ, &software64), ERROR_SUCCESS);
  EXPECT_EQ(EnumKeys(*software64),
            (std::vector<WString>{u"Classes", u"Microsoft", u"Policies", u"Wow6432Node"}));

  // Deleting through the 32-bit view removes the one key.
  ASSERT_EQ(r32->DeleteKey(Hive::LocalMachine, u"SOFTWARE\\Policies\\Kestrane\\Tavrel"),
            ERROR_SUCCESS);
  EXPECT_EQ(
      r64->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Policies\\Kestrane\\Tavrel", KEY_READ, &key),
      ERROR_FILE_NOT_FOUND);
}

// A physical registry makes keys that exist on one side only: Clients only in the 64-bit place,
// Only64 there, Only32 under Wow6432Node. It is closed before the cases open.
TEST_F(RegistryViewsTest, A32BitProgramListsTheSoftwareKeyOfItsView) {
  {
    auto physical = Open(Options(false, false));
    for (const char* path :
         {"SOFTWARE\\Clients\\Mail", "SOFTWARE\\Only64", "SOFTWARE\\Wow6432Node\\Only32"})
      Create(*physical, Hive::LocalMachine, path);
  }
  // Clients appears in the 32-bit list too, though it has no Wow6432Node copy. Vendor is in both
  // lists because SetUp made both copies; Wow6432Node is listed only in the 64-bit view.
  const std::vector<WString> view32 = {u"Classes", u"Clients",  u"Microsoft",
                                       u"Only32",  u"Policies", u"Vendor"};
  const std::vector<WString> view64 = {u"Classes",  u"Clients", u"Microsoft",  u"Only64",
                                       u"Policies", u"Vendor",  u"Wow6432Node"};
  struct Case {
    bool wow64View;
    uint32_t flags;
    // A reference member: it binds to view32 or view64, which outlive the case array.
    const std::vector<WString>& expected;
  } cases[] = {
      {true, 0, view32},
      {true, KEY_WOW64_64KEY, view64},
      {false, 0, view64},
      {false, KEY_WOW64_32KEY, view32},
  };
  // For each case the subkey count from QueryInfo must equal the length of the listing, so
  // counting and enumerating agree in both views.
  for (const auto& c : cases) {
    auto r = Open(Options(true, c.wow64View));
    KeyPtr software;
    ASSERT_EQ(r->OpenKey(Hive::LocalMachine, u"SOFTWARE", KEY_READ | c.flags, &software),
              ERROR_SUCCESS);
    EXPECT_EQ(EnumKeys(*software), c.expected) << c.wow64View << " " << c.flags;
    uint32_t subKeys = 0;
    ASSERT_EQ(software->QueryInfo(&subKeys, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(subKeys, c.expected.size()) << c.wow64View << " " << c.flags;
  }
}

TEST_F(RegistryTest, EnumerationIsInCaseInsensitiveNameOrder) {
  auto r = Open();
  KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Order");
  // Mixed case, an underscore, a digit and Cyrillic letters with and without case pairs. Each name
  // is a subkey and also a value whose data is the name.
  const std::vector<std::string> names = {"delta",  "Alpha", "charlie", "BRAVO", "echo",
                                          "_under", "Zulu",  "a1",      "Эхо",   "ёж"};
  for (const auto& n : names) {
    Create(*r, Hive::CurrentUser, ("Software\\Order\\" + n).c_str());
    ASSERT_EQ(RegWriteString(*key, W(n), W(n)), ERROR_SUCCESS);
  }
  std::vector<WString> expected;
  expected.reserve(names.size());
  for (const auto& n : names) expected.push_back(W(n));
  // The expected order is the names sorted by FoldCase of each. The listing of keys and of values
  // must equal it, so the registry is held to that folded order.
  std::sort(expected.begin(), expected.end(),
            [](const WString& a, const WString& b) { return FoldCase(a) < FoldCase(b); });

  EXPECT_EQ(EnumKeys(*key), expected);
  // A second listing must give the same order.
  EXPECT_EQ(EnumKeys(*key), expected);  // stable
  std::vector<WString> values;
  WString name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // The vector overload of EnumValue returns the data too; each value's data must read back as its
  // own name.
  for (uint32_t i = 0; key->EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
    values.push_back(name);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(RegDataToString(data.data(), static_cast<uint32_t>(data.size())), name);
  }
  EXPECT_EQ(values, expected);
  uint32_t subKeys = 0, valueCount = 0;
  ASSERT_EQ(key->QueryInfo(&subKeys, &valueCount), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, names.size());
  EXPECT_EQ(valueCount, names.size());
}

// A transaction whose function returns a failure number undoes everything done inside it, and
// Transact returns that number.
TEST_F(RegistryTest, TransactWritesAllOrNothing) {
  auto r = Open();
  KeyPtr base = Create(*r, Hive::CurrentUser, "Software\\Import");
  ASSERT_EQ(RegWriteDword(*base, u"before", 1), ERROR_SUCCESS);

  int32_t rc = r->Transact([&]() -> int32_t {
    KeyPtr k = Create(*r, Hive::CurrentUser, "Software\\Import\\Made\\Deep");
    EXPECT_EQ(RegWriteDword(*k, u"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegWriteDword(*base, u"before", 2), ERROR_SUCCESS);
    EXPECT_EQ(base->DeleteValue(u"before"), ERROR_SUCCESS);
    // Reads inside see the transaction's own writes.
    uint32_t n = 0;
    EXPECT_EQ(RegReadDword(*k, u"v", &n), ERROR_SUCCESS);
    // Non-success, so the new keys, including the intermediate Made, and both the overwrite and
    // the delete of "before" are rolled back.
    return ERROR_INVALID_DATA;
  });
  EXPECT_EQ(rc, ERROR_INVALID_DATA);
  KeyPtr key;
  EXPECT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\Import\\Made", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  uint32_t n = 0;
  EXPECT_EQ(RegReadDword(*base, u"before", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 1u);

  // Nested: the inner part fails and is undone, the outer part lands.
  rc = r->Transact([&]() -> int32_t {
    EXPECT_EQ(RegWriteDword(*base, u"outer", 1), ERROR_SUCCESS);
    EXPECT_EQ(r->Transact([&]() -> int32_t {
      EXPECT_EQ(RegWriteDword(*base, u"inner", 1), ERROR_SUCCESS);
      return ERROR_ACCESS_DENIED;
    }),
              ERROR_ACCESS_DENIED);
    return r->Transact([&] { return RegWriteDword(*base, u"inner2", 1); });
  });
  EXPECT_EQ(rc, ERROR_SUCCESS);
  // Read through a new registry, so the committed writes reached the file.
  auto reopened = Open();
  ASSERT_EQ(reopened->OpenKey(Hive::CurrentUser, u"Software\\Import", KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegReadDword(*key, u"outer", &n), ERROR_SUCCESS);
  EXPECT_EQ(RegReadDword(*key, u"inner2", &n), ERROR_SUCCESS);
  EXPECT_EQ(RegReadDword(*key, u"inner", &n), ERROR_FILE_NOT_FOUND);
}

// While one thread has a transaction open, a write from another thread waits until it ends, and so
// is not part of the rollback.
TEST_F(RegistryTest, OtherThreadsWaitForAnOpenTransaction) {
  auto r = Open();
  KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Threads");
  std::atomic<bool> inside{false};
  std::atomic<bool> otherDone{false};
  std::thread other;
  int32_t rc = r->Transact([&]() -> int32_t {
    EXPECT_EQ(RegWriteDword(*key, u"undone", 1), ERROR_SUCCESS);
    // The thread is started inside the transaction and joined only after Transact returns, since
    // its write cannot finish earlier.
    other = std::thread([&] {
      inside = true;
      EXPECT_EQ(RegWriteDword(*key, u"other", 1), ERROR_SUCCESS);
      otherDone = true;
    });
    // inside is set just before the write starts, so the short wait that follows covers a write
    // that has begun.
    EXPECT_TRUE(Testing::WaitFor([&] { return inside.load(); }));
    // The other thread's write must not finish, and so not join, while this one is open.
    EXPECT_FALSE(Testing::WaitFor([&] { return otherDone.load(); }, 0.3));
    return ERROR_INVALID_DATA;
  });
  other.join();
  EXPECT_EQ(rc, ERROR_INVALID_DATA);
  EXPECT_TRUE(otherDone);
  uint32_t n = 0;
  // The other write went through after the rollback, so it is kept while "undone" is gone.
  EXPECT_EQ(RegReadDword(*key, u"other", &n), ERROR_SUCCESS);  // not part of the rollback
  EXPECT_EQ(RegReadDword(*key, u"undone", &n), ERROR_FILE_NOT_FOUND);
}

// One handle is used by four threads at once, each with its own 100 value names, so 400 values
// must exist at the end.
TEST_F(RegistryTest, HandlesAreSharedBetweenThreads) {
  auto r = Open();
  KeyPtr key = Create(*r, Hive::CurrentUser, "Software\\Shared");
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        WString name = W("t" + std::to_string(t) + "_" + std::to_string(i));
        uint32_t n = 0;
        // Threads count failures in an atomic counter, checked after all threads are joined.
        if (RegWriteDword(*key, name, i) != ERROR_SUCCESS ||
            RegReadDword(*key, name, &n) != ERROR_SUCCESS || n != static_cast<uint32_t>(i))
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  uint32_t values = 0;
  ASSERT_EQ(key->QueryInfo(nullptr, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<uint32_t>(kThreads * kEach));
}

TEST_F(RegistryTest, TwoProcessesWriteTheSameFileAtOnce) {
  // The children make no registry before fork, so each opens its own connection to a file that
  // already exists.
  Open().reset();  // made before the children start, and closed: no connection crosses fork
  constexpr int kEach = 300;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      auto r = OpenSqliteRegistry(path_, {}, &error);
      // A child that cannot open counts 100 failures and skips the loop. The exit status carries
      // the count, capped at 100 to fit an exit code.
      int failures = r ? 0 : 100;
      for (int i = 0; r && i < kEach; ++i) {
        // Both make the same key; each writes its own values.
        KeyPtr key;
        uint32_t disposition = 0;
        // Both children create the same key in each round, so creating an existing key must not
        // fail while the other process writes.
        if (r->CreateKey(Hive::CurrentUser, u"Software\\Race", KEY_ALL_ACCESS, &key,
                         &disposition) != ERROR_SUCCESS ||
            RegWriteDword(*key, W("c" + std::to_string(c) + "_" + std::to_string(i)),
                          static_cast<uint32_t>(c * 1000 + i)) != ERROR_SUCCESS)
          ++failures;
      }
      // _exit ends the child without running exit handlers, which would belong to the parent's
      // test run.
      _exit(std::min(failures, 100));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed writes in child " << pid;
  }
  // Each child's values must all be present: c*1000+i gives each write its own number, up to 1299
  // for child 1, round 299.
  auto r = Open();
  KeyPtr key;
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\Race", KEY_READ, &key), ERROR_SUCCESS);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kEach; ++i) {
      uint32_t n = 0;
      ASSERT_EQ(RegReadDword(*key, W("c" + std::to_string(c) + "_" + std::to_string(i)), &n),
                ERROR_SUCCESS);
      EXPECT_EQ(n, static_cast<uint32_t>(c * 1000 + i));
    }
  }
}

// A write that has returned success must be in the file even when the process dies without closing
// the registry.
TEST_F(RegistryTest, WritesSurviveAKilledProcess) {
  Open().reset();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = OpenSqliteRegistry(path_, {}, nullptr);
    KeyPtr key;
    if (!r || r->CreateKey(Hive::CurrentUser, u"Software\\Killed", KEY_ALL_ACCESS, &key) != 0 ||
        RegWriteDword(*key, u"reported", 42) != 0)
      _exit(1);
    kill(getpid(), SIGKILL);  // no destructor, no close, no checkpoint
    // Reached only if the kill did not end the process.
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto r = Open();
  KeyPtr key;
  ASSERT_EQ(r->OpenKey(Hive::CurrentUser, u"Software\\Killed", KEY_READ, &key), ERROR_SUCCESS);
  uint32_t n = 0;
  EXPECT_EQ(RegReadDword(*key, u"reported", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 42u);
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// when this returns.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(RegistryTest, FilesThatAreNotOurRegistryAreRefusedAndLeftAlone) {
  // Random bytes.
  std::string noise(8192, '\0');
  // A fixed seed gives the same bytes in every run.
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string noisePath = dir_.path() + "/noise.db";
  WriteFile(noisePath, noise);

  // An SQLite database of some other program.
  const std::string foreignPath = dir_.path() + "/foreign.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreignPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(x); INSERT INTO notes VALUES(1);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // A registry from a later version of the program.
  const std::string futurePath = dir_.path() + "/future.db";
  {
    std::string error;
    // The registry from this open is a temporary destroyed at the end of the statement, so the
    // file is closed before it is opened directly to change its format number.
    ASSERT_TRUE(OpenSqliteRegistry(futurePath, {}, &error)) << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(futurePath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "UPDATE meta SET value=99 WHERE name='format'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  // A directory with a database-like name must be refused like a missing file.
  mkdir((dir_.path() + "/folder.db").c_str(), 0755);

  struct Case {
    std::string path;
    std::string mentions;
  } cases[] = {
      {noisePath, "not an SQLite database"},
      {foreignPath, "not a registry"},
      {futurePath, "format 99"},
      {dir_.path() + "/missing/registry.db", "cannot be opened"},
      {dir_.path() + "/folder.db", "cannot be opened"},
  };
  // Each refusal must name the path and the reason, and must leave the file's bytes as they were.
  for (const auto& c : cases) {
    const std::string before = ReadHostFile(c.path);
    std::string error;
    EXPECT_FALSE(OpenSqliteRegistry(c.path, {}, &error)) << c.path;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(ReadHostFile(c.path), before) << c.path << " was changed";
  }
  struct stat st {};
  // No "-wal" file may appear beside the foreign database: opening it must not switch its SQLite
  // journal mode to write-ahead logging.
  EXPECT_NE(stat((foreignPath + "-wal").c_str(), &st), 0)
      << "journal mode of a foreign file changed";
}

TEST_F(RegistryTest, ReadOnlyFileIsRefusedWithAClearError) {
  Open().reset();
  // The file becomes read-only for everyone, and the directory stays readable and searchable, so
  // the open can reach the file but cannot write it.
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Root writes through file permissions, so the opening side runs as nobody then.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only a root process switches. Group goes before user because once the user is changed the
    // process may no longer change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string error;
    auto r = OpenSqliteRegistry(path_, {}, &error);
    // The error is clear only if it names the file and says it cannot be opened for writing.
    bool clear =
        error.find(path_) != std::string::npos && error.find("for writing") != std::string::npos;
    _exit(r ? 1 : clear ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened anyway, 2: unclear error, 3: no user nobody";
}

}  // namespace
}  // namespace Kestrane::Platform
