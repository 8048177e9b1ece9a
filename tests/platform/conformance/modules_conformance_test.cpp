// What the program relies on of the platform's library loading, held by
// every back end: a library by its full path and its exports, and the error
// numbers of a missing library and of a file that is none.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform_under_test.h"

namespace Kestrane::Platform {
namespace {

class ModulesConformance : public ::testing::Test {
 protected:
  Modules& modules() { return platform_->modules(); }
  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
};

TEST_F(ModulesConformance, ALibraryByItsFullPathAnswersItsExportsOnly) {
  std::string exportName;
  const WString path = platform_->SomeLibrary(&exportName);
  std::unique_ptr<ModuleHandle> module;
  ASSERT_EQ(modules().LoadLibrary(path, &module), ERROR_SUCCESS) << WideToUtf8(path);
  EXPECT_NE(module->GetProcAddress(exportName.c_str()), nullptr) << exportName;
  EXPECT_EQ(module->GetProcAddress("TavrelNoSuchExport"), nullptr);
  // Loaded twice, freed twice: the second handle stays good after the first goes.
  std::unique_ptr<ModuleHandle> again;
  ASSERT_EQ(modules().LoadLibrary(path, &again), ERROR_SUCCESS);
  module.reset();
  EXPECT_NE(again->GetProcAddress(exportName.c_str()), nullptr);
}

TEST_F(ModulesConformance, MissingLibrariesAndFilesThatAreNoneAreRefused) {
  const WString folder = platform_->ScratchFolder();
  ASSERT_EQ(platform_->files().WriteFile(folder + u"\\text.dll", "not a library at all"),
            ERROR_SUCCESS);
  struct Case {
    WString name;
    int32_t expected;
  } cases[] = {
      {u"tavrel_no_such_library.dll", ERROR_MOD_NOT_FOUND},
      {folder + u"\\missing.dll", ERROR_MOD_NOT_FOUND},
      {folder + u"\\text.dll", ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ModuleHandle> module;
    EXPECT_EQ(modules().LoadLibrary(c.name, &module), c.expected) << WideToUtf8(c.name);
    EXPECT_FALSE(module);
  }
}

}  // namespace
}  // namespace Kestrane::Platform

namespace Kestrane::Platform {
namespace {

class FileVersionConformance : public ::testing::Test {
 protected:
  std::unique_ptr<Testing::PlatformUnderTest> platform_ = Testing::OpenPlatformUnderTest();
};

TEST_F(FileVersionConformance, ALibraryCarriesItsVersionAndATextFileNone) {
  const WString library = platform_->VersionedLibrary();
  FileVersion version;
  ASSERT_EQ(platform_->files().GetFileVersion(library, &version), ERROR_SUCCESS)
      << WideToUtf8(library);
  EXPECT_GT(version.major, 0) << WideToUtf8(library);

  const WString text = platform_->ScratchFolder() + u"\\readme.txt";
  ASSERT_EQ(platform_->files().WriteFile(text, "no version here"), ERROR_SUCCESS);
  // A file that is no program has no version record; the number differs (the
  // emulated PC 1813, Wine 1812) and no caller tells them apart.
  EXPECT_NE(platform_->files().GetFileVersion(text, &version), ERROR_SUCCESS);
  EXPECT_EQ(
      platform_->files().GetFileVersion(platform_->ScratchFolder() + u"\\missing.dll", &version),
      ERROR_FILE_NOT_FOUND);
}

// Wow64DisableWow64FsRedirection and its revert answer the thread's previous
// state, whether or not the program is redirected at all.
TEST_F(FileVersionConformance, RedirectionSwitchAnswersThePreviousState) {
  Files& files = platform_->files();
  EXPECT_TRUE(files.SetThreadRedirection(false));
  EXPECT_FALSE(files.SetThreadRedirection(false));
  EXPECT_FALSE(files.SetThreadRedirection(true));
  EXPECT_TRUE(files.SetThreadRedirection(true));
}

}  // namespace
}  // namespace Kestrane::Platform
