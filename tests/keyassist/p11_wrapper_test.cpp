// CP11Wrapper in this process over the test token module, and the
// configuration pieces of the libraries.
#include "keyassist/common/p11_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "keyassist/common/ini_file.h"
#include "keyassist/common/module_table.h"
#include "keyassist/keyassist_fixture.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace Kestrane::Testing {
namespace {

using KeyAssist::CP11Wrapper;

// SoftHSM2 reads its configuration once per process, so one token store
// serves every test of this file.
struct ProcessToken {
  // hsm is declared before machine, so both are built before this body runs.
  ProcessToken() {
    hsm.InitToken("Tavrel Key");
    // Strips the "SOFTHSM2_CONF=" prefix to leave the path, and overwrites any earlier value so
    // this process's module reads this store.
    setenv("SOFTHSM2_CONF", hsm.ConfigEnv().substr(std::strlen("SOFTHSM2_CONF=")).c_str(), 1);
    const Platform::WString program = machine.machine()->programFolder();
    // Only these two modules are linked. Other names, such as the MW one in LoadModule's cases,
    // have no file in the program folder.
    for (const char* name : {"libVLRBP11V211.so", "libNFRBP11V211.so"}) {
      std::string at = machine.HostPath(program + u"\\" + Platform::W(name));
      std::filesystem::create_symlink(BinDir() + "/" + name, at);
    }
  }
  SoftHsm hsm;
  TestMachine machine;
};

// The store is set up on the first call and kept for the rest of the process, so every test calls
// this before loading a module.
ProcessToken& Token() {
  static ProcessToken token;
  return token;
}

// Passed to CP11Wrapper as a plain function pointer, which is why it reaches the machine through
// Token() and captures nothing.
Platform::Modules* TestModules() { return &Token().machine.platform().modules(); }

class ScopedEnv {
 public:
  // Keeps only the pointer, so name must outlive the object. The string literals used here always
  // do.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  // Removes the variable instead of restoring an earlier value, so these variables must not be set
  // before the test.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(CP11Wrapper, LoadModule) {
  struct Case {
    const char* name;
    CK_RV expected;
  } cases[] = {
      {"VLRBP11V211.dll", CKR_OK},
      {"vlrbp11v211.DLL", CKR_OK},               // file names match in any case
      {"VLRBP11V211", CKR_OK},                   // ".dll" is implied
      {"NFRBP11V211.dll", CKR_FUNCTION_FAILED},  // no maker's table: not usable at all
      {"MWRBP11V211.dll", CKR_FUNCTION_FAILED},
      {"", CKR_FUNCTION_FAILED},
  };
  // Makes sure SOFTHSM2_CONF and the links exist before the first wrapper loads a module.
  Token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CP11Wrapper wrapper(&TestModules);
    wrapper.ModuleName = c.name;
    EXPECT_EQ(wrapper.LoadModule(), c.expected);
    EXPECT_EQ(wrapper.IsModuleLoaded(), c.expected == CKR_OK);
    EXPECT_EQ(wrapper.Functions() != nullptr, c.expected == CKR_OK);
    EXPECT_EQ(wrapper.PinState() != nullptr, c.expected == CKR_OK);
    // Loading again (the module answers "already initialised" now) keeps it.
    EXPECT_EQ(wrapper.LoadModule(), c.expected);
    EXPECT_EQ(wrapper.UnloadModule(), CKR_OK);
    EXPECT_FALSE(wrapper.IsModuleLoaded());
    // Once unloaded, the wrapper has no function table to enumerate with.
    EXPECT_EQ(wrapper.EnumerateTokens(), CKR_FUNCTION_FAILED);
  }
  CP11Wrapper failing(&TestModules);
  failing.ModuleName = "VLRBP11V211.dll";
  // The variable stays set until the end of the test, so only the wrapper created after it sees
  // the failure.
  ScopedEnv fail("TAVREL_TEST_TOKEN_INIT_FAIL", "1");
  EXPECT_EQ(failing.LoadModule(), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(failing.IsModuleLoaded()) << "a module whose initialisation failed is not kept";
}

TEST(CP11Wrapper, TokenTextsLoseTrailingBlanks) {
  Token();
  CP11Wrapper wrapper(&TestModules);
  wrapper.ModuleName = "VLRBP11V211.dll";
  ASSERT_EQ(wrapper.LoadModule(), CKR_OK);
  ASSERT_EQ(wrapper.EnumerateTokens(), CKR_OK);
  const auto& token = wrapper.FirstToken();
  EXPECT_EQ(token.label, "Tavrel Key");
  // PKCS#11 token serial numbers are a 16-byte blank-padded field, and these serials fill it
  // completely.
  EXPECT_EQ(token.serialNumber.size(), 16u);
  EXPECT_FALSE(token.slotDescription.empty());
  EXPECT_NE(token.slotDescription.back(), ' ');
  {
    // All blanks: the label becomes empty, the description keeps one blank.
    ScopedEnv blank("TAVREL_TEST_TOKEN_BLANK_TEXTS", "1");
    // An inner blank survives trimming, so only trailing blanks are removed.
    ScopedEnv serial("TAVREL_TEST_TOKEN_SERIAL", "A B");
    ASSERT_EQ(wrapper.EnumerateTokens(), CKR_OK);
    EXPECT_EQ(wrapper.FirstToken().label, "");
    EXPECT_EQ(wrapper.FirstToken().slotDescription, " ");
    EXPECT_EQ(wrapper.FirstToken().serialNumber, "A B");
  }
  {
    ScopedEnv drift("TAVREL_TEST_TOKEN_SLOT_DRIFT", "1");
    // When enumeration fails, the token list is emptied rather than keeping the earlier result.
    EXPECT_EQ(wrapper.EnumerateTokens(), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(wrapper.Tokens().empty());
  }
}

TEST(ProfileString, ReadsAsThePlatformDoes) {
  struct Case {
    const char* name;
    std::string content;
    // Room for the result and its terminator: 260 gives at most 259 characters, and 0 gives an
    // empty result rather than the fallback.
    size_t capacity;
    std::string expected;
  } cases[] = {
      {"plain", "[Assist]\r\nP11Name=A.dll\r\n", 260, "A.dll"},
      {"names in any case", "[ASSIST]\nP11NAME=A.dll\n", 260, "A.dll"},
      {"blanks and tabs", "  [ Assist ]  \n\t P11Name \t=  A b.dll \t\n", 260, "A b.dll"},
      {"quotes", "[Assist]\nP11Name='A.dll'\n", 260, "A.dll"},
      {"unbalanced quote kept", "[Assist]\nP11Name=\"A.dll\n", 260, "\"A.dll"},
      {"first wins", "[Assist]\nP11Name=A\n[Assist]\nP11Name=B\n", 260, "A"},
      {"other section", "[Other]\nP11Name=A\n[Assist]\nX=1\n", 260, "fallback"},
      {"comment", "[Assist]\n;P11Name=A\n", 260, "fallback"},
      {"key before any section", "P11Name=A\n", 260, "fallback"},
      {"no line end", "[Assist]\nP11Name=A", 260, "A"},
      {"equals in value", "[Assist]\nP11Name=a=b\n", 260, "a=b"},
      {"cut to capacity", "[Assist]\nP11Name=" + std::string(10000, 'x') + "\n", 260,
       std::string(259, 'x')},
      {"empty file", "", 260, "fallback"},
      {"no room", "[Assist]\nP11Name=A\n", 0, ""},
  };
  // Each case reads the same section and key with the fallback "fallback", so only the content and
  // capacity change the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyAssist::ProfileString(c.content, "Assist", "P11Name", "fallback", c.capacity),
              c.expected);
  }
}

