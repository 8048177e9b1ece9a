// `tavrelctl reg` against a real registry file: command lines and their
// output, prompts, tree deletes, and import/export with their all-or-nothing
// guarantees.
#include "tools/tavrelctl/reg_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/tavrelctl/reg_file.h"

namespace Kestrane::Tools {
namespace {

using namespace Kestrane::Platform;
using Testing::ReadHostFile;
using Testing::TempDir;

constexpr const char* kDone = "The operation completed successfully.\n";
constexpr const char* kCancelled = "The operation was cancelled by the user.\n";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

struct Result {
  int code;
  std::string out;
  std::string err;
};

std::vector<uint8_t> Utf16(const char* utf8, bool terminate = true) {
  std::vector<uint8_t> out;
  AppendUtf16Le(out, W(utf8));
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

class RegCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_ = Open(true); }

  std::unique_ptr<Registry> Open(bool admin) {
    RegistryOptions options;
    options.admin = admin;
    std::string error;
    auto registry = OpenSqliteRegistry(dir_.path() + "/registry.db", options, &error);
    EXPECT_TRUE(registry) << error;
    return registry;
  }

  Result Run(const std::vector<std::string>& args, const std::string& input = "",
             Registry* registry = nullptr) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = RunRegCommand(registry ? *registry : *registry_, args, in, out, err);
    return {code, out.str(), err.str()};
  }

  void Set(const char* path, const char* name, uint32_t type, const std::vector<uint8_t>& data,
           uint32_t view = KEY_WOW64_64KEY) {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(registry_->CreateKey(Hive::CurrentUser, W(path), KEY_ALL_ACCESS | view, &key), 0)
        << path;
    ASSERT_EQ(key->SetValue(W(name), type, data.data(), static_cast<uint32_t>(data.size())), 0);
  }

  bool KeyExists(Hive hive, const char* path, Registry* registry = nullptr) {
    std::unique_ptr<RegistryKey> key;
    return (registry ? *registry : *registry_).OpenKey(hive, W(path), KEY_READ, &key) == 0;
  }

  // Everything below a key, one line per key and per value, to compare trees.
  std::vector<std::string> Dump(Hive hive, const std::string& path) {
    std::vector<std::string> lines;
    std::unique_ptr<RegistryKey> key;
    if (registry_->OpenKey(hive, W(path), KEY_READ, &key) != 0) return lines;
    lines.push_back("[" + path + "]");
    WString name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; key->EnumValue(i, &name, &type, &data) == 0; ++i) {
      std::string line = WideToUtf8(name) + "|" + std::to_string(type) + "|";
      for (uint8_t b : data) line += std::to_string(b) + ",";
      lines.push_back(line);
    }
    std::vector<WString> children;
    for (uint32_t i = 0; key->EnumKey(i, &name) == 0; ++i) children.push_back(name);
    for (const auto& child : children) {
      auto sub = Dump(hive, path + "\\" + WideToUtf8(child));
      lines.insert(lines.end(), sub.begin(), sub.end());
    }
    return lines;
  }

  TempDir dir_;
  std::unique_ptr<Registry> registry_;
};

