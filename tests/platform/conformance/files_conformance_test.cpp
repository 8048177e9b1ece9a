// What the program relies on of the platform's files and environment, held
// by every back end: error numbers, names, attributes, moves (also those
// left for the next start) and %VAR% expansion.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform_under_test.h"

namespace Kestrane::Platform {
namespace {

class FilesConformance : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = platform_->ScratchFolder(); }
  void TearDown() override {
    // Read-only files stay deletable for the fixture's own cleaning.
    for (const char16_t* name : {u"ro.txt", u"Tree"})
      files().SetAttributes(In(name), FILE_ATTRIBUTE_NORMAL);
  }
  Files& files() { return platform_->files(); }
  WString In(const WString& name) { return folder_ + u"\\" + name; }
  std::string Read(const WString& path) {
    std::string bytes;
    EXPECT_EQ(files().ReadFile(path, &bytes), ERROR_SUCCESS) << WideToUtf8(path);
    return bytes;
  }

  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
  WString folder_;
};

TEST_F(FilesConformance, WriteReplacesWholeAndNamesMatchInAnyCase) {
  ASSERT_EQ(files().WriteFile(In(u"Мой Файл.TXT"), std::string("first, longer\0x", 15)),
            ERROR_SUCCESS);
  EXPECT_EQ(Read(In(u"мой файл.txt")), std::string("first, longer\0x", 15));
  ASSERT_EQ(files().WriteFile(In(u"МОЙ ФАЙЛ.txt"), "2nd"), ERROR_SUCCESS);
  EXPECT_EQ(Read(In(u"Мой Файл.TXT")), "2nd");
  ASSERT_EQ(files().WriteFile(In(u"empty"), ""), ERROR_SUCCESS);
  EXPECT_EQ(Read(In(u"empty")), "");
  EXPECT_EQ(files().GetAttributes(In(u"EMPTY")) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FilesConformance, ErrorNumbers) {
  ASSERT_EQ(files().CreateDirectory(In(u"Folder")), ERROR_SUCCESS);
  ASSERT_EQ(files().WriteFile(In(u"file"), "x"), ERROR_SUCCESS);
  ASSERT_EQ(files().WriteFile(In(u"occupied"), "x"), ERROR_SUCCESS);
  std::string bytes;
  struct Case {
    const char* what;
    int32_t got;
    int32_t expected;
  } cases[] = {
      {"read missing file", files().ReadFile(In(u"missing"), &bytes), ERROR_FILE_NOT_FOUND},
      {"read in missing folder", files().ReadFile(In(u"nofolder\\x"), &bytes),
       ERROR_PATH_NOT_FOUND},
      {"write in missing folder", files().WriteFile(In(u"nofolder\\x"), "x"), ERROR_PATH_NOT_FOUND},
      {"delete missing file", files().DeleteFile(In(u"missing")), ERROR_FILE_NOT_FOUND},
      {"delete in missing folder", files().DeleteFile(In(u"nofolder\\x")), ERROR_PATH_NOT_FOUND},
      {"delete a folder as a file", files().DeleteFile(In(u"Folder")), ERROR_ACCESS_DENIED},
      {"make a folder that is there", files().CreateDirectory(In(u"folder")), ERROR_ALREADY_EXISTS},
      {"make a folder where a file is", files().CreateDirectory(In(u"file")), ERROR_FILE_EXISTS},
      {"write access to missing file", files().CheckWriteAccess(In(u"missing")),
       ERROR_FILE_NOT_FOUND},
      {"write access to a folder", files().CheckWriteAccess(In(u"Folder")), ERROR_ACCESS_DENIED},
      {"write access to a file", files().CheckWriteAccess(In(u"file")), ERROR_SUCCESS},
      {"move missing file", files().MoveFile(In(u"missing"), In(u"other"), 0),
       ERROR_FILE_NOT_FOUND},
      {"move to a new name", files().MoveFile(In(u"file"), In(u"Folder\\..\\file2"), 0),
       ERROR_SUCCESS},
      {"move onto a file without replacing", files().MoveFile(In(u"file2"), In(u"OCCUPIED"), 0),
       ERROR_ALREADY_EXISTS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(files().GetAttributes(In(u"missing")), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesConformance, AttributesAreKeptAndReadOnlyRefusesWrites) {
  ASSERT_EQ(files().WriteFile(In(u"ro.txt"), "x"), ERROR_SUCCESS);
  ASSERT_EQ(files().SetAttributes(In(u"ro.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            ERROR_SUCCESS);
  // Wine answers the archive bit for every file, whatever was set.
  const uint32_t kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DIRECTORY |
                        (platform_->IsWine() ? 0u : uint32_t{FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(files().GetAttributes(In(u"ro.txt")) & kept,
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // Wine keeps read-only as the host file's mode, which does not stop root.
  if (!platform_->IsWineAsHostRoot()) {
    EXPECT_EQ(files().CheckWriteAccess(In(u"ro.txt")), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(files().DeleteFile(In(u"ro.txt")), ERROR_ACCESS_DENIED);
  ASSERT_EQ(files().SetAttributes(In(u"ro.txt"), FILE_ATTRIBUTE_NORMAL), ERROR_SUCCESS);
  EXPECT_EQ(files().GetAttributes(In(u"ro.txt")) & kept, 0u);
  EXPECT_EQ(files().CheckWriteAccess(In(u"ro.txt")), ERROR_SUCCESS);
  EXPECT_EQ(files().SetAttributes(In(u"missing"), FILE_ATTRIBUTE_NORMAL), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(files().CreateDirectory(In(u"Tree\\a\\b")), ERROR_SUCCESS);
  EXPECT_NE(files().GetAttributes(In(u"tree\\A\\b")) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FilesConformance, MovesReplaceOnlyWhenAskedAndDeleteTreeTakesEverything) {
  ASSERT_EQ(files().WriteFile(In(u"from"), "new"), ERROR_SUCCESS);
  ASSERT_EQ(files().WriteFile(In(u"to"), "old"), ERROR_SUCCESS);
  EXPECT_EQ(files().MoveFile(In(u"from"), In(u"to"), 0), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Read(In(u"to")), "old");
  ASSERT_EQ(files().MoveFile(In(u"from"), In(u"to"), MOVEFILE_REPLACE_EXISTING), ERROR_SUCCESS);
  EXPECT_EQ(Read(In(u"to")), "new");
  EXPECT_EQ(files().GetAttributes(In(u"from")), INVALID_FILE_ATTRIBUTES);

  ASSERT_EQ(files().CreateDirectory(In(u"Tree\\a\\b\\c")), ERROR_SUCCESS);
  ASSERT_EQ(files().WriteFile(In(u"Tree\\a\\b\\c\\deep"), "x"), ERROR_SUCCESS);
  ASSERT_EQ(files().WriteFile(In(u"Tree\\top"), "x"), ERROR_SUCCESS);
  ASSERT_EQ(files().SetAttributes(In(u"Tree\\top"), FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  ASSERT_EQ(files().DeleteTree(In(u"Tree")), ERROR_SUCCESS);
  EXPECT_EQ(files().GetAttributes(In(u"Tree")), INVALID_FILE_ATTRIBUTES);
}

// A move left for the next start is kept where the platform's boot-time
// mover reads it: pairs of NT paths, "!" before a target that may be
// replaced, an empty target for a deletion.
TEST_F(FilesConformance, DelayedMovesAreRecordedForTheBootTimeMover) {
  ASSERT_EQ(files().WriteFile(In(u"pending"), "x"), ERROR_SUCCESS);
  ASSERT_EQ(files().WriteFile(In(u"doomed"), "x"), ERROR_SUCCESS);
  Registry& r = platform_->registry();
  const WString manager = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  auto entries = [&] {
    std::unique_ptr<RegistryKey> key;
    std::vector<WString> out;
    if (r.OpenKey(Hive::LocalMachine, manager, KEY_READ | KEY_WOW64_64KEY, &key)) return out;
    uint32_t type = 0, size = 0;
    if (key->QueryValue(u"PendingFileRenameOperations", &type, nullptr, &size)) return out;
    std::vector<uint8_t> data(size);
    if (key->QueryValue(u"PendingFileRenameOperations", &type, data.data(), &size)) return out;
    EXPECT_EQ(type, REG_MULTI_SZ);
    // Read by the data's length: a deletion's target is an empty string.
    WString cur;
    for (size_t i = 0; i + 1 < size; i += 2) {
      char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c) {
        cur.push_back(c);
      } else {
        out.push_back(cur);
        cur.clear();
      }
    }
    return out;
  };
  const auto before = entries();
  ASSERT_EQ(files().MoveFile(In(u"pending"), In(u"moved"),
                             MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING),
            ERROR_SUCCESS);
  ASSERT_EQ(files().MoveFile(In(u"doomed"), u"", MOVEFILE_DELAY_UNTIL_REBOOT), ERROR_SUCCESS);
  EXPECT_EQ(Read(In(u"pending")), "x") << "moved at once";

  auto after = entries();
  ASSERT_GE(after.size(), before.size() + 4);
  std::vector<WString> added(after.begin() + static_cast<long>(before.size()),
                             after.begin() + static_cast<long>(before.size()) + 4);
  const std::vector<WString> expected = {u"\\??\\" + In(u"pending"), u"!\\??\\" + In(u"moved"),
                                         u"\\??\\" + In(u"doomed"), u""};
  ASSERT_EQ(added.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(EqualsNoCase(added[i], expected[i]))
        << i << ": " << WideToUtf8(added[i]) << " != " << WideToUtf8(expected[i]);

  // Leave the list as it was, for what runs after.
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(r.OpenKey(Hive::LocalMachine, manager, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  if (before.empty()) {
    EXPECT_EQ(key->DeleteValue(u"PendingFileRenameOperations"), ERROR_SUCCESS);
  } else {
    auto data = RegMultiStringData(before);
    EXPECT_EQ(key->SetValue(u"PendingFileRenameOperations", REG_MULTI_SZ, data.data(),
                            static_cast<uint32_t>(data.size())),
              ERROR_SUCCESS);
  }
}

TEST_F(FilesConformance, EnvironmentNamesIgnoreCaseAndUnknownNamesStay) {
  Environment& env = platform_->environment();
  env.Set(u"Tavrel_Conformance", u"C:\\Кестрейн");
  WString value;
  ASSERT_TRUE(env.Get(u"TAVREL_CONFORMANCE", &value));
  EXPECT_EQ(value, u"C:\\Кестрейн");
  struct Case {
    const char16_t* text;
    const char16_t* expanded;
  } cases[] = {
      {u"%tavrel_conformance%\\x", u"C:\\Кестрейн\\x"},
      {u"%TAVREL_NO_SUCH_NAME%\\x", u"%TAVREL_NO_SUCH_NAME%\\x"},
      {u"100% sure", u"100% sure"},
      {u"%%", u"%%"},
      {u"a%tavrel_conformance%%tavrel_conformance%", u"aC:\\КестрейнC:\\Кестрейн"},
  };
  for (const auto& c : cases) EXPECT_EQ(env.Expand(c.text), c.expanded) << WideToUtf8(c.text);
  env.Set(u"tavrel_conformance", u"");
  EXPECT_FALSE(env.Get(u"Tavrel_Conformance", &value));
}

}  // namespace
}  // namespace Kestrane::Platform