TEST(ModuleTable, ExactNamesOnly) {
  const auto* ostb = KeyAssist::FindModuleRow("OSTBP11V211.dll");
  ASSERT_NE(ostb, nullptr);
  // Compares addresses: the lookup returns the table's own row, which here is the last row of
  // kVexa2000Modules.
  EXPECT_EQ(ostb, &KeyAssist::kVexa2000Modules.back());
  EXPECT_EQ(ostb->cspName, "Quorvane Vexa2000 CSP For OSTB V1.0");
  EXPECT_EQ(ostb->mutexPrefix, "D9CF79EA-CCCF-4743-8A4B-3F5362C07990");
  const auto* gnrb = KeyAssist::FindModuleRow("GNRBP11V211.dll");
  ASSERT_NE(gnrb, nullptr);
  // The two modules share one answer value.
  EXPECT_EQ(gnrb->answer, ostb->answer);
  // Unlike LoadModule, the table lookup ignores no case, implies no ".dll" and trims no blanks.
  for (const char* name :
       {"ostbp11v211.dll", "OSTBP11V211.DLL", "OSTBP11V211", " OSTBP11V211.dll", ""})
    EXPECT_EQ(KeyAssist::FindModuleRow(name), nullptr) << name;
}

}  // namespace
}  // namespace Kestrane::Testing