// One session of commands in order, each with the output reg.exe gives.
TEST_F(RegCommandTest, CommandLinesAndTheirOutput) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // a prefix of what goes to err
  };
  const std::string key = "HKEY_CURRENT_USER\\Software\\T";
  const Step steps[] = {
      {{"add", "HKCU\\Software\\T", "/v", "S", "/d", "hello"}, 0, kDone, ""},
      {{"ADD", "hkcu\\software\\t", "-V", "D", "/T", "reg_dword", "/D", "0x2A", "/F"},
       0,
       kDone,
       ""},
      {{"add", "HKCU\\Software\\T", "/v", "Q", "/t", "REG_QWORD", "/d", "18446744073709551615"},
       0,
       kDone,
       ""},
      {{"add", "HKCU\\Software\\T", "/v", "B", "/t", "REG_BINARY", "/d", "00ff10"}, 0, kDone, ""},
      {{"add", "HKCU\\Software\\T", "/v", "M", "/t", "REG_MULTI_SZ", "/d", "a\\0b\\0c"},
       0,
       kDone,
       ""},
      {{"add", "HKCU\\Software\\T", "/v", "M2", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "x#y#"},
       0,
       kDone,
       ""},
      {{"add", "HKCU\\Software\\T", "/ve", "/d", "def"}, 0, kDone, ""},
      {{"add", "HKEY_CURRENT_USER\\Software\\T\\Sub"}, 0, kDone, ""},
      {{"add", "HKCU\\Software\\T", "/v", "E", "/t", "REG_EXPAND_SZ", "/d", "%PATH%"},
       0,
       kDone,
       ""},
      {{"add", "HKCU\\Software\\T", "/v", "N", "/t", "REG_NONE"}, 0, kDone, ""},
      {{"add", "HKCU\\Software\\T", "/v", "名称", "/d", "数据"}, 0, kDone, ""},
      {{"query", "HKCU\\Software\\T"},
       0,
       "\n" + key +
           "\n"
           "    (Default)    REG_SZ    def\n"
           "    B    REG_BINARY    00FF10\n"
           "    D    REG_DWORD    0x2a\n"
           "    E    REG_EXPAND_SZ    %PATH%\n"
           "    M    REG_MULTI_SZ    a\\0b\\0c\n"
           "    M2    REG_MULTI_SZ    x\\0y\n"
           "    N    REG_NONE    \n"
           "    Q    REG_QWORD    0xffffffffffffffff\n"
           "    S    REG_SZ    hello\n"
           "    名称    REG_SZ    数据\n"
           "\n" +
           key + "\\Sub\n",
       ""},
      {{"query", "HKCU\\Software\\T", "/v", "d"},
       0,
       "\n" + key + "\n    D    REG_DWORD    0x2a\n\n",
       ""},
      {{"query", "HKCU\\Software\\T", "/ve"},
       0,
       "\n" + key + "\n    (Default)    REG_SZ    def\n\n",
       ""},
      {{"query", "HKCU\\Software\\T\\Sub", "/ve"},
       0,
       "\n" + key + "\\Sub\n    (Default)    REG_SZ    (value not set)\n\n",
       ""},
      {{"query", "HKCU\\Software"}, 0, "\nHKEY_CURRENT_USER\\Software\\T\n", ""},
      {{"query", "HKCU\\Software\\T", "/v", "missing"}, 1, "", kNotFound},
      {{"query", "HKCU\\Software\\Nope"}, 1, "", kNotFound},
      {{"query", "HKXY\\Software"}, 1, "", "ERROR: Invalid key name.\n"},
      {{"query"}, 1, "", "ERROR: Invalid syntax."},
      {{"query", "HKCU\\Software\\T", "/v", "S", "/ve"}, 1, "", "ERROR: Invalid syntax."},
      {{"query", "HKCU\\Software\\T", "/v"}, 1, "", "ERROR: Invalid syntax."},
      {{"query", "HKCU\\Software\\T", "/x"}, 1, "", "ERROR: Invalid syntax."},
      {{"query", "HKCU\\Software\\T", "/reg:32", "/reg:64"}, 1, "", "ERROR: Invalid syntax."},
      {{"frobnicate", "HKCU\\Software\\T"}, 1, "", "ERROR: Invalid operation"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"},
       1,
       "",
       "ERROR: Invalid data"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_DWORD", "/d", "-1"},
       1,
       "",
       "ERROR: Invalid data"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_QWORD", "/d", "0x10000000000000000"},
       1,
       "",
       "ERROR: Invalid data"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_BINARY", "/d", "xyz0"},
       1,
       "",
       "ERROR: Invalid data"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_BINARY", "/d", "abc"},
       1,
       "",
       "ERROR: Invalid data"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
       1,
       "",
       "ERROR: Invalid data"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_MULTI_SZ", "/s", "ab", "/d", "a"},
       1,
       "",
       "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_FOO", "/d", "1"},
       1,
       "",
       "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\New", "/d", "1"}, 1, "", "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\T", "/v"}, 1, "", "ERROR: Invalid syntax."},
      {{"add", "HKU\\Software\\T"}, 1, "", "ERROR: Invalid key name.\n"},
      // None of the refused adds wrote anything.
      {{"query", "HKCU\\Software\\T", "/v", "X"}, 1, "", kNotFound},
      {{"query", "HKCU\\Software\\New"}, 1, "", kNotFound},
      // The 32-bit view lands below Wow6432Node, as on a 64-bit PC.
      {{"add", "HKLM\\Software\\V", "/v", "x", "/d", "32", "/reg:32"}, 0, kDone, ""},
      {{"query", "HKLM\\Software\\Wow6432Node\\V", "/v", "x"},
       0,
       "\nHKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\V\n    x    REG_SZ    32\n\n",
       ""},
      {{"query", "HKLM\\Software\\V"}, 1, "", kNotFound},
      {{"query", "HKLM\\Software\\V", "/reg:32"},
       0,
       "\nHKEY_LOCAL_MACHINE\\Software\\V\n    x    REG_SZ    32\n\n",
       ""},
      {{"delete", "HKCU\\Software\\T", "/v", "nothing", "/f"}, 1, "", kNotFound},
      {{"delete", "HKCU\\Software\\Nothing", "/f"}, 1, "", kNotFound},
      {{"delete", "HKCU", "/f"}, 1, "", "ERROR: Invalid key name.\n"},
      {{"delete", "HKCU\\Software\\T", "/v", "S", "/f"}, 0, kDone, ""},
      {{"delete", "HKCU\\Software\\T", "/ve", "/f"}, 0, kDone, ""},
      {{"query", "HKCU\\Software\\T", "/v", "S"}, 1, "", kNotFound},
      {{"delete", "HKCU\\Software\\T", "/va", "/v", "x", "/f"}, 1, "", "ERROR: Invalid syntax."},
      {{"import"}, 1, "", "ERROR: Invalid syntax."},
      {{"import", "/no/such/file.reg"}, 1, "", "ERROR: Error opening the file"},
      {{"export", "HKCU\\Software\\T"}, 1, "", "ERROR: Invalid syntax."},
  };
  for (const auto& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    Result r = Run(step.args);
    EXPECT_EQ(r.code, step.code) << line << "\n" << r.err;
    EXPECT_EQ(r.out, step.out) << line;
    EXPECT_EQ(r.err.substr(0, step.err.size()), step.err) << line;
    if (step.err.empty()) {
      EXPECT_EQ(r.err, "") << line;
    }
  }

  // The data as stored, not only as shown.
  std::unique_ptr<RegistryKey> t;
  ASSERT_EQ(registry_->OpenKey(Hive::CurrentUser, u"Software\\T", KEY_READ, &t), 0);
  uint32_t type = 0;
  std::vector<uint8_t> data(64);
  uint32_t size = static_cast<uint32_t>(data.size());
  ASSERT_EQ(t->QueryValue(u"M2", &type, data.data(), &size), 0);
  data.resize(size);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(data, (std::vector<uint8_t>{'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}));
  size = 64;
  data.resize(64);
  ASSERT_EQ(t->QueryValue(u"Q", &type, data.data(), &size), 0);
  EXPECT_EQ(size, 8u);
}

TEST_F(RegCommandTest, RecursiveQueryAndSearch) {
  Set("Software\\R", "a", REG_SZ, Utf16("1"));
  Set("Software\\R\\Empty\\Deep", "a", REG_DWORD, {2, 0, 0, 0});
  Set("Software\\R\\Z", "b", REG_SZ, Utf16("3"));
  const std::string r = "HKEY_CURRENT_USER\\Software\\R";

  Result all = Run({"query", "HKCU\\Software\\R", "/s"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, "\n" + r + "\n    a    REG_SZ    1\n\n" + r + "\\Empty\n" + r +
                         "\\Empty\\Deep\n    a    REG_DWORD    0x2\n\n" + r +
                         "\\Z\n    b    REG_SZ    3\n\n");

  Result search = Run({"query", "HKCU\\Software\\R", "/v", "A", "/s"});
  EXPECT_EQ(search.code, 0);
  EXPECT_EQ(search.out, "\n" + r + "\n    a    REG_SZ    1\n\n" + r +
                            "\\Empty\\Deep\n    a    REG_DWORD    0x2\n\n"
                            "End of search: 2 match(es) found.\n");

  Result none = Run({"query", "HKCU\\Software\\R", "/v", "nope", "/s"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "\nEnd of search: 0 match(es) found.\n");
}

TEST_F(RegCommandTest, PromptsAreAnsweredFromInput) {
  Set("Software\\P", "v", REG_SZ, Utf16("old"));
  auto value = [&]() {
    std::unique_ptr<RegistryKey> key;
    WString text;
    if (registry_->OpenKey(Hive::CurrentUser, u"Software\\P", KEY_READ, &key) != 0) return text;
    RegReadString(*key, u"v", &text);
    return text;
  };
  const std::string overwrite = "Value v exists, overwrite(Yes/No)? ";
  struct Case {
    std::string input;
    const char* data;
    bool written;
  };
  const Case cases[] = {
      {"n\n", "a", false}, {"", "b", false},         {"maybe\nyes\n", "c", false},
      {"Y\n", "d", true},  {" YES \r\n", "e", true},
  };
  for (const auto& c : cases) {
    WString before = value();
    Result r = Run({"add", "HKCU\\Software\\P", "/v", "v", "/d", c.data}, c.input);
    EXPECT_EQ(r.code, 0) << c.input;
    EXPECT_EQ(r.out, overwrite + (c.written ? kDone : kCancelled)) << c.input;
    EXPECT_EQ(value(), c.written ? W(c.data) : before) << c.input;
  }
  // A new value needs no question.
  EXPECT_EQ(Run({"add", "HKCU\\Software\\P", "/v", "other", "/d", "x"}, "n\n").out, kDone);

  Result keep = Run({"delete", "HKCU\\Software\\P", "/v", "v"}, "no\n");
  EXPECT_EQ(keep.out, std::string("Delete the registry value v (Yes/No)? ") + kCancelled);
  EXPECT_EQ(value(), u"e");
  Result gone = Run({"delete", "HKCU\\Software\\P", "/v", "v"}, "y\n");
  EXPECT_EQ(gone.out, std::string("Delete the registry value v (Yes/No)? ") + kDone);
  EXPECT_EQ(value(), u"");

  Result keepKey = Run({"delete", "HKCU\\Software\\P"}, "");
  EXPECT_EQ(keepKey.out,
            std::string("Delete the registry key HKEY_CURRENT_USER\\Software\\P (Yes/No)? ") +
                kCancelled);
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\P"));
  Result dropKey = Run({"delete", "HKCU\\Software\\P"}, "yes\n");
  EXPECT_EQ(dropKey.code, 0);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\P"));

  // An export over an existing file asks too, and a "no" leaves it as it was.
  Set("Software\\E", "v", REG_SZ, Utf16("x"));
  std::string file = dir_.path() + "/existing.reg";
  WriteFile(file, "keep me");
  Result noExport = Run({"export", "HKCU\\Software\\E", file}, "n\n");
  EXPECT_EQ(noExport.code, 0);
  EXPECT_EQ(noExport.out, "File " + file + " already exists. Overwrite (Yes/No)? " + kCancelled);
  EXPECT_EQ(ReadHostFile(file), "keep me");
  EXPECT_EQ(Run({"export", "HKCU\\Software\\E", file}, "y\n").code, 0);
  EXPECT_EQ(ReadHostFile(file).substr(0, 2), "\xFF\xFE");
  WriteFile(file, "keep me");
  EXPECT_EQ(Run({"export", "HKCU\\Software\\E", file, "/y"}).out, kDone);
  EXPECT_NE(ReadHostFile(file), "keep me");
}

TEST_F(RegCommandTest, DeleteRemovesTheWholeTreeAndNothingBeside) {
  Set("Software\\A", "top", REG_SZ, Utf16("1"));
  Set("Software\\A\\B\\C\\D", "deep", REG_DWORD, {1, 0, 0, 0});
  Set("Software\\A\\B\\E", "x", REG_SZ, Utf16("2"));
  Set("Software\\A\\F", "y", REG_SZ, Utf16("3"));
  // Siblings whose names start the same way must survive.
  Set("Software\\AB", "z", REG_SZ, Utf16("4"));
  Set("Software\\A2\\B", "z", REG_SZ, Utf16("5"));

  Result va = Run({"delete", "HKCU\\Software\\A\\B\\E", "/va", "/f"});
  EXPECT_EQ(va.out, kDone);
  EXPECT_EQ(Dump(Hive::CurrentUser, "Software\\A\\B\\E"),
            std::vector<std::string>{"[Software\\A\\B\\E]"});

  Result r = Run({"delete", "hkey_current_user\\Software\\A\\", "/f"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\A"));
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\A\\B\\C\\D"));
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\AB"));
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\A2\\B"));
}

TEST_F(RegCommandTest, DeleteOfATreeTheUserMayNotWriteChangesNothing) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(
      registry_->CreateKey(Hive::LocalMachine, u"Software\\Locked\\Sub", KEY_ALL_ACCESS, &key), 0);
  auto user = Open(false);
  Result r = Run({"delete", "HKLM\\Software\\Locked", "/f"}, "", user.get());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
  EXPECT_TRUE(KeyExists(Hive::LocalMachine, "Software\\Locked\\Sub"));
}

// Every kind of value survives export, delete and import unchanged.
TEST_F(RegCommandTest, ExportThenImportRestoresEveryValue) {
  std::vector<uint8_t> longBinary(300);
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
  Set("Software\\RT", "", REG_SZ, Utf16("默认值"));
  Set("Software\\RT", "sz", REG_SZ, Utf16("C:\\Program Files\\\"x\""));
  Set("Software\\RT", "empty", REG_SZ, Utf16(""));
  Set("Software\\RT", "lines", REG_SZ, Utf16("a\r\nb"));
  Set("Software\\RT", "unterminated", REG_SZ, Utf16("abc", false));
  Set("Software\\RT", "expand", REG_EXPAND_SZ, Utf16("%SystemRoot%\\系统"));
  Set("Software\\RT", "multi", REG_MULTI_SZ, RegMultiStringData({u"一", u"two", u"三"}));
  Set("Software\\RT", "dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12});
  Set("Software\\RT", "big", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78});
  Set("Software\\RT", "qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  Set("Software\\RT", "binary", REG_BINARY, longBinary);
  Set("Software\\RT", "none", REG_NONE, {});
  Set("Software\\RT", "odd type", 0x1234, {9, 8, 7});
  Set("Software\\RT", "名称 \"quoted\" \\slash", REG_SZ, Utf16("数据"));
  Set("Software\\RT\\子键\\Deeper", "", REG_DWORD, {0, 0, 0, 0});
  Set("Software\\RT\\Empty Sub", "x", REG_SZ, Utf16("y"));
  ASSERT_EQ(Run({"delete", "HKCU\\Software\\RT\\Empty Sub", "/va", "/f"}).code, 0);
  std::vector<std::string> before = Dump(Hive::CurrentUser, "Software\\RT");
  ASSERT_EQ(before.size(), 19u);

  std::string file = dir_.path() + "/rt.reg";
  Result exported = Run({"export", "HKCU\\Software\\RT", file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, kDone);
  std::string bytes = ReadHostFile(file);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  WString text;
  RegFileError error;
  ASSERT_TRUE(DecodeRegFileText(bytes, &text, &error));
  // CRLF throughout, within 80 columns, the long binary wrapped.
  EXPECT_EQ(text.find(u"\n"), text.find(u"\r\n") + 1);
  size_t start = 0, lines = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    ASSERT_NE(end, WString::npos) << "text after the last CRLF";
    EXPECT_LE(end - start, 80u) << WideToUtf8(text.substr(start, end - start));
    EXPECT_EQ(text.substr(start, end - start).find(u'\n'), WString::npos);
    start = end + 2;
    ++lines;
  }
  EXPECT_GT(lines, 20u);
  EXPECT_NE(text.find(u"\"binary\"=hex:00,07,0e,"), WString::npos);
  EXPECT_NE(text.find(u"[HKEY_CURRENT_USER\\Software\\RT\\子键\\Deeper]\r\n@=dword:00000000\r\n"),
            WString::npos);

  ASSERT_EQ(Run({"delete", "HKCU\\Software\\RT", "/f"}).code, 0);
  ASSERT_FALSE(KeyExists(Hive::CurrentUser, "Software\\RT"));
  Result imported = Run({"import", file});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out, kDone);
  EXPECT_EQ(Dump(Hive::CurrentUser, "Software\\RT"), before);
  // No temporary file is left beside the export.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files += entry.path().filename().string().find("rt.reg") == 0;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(RegCommandTest, ExportOfASmallKeyIsByteExact) {
  Set("Software\\Small", "", REG_SZ, Utf16("x"));
  Set("Software\\Small", "n", REG_DWORD, {0x10, 0, 0, 0});
  Set("Software\\Small", "b", REG_BINARY, {1, 0xab});
  Set("Software\\Small\\Sub", "s", REG_SZ, Utf16("q\"\\中"));
  std::string file = dir_.path() + "/small.reg";
  ASSERT_EQ(Run({"export", "hkcu\\Software\\Small", file}).code, 0);
  const char* expected =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Small]\r\n"
      "@=\"x\"\r\n"
      "\"b\"=hex:01,ab\r\n"
      "\"n\"=dword:00000010\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Small\\Sub]\r\n"
      "\"s\"=\"q\\\"\\\\中\"\r\n"
      "\r\n";
  std::vector<uint8_t> units = Utf16(expected, false);
  std::string bytes = "\xFF\xFE" + std::string(units.begin(), units.end());
  EXPECT_EQ(ReadHostFile(file), bytes);
}

TEST_F(RegCommandTest, ExportFailuresLeaveNoFile) {
  std::string file = dir_.path() + "/missing-key.reg";
  Result missing = Run({"export", "HKCU\\Software\\NoSuchKey", file});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, kNotFound);
  EXPECT_FALSE(std::filesystem::exists(file));

  Set("Software\\X", "v", REG_SZ, Utf16("1"));
  std::string badDir = dir_.path() + "/no/such/dir/out.reg";
  Result noDir = Run({"export", "HKCU\\Software\\X", badDir});
  EXPECT_EQ(noDir.code, 1);
  EXPECT_EQ(noDir.err.substr(0, 6), "ERROR:");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/no"));
}

TEST_F(RegCommandTest, ImportsUtf8AndUtf16Files) {
  const std::string body =
      "[HKEY_CURRENT_USER\\Software\\Enc\\KEYNAME]\r\n"
      "\"名称\"=\"数据 ✓\"\r\n"
      "@=dword:00000007\r\n";
  struct Case {
    const char* key;
    std::string bytes;
  };
  auto with = [&](const char* key, const char* header, const char* eol) {
    std::string text = std::string(header) + "\r\n\r\n" + body;
    text.replace(text.find("KEYNAME"), 7, key);
    std::string out;
    for (char c : text) {
      if (c == '\r') continue;
      if (c == '\n') {
        out += eol;
        continue;
      }
      out += c;
    }
    return out;
  };
  std::string utf16Text = with("U16", "Windows Registry Editor Version 5.00", "\r\n");
  const Case cases[] = {
      {"U8", with("U8", "Windows Registry Editor Version 5.00", "\n")},
      {"U8Bom", "\xEF\xBB\xBF" + with("U8Bom", "Windows Registry Editor Version 5.00", "\r\n")},
      {"U16", EncodeUtf16LeWithBom(W(utf16Text))},
      {"Old", with("Old", "REGEDIT4", "\n")},
  };
  for (const auto& c : cases) {
    std::string file = dir_.path() + "/" + c.key + ".reg";
    WriteFile(file, c.bytes);
    Result r = Run({"import", file});
    ASSERT_EQ(r.code, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.out, kDone);
    std::vector<std::string> dump = Dump(Hive::CurrentUser, std::string("Software\\Enc\\") + c.key);
    std::string data;
    for (uint8_t b : Utf16("数据 ✓")) data += std::to_string(b) + ",";
    EXPECT_EQ(dump, (std::vector<std::string>{"[Software\\Enc\\" + std::string(c.key) + "]",
                                              "|4|7,0,0,0,", "名称|1|" + data}))
        << c.key;
  }
}

TEST_F(RegCommandTest, ImportDeletesKeysAndValues) {
  Set("Software\\Imp\\Old\\Child", "v", REG_SZ, Utf16("1"));
  Set("Software\\Imp", "drop", REG_SZ, Utf16("1"));
  Set("Software\\Imp", "keep", REG_SZ, Utf16("1"));
  std::string file = dir_.path() + "/del.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n\n"
            "[-HKEY_CURRENT_USER\\Software\\Imp\\Old]\n"
            "[-HKEY_CURRENT_USER\\Software\\Imp\\NeverWasThere]\n"
            "[HKEY_CURRENT_USER\\Software\\Imp]\n"
            "\"drop\"=-\n"
            "\"not there either\"=-\n");
  Result r = Run({"import", file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Dump(Hive::CurrentUser, "Software\\Imp"),
            (std::vector<std::string>{"[Software\\Imp]", "keep|1|49,0,0,0,"}));
}

TEST_F(RegCommandTest, SyntaxErrorNamesTheLineAndWritesNothing) {
  std::string file = dir_.path() + "/bad.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Bad]\r\n"
            "\"fine\"=\"1\"\r\n"
            "\"broken\"=dword:xyz\r\n");
  Result r = Run({"import", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("line 5"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(0, 7), "ERROR: ");
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\Bad"));
}

// Trees as deep as the registry keeps are imported and walked; deeper key
// names are refused, and a deeper tree (as a damaged database may hold,
// made here through the registry itself) stops each walk with an error.
TEST_F(RegCommandTest, TreesDeeperThanTheRegistryKeepsAreRefusedNotWalked) {
  std::string deepest = "Software";
  while (std::count(deepest.begin(), deepest.end(), '\\') + 1 < int(kMaxRegKeyDepth))
    deepest += "\\d";
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string ok = dir_.path() + "/ok.reg", tooDeep = dir_.path() + "/deep.reg";
  WriteFile(ok, header + "[HKEY_CURRENT_USER\\" + deepest + "]\r\n\"v\"=\"x\"\r\n");
  WriteFile(tooDeep, header + "[HKEY_CURRENT_USER\\" + deepest + "\\e]\r\n\"v\"=\"x\"\r\n");
  Result r = Run({"import", tooDeep});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 300u) << "the message quotes only the start of the name";
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\d"));
  EXPECT_EQ(Run({"add", "HKCU\\" + deepest + "\\e", "/f"}).err, "ERROR: Invalid key name.\n");

  ASSERT_EQ(Run({"import", ok}).code, 0);
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, deepest.c_str()));
  Result query = Run({"query", "HKCU\\Software", "/s", "/v", "v"});
  EXPECT_EQ(query.code, 0) << query.err;
  EXPECT_NE(query.out.find("1 match(es) found"), std::string::npos) << query.out.substr(0, 500);
  EXPECT_EQ(Run({"export", "HKCU\\Software\\d", dir_.path() + "/out.reg", "/y"}).code, 0);

  // 1,000 levels more below the deepest key.
  std::string below = deepest;
  for (int i = 0; i < 1000; ++i) below += "\\e";
  {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(registry_->CreateKey(Hive::CurrentUser, W(below.c_str()), KEY_ALL_ACCESS, &key), 0);
  }
  const std::string exported = dir_.path() + "/deep_out.reg";
  const std::vector<std::vector<std::string>> walks = {
      {"query", "HKCU\\Software", "/s"},
      {"export", "HKCU\\Software", exported, "/y"},
      {"delete", "HKCU\\Software\\d", "/f"},
  };
  for (const auto& walk : walks) {
    Result w = Run(walk);
    EXPECT_EQ(w.code, 1) << walk[0];
    EXPECT_EQ(w.err, "ERROR: The parameter is incorrect.\n") << walk[0];
  }
  EXPECT_FALSE(std::filesystem::exists(exported));
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, below.c_str())) << "a refused delete deletes nothing";
}

// The user may write below HKCU but not HKLM: the HKCU part is undone too.
TEST_F(RegCommandTest, ImportThatFailsPartWayWritesNothing) {
  Set("Software\\Existing", "v", REG_SZ, Utf16("kept"));
  std::string file = dir_.path() + "/partial.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "[-HKEY_CURRENT_USER\\Software\\Existing]\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\First]\r\n"
            "\"a\"=\"1\"\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Second]\r\n"
            "\"b\"=\"2\"\r\n");
  std::vector<std::string> before = Dump(Hive::CurrentUser, "Software");
  auto user = Open(false);
  Result r = Run({"import", file}, "", user.get());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
  EXPECT_EQ(Dump(Hive::CurrentUser, "Software"), before);
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\First", user.get()));

  // The same file imports whole where the user may write everywhere.
  Result admin = Run({"import", file});
  EXPECT_EQ(admin.code, 0) << admin.err;
  EXPECT_TRUE(KeyExists(Hive::CurrentUser, "Software\\First"));
  EXPECT_TRUE(KeyExists(Hive::LocalMachine, "Software\\Second"));
  EXPECT_FALSE(KeyExists(Hive::CurrentUser, "Software\\Existing"));
}

TEST_F(RegCommandTest, AddRefusedForTheUserCreatesNoKey) {
  auto user = Open(false);
  Result r = Run({"add", "HKLM\\Software\\NoWrite", "/v", "x", "/d", "1", "/f"}, "", user.get());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, "Software\\NoWrite"));
}

}  // namespace
}  // namespace Kestrane::Tools
