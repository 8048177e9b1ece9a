// .reg files without a registry: key names, decoding, parsing with its error
// lines, and the regedit layout of written values.
#include "tools/tavrelctl/reg_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"

namespace Kestrane::Tools {
namespace {

using Platform::Hive;
using Platform::W;
using Platform::WString;

std::vector<uint8_t> Utf16(const char* utf8, bool terminate = true) {
  std::vector<uint8_t> out;
  Platform::AppendUtf16Le(out, W(utf8));
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

std::vector<RegFileKey> ParseOk(const std::string& utf8) {
  std::vector<RegFileKey> keys;
  RegFileError error;
  EXPECT_TRUE(ParseRegFile(W(utf8), &keys, &error))
      << "line " << error.line << ": " << error.message;
  return keys;
}

TEST(RegKeyPathTest, RootsAndPaths) {
  struct Case {
    const char* text;
    bool ok;
    Hive hive;
    const char* path;
  };
  const Case cases[] = {
      {"HKLM", true, Hive::LocalMachine, ""},
      {"HKLM\\", true, Hive::LocalMachine, ""},
      {"hkey_current_user\\Software\\X\\", true, Hive::CurrentUser, "Software\\X"},
      {"HkCr\\.txt", true, Hive::ClassesRoot, ".txt"},
      {"HKEY_CLASSES_ROOT\\CLSID\\{0}", true, Hive::ClassesRoot, "CLSID\\{0}"},
      {"HKCU\\软件\\测试", true, Hive::CurrentUser, "软件\\测试"},
      {"HKU\\S-1-5-18", false, Hive::CurrentUser, ""},
      {"HKLMX\\Software", false, Hive::CurrentUser, ""},
      {"\\HKLM\\Software", false, Hive::CurrentUser, ""},
      {"HKLM\\A\\\\B", false, Hive::CurrentUser, ""},
      {"HKLM\\\\A", false, Hive::CurrentUser, ""},
      {"HKLM\\A\\\\", false, Hive::CurrentUser, ""},
      {"", false, Hive::CurrentUser, ""},
  };
  for (const auto& c : cases) {
    RegKeyPath key;
    ASSERT_EQ(ParseRegKeyPath(W(c.text), &key), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(key.hive, c.hive) << c.text;
    EXPECT_EQ(key.path, W(c.path)) << c.text;
  }
  // As deep as the registry keeps, and no deeper.
  WString deepest = u"HKCU\\a";
  for (size_t i = 1; i < kMaxRegKeyDepth; ++i) deepest += u"\\a";
  RegKeyPath key;
  EXPECT_TRUE(ParseRegKeyPath(deepest, &key));
  EXPECT_TRUE(ParseRegKeyPath(deepest + u"\\", &key));
  EXPECT_FALSE(ParseRegKeyPath(deepest + u"\\a", &key));
  EXPECT_EQ((RegKeyPath{Hive::LocalMachine, u"Software\\A"}).FullName(),
            u"HKEY_LOCAL_MACHINE\\Software\\A");
  EXPECT_EQ((RegKeyPath{Hive::ClassesRoot, u""}).FullName(), u"HKEY_CLASSES_ROOT");
}

TEST(RegFileDecodeTest, DetectsTheEncoding) {
  const std::string text = "REGEDIT4\r\n\"名\"=\"值\"";
  WString expected = W(text);
  std::string utf16 = EncodeUtf16LeWithBom(expected);
  std::string utf16NoBom = utf16.substr(2);
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"utf-8", text},
      {"utf-8 bom", "\xEF\xBB\xBF" + text},
      {"utf-16le bom", utf16},
      {"utf-16le without bom", utf16NoBom},
  };
  for (const auto& c : cases) {
    WString decoded;
    RegFileError error;
    ASSERT_TRUE(DecodeRegFileText(c.bytes, &decoded, &error)) << c.label << ": " << error.message;
    EXPECT_EQ(decoded, expected) << c.label;
  }

  const Case bad[] = {
      {"utf-16be", std::string("\xFE\xFF\0R", 4)},
      {"odd utf-16", utf16 + "x"},
      {"ansi", "REGEDIT4\r\n\"a\"=\"\xC4\xE3\xBA\xC3\xC0\""},
  };
  for (const auto& c : bad) {
    WString decoded;
    RegFileError error;
    EXPECT_FALSE(DecodeRegFileText(c.bytes, &decoded, &error)) << c.label;
    EXPECT_FALSE(error.message.empty()) << c.label;
  }
}

TEST(RegFileParseTest, ReadsEveryKindOfLine) {
  auto keys = ParseOk(
      "\r\n"
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_CURRENT_USER\\Software\\Tavrel Test]\r\n"
      "@=\"default \\\"quoted\\\" C:\\\\path\"\r\n"
      "\"Dword\"=dword:0000002a\r\n"
      "\"Short\"=DWORD:ff ; trailing comment\r\n"
      "\"Bin\"=hex:de,ad,BE,ef\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Qword\"=hex(b):01,00,00,00,00,00,00,80\r\n"
      "\"None\"=hex(0):\r\n"
      "\"Odd type\"=hex(12345):7\r\n"
      "\"Long\"=hex:01,02,\\\r\n"
      "  03 , 04,\\\n"
      "\t05\r\n"
      "\"Gone\"=-\n"
      "  \"名称\" = \"数据\"\n"
      "\"semi;colon\"=\"a;b\"\n"
      "\n"
      "[-HKCU\\Software\\Old]\n"
      "[hklm\\SOFTWARE\\A]B]   ; a ] in the name\n");
  ASSERT_EQ(keys.size(), 3u);

  const RegFileKey& first = keys[0];
  EXPECT_EQ(first.line, 5);
  EXPECT_FALSE(first.remove);
  EXPECT_EQ(first.key.hive, Hive::CurrentUser);
  EXPECT_EQ(first.key.path, u"Software\\Tavrel Test");
  struct Expected {
    const char* name;
    bool remove;
    uint32_t type;
    std::vector<uint8_t> data;
    int line;
  };
  const Expected expected[] = {
      {"", false, Platform::REG_SZ, Utf16("default \"quoted\" C:\\path"), 6},
      {"Dword", false, Platform::REG_DWORD, {0x2a, 0, 0, 0}, 7},
      {"Short", false, Platform::REG_DWORD, {0xff, 0, 0, 0}, 8},
      {"Bin", false, Platform::REG_BINARY, {0xde, 0xad, 0xbe, 0xef}, 9},
      {"Multi", false, Platform::REG_MULTI_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}, 10},
      {"Qword", false, Platform::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}, 11},
      {"None", false, Platform::REG_NONE, {}, 12},
      {"Odd type", false, 0x12345, {7}, 13},
      {"Long", false, Platform::REG_BINARY, {1, 2, 3, 4, 5}, 14},
      {"Gone", true, Platform::REG_NONE, {}, 17},
      {"名称", false, Platform::REG_SZ, Utf16("数据"), 18},
      {"semi;colon", false, Platform::REG_SZ, Utf16("a;b"), 19},
  };
  ASSERT_EQ(first.values.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& v = first.values[i];
    const auto& e = expected[i];
    EXPECT_EQ(v.name, W(e.name)) << i;
    EXPECT_EQ(v.remove, e.remove) << e.name;
    EXPECT_EQ(v.line, e.line) << e.name;
    if (e.remove) continue;
    EXPECT_EQ(v.type, e.type) << e.name;
    EXPECT_EQ(v.data, e.data) << e.name;
  }

  EXPECT_TRUE(keys[1].remove);
  EXPECT_EQ(keys[1].key.path, u"Software\\Old");
  EXPECT_TRUE(keys[1].values.empty());
  EXPECT_EQ(keys[2].key.hive, Hive::LocalMachine);
  EXPECT_EQ(keys[2].key.path, u"SOFTWARE\\A]B");
}

TEST(RegFileParseTest, Regedit4StringDataIsEightBitText) {
  auto keys = ParseOk(
      "REGEDIT4\n"
      "[HKCU\\A]\n"
      "\"Expand\"=hex(2):25,41,25,00\n"
      "\"Multi\"=hex(7):61,00,62,00,00\n"
      "\"Bin\"=hex:25,41\n");
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0].values.size(), 3u);
  EXPECT_EQ(keys[0].values[0].data, Utf16("%A%"));
  EXPECT_EQ(keys[0].values[1].data, (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(keys[0].values[2].data, (std::vector<uint8_t>{0x25, 0x41}));
}

TEST(RegFileParseTest, SyntaxErrorsNameTheLine) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n";
  struct Case {
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"Windows Registry Editor Version 4.00\r\n[HKCU\\A]\r\n", 1},
      {"", 0},
      {header + "\"a\"=\"b\"\r\n", 2},
      {header + "[HKCU\\A]\r\n\"a\"=\"unterminated\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=\"C:\\path\"\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=dword:123456789\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=dword:\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=dword:12g\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=hex:zz\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=hex:0102\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=hex(2x):00\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=hex(123456789):00\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=text\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\" \"b\"\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=\"b\" c\r\n", 3},
      {header + "[HKCU\\A]\r\n\"a\"=-x\r\n", 3},
      {header + "\r\n[HKXY\\A]\r\n", 3},
      {header + "[HKCU\\A\r\n", 2},
      {header + "[HKCU\\A] x\r\n", 2},
      {header + "[-HKCU]\r\n", 2},
      {header + "[-HKCU\\A]\r\n\"a\"=\"b\"\r\n", 3},
      {header + "[HKCU\\A]\r\nvalue=1\r\n", 3},
      // Inside continued data the error is on the line that holds it.
      {header + "[HKCU\\A]\r\n\"a\"=hex:01,\\\r\n  02,\\\r\n  zz\r\n", 5},
      {header + "[HKCU\\A]\r\n\"a\"=hex:01,\\ 02\r\n", 3},
      {header + "[HKCU\\A]\r\n\"ok\"=dword:1\r\n\"a\"=hex:01,\\", 4},
  };
  for (const auto& c : cases) {
    std::vector<RegFileKey> keys;
    RegFileError error;
    EXPECT_FALSE(ParseRegFile(W(c.text), &keys, &error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text << "\n" << error.message;
    EXPECT_FALSE(error.message.empty()) << c.text;
    EXPECT_TRUE(keys.empty()) << c.text;
  }
}

TEST(RegFileFormatTest, ValuesAsRegeditWritesThem) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    const char* text;
  };
  const Case cases[] = {
      {"", Platform::REG_SZ, Utf16("x"), "@=\"x\"\r\n"},
      {"q\"b\\", Platform::REG_SZ, Utf16("C:\\a \"b\""),
       "\"q\\\"b\\\\\"=\"C:\\\\a \\\"b\\\"\"\r\n"},
      {"名称", Platform::REG_SZ, Utf16("数据"), "\"名称\"=\"数据\"\r\n"},
      {"n", Platform::REG_DWORD, {0x2a, 0, 0, 0}, "\"n\"=dword:0000002a\r\n"},
      {"n", Platform::REG_DWORD, {1, 2}, "\"n\"=hex(4):01,02\r\n"},
      {"b", Platform::REG_BINARY, {0xde, 0xad}, "\"b\"=hex:de,ad\r\n"},
      {"b", Platform::REG_BINARY, {}, "\"b\"=hex:\r\n"},
      {"e", Platform::REG_EXPAND_SZ, Utf16("%A%"), "\"e\"=hex(2):25,00,41,00,25,00,00,00\r\n"},
      {"q",
       Platform::REG_QWORD,
       {1, 0, 0, 0, 0, 0, 0, 0},
       "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"},
      {"z", Platform::REG_NONE, {}, "\"z\"=hex(0):\r\n"},
      {"t", 0x12345, {7}, "\"t\"=hex(12345):07\r\n"},
      // Strings that would not read back the same from quotes stay as bytes.
      {"s", Platform::REG_SZ, Utf16("a\nb"), "\"s\"=hex(1):61,00,0a,00,62,00,00,00\r\n"},
      {"s", Platform::REG_SZ, Utf16("a", false), "\"s\"=hex(1):61,00\r\n"},
      {"s", Platform::REG_SZ, {}, "\"s\"=hex(1):\r\n"},
      {"s",
       Platform::REG_SZ,
       {'a', 0, 0, 0, 'b', 0, 0, 0},
       "\"s\"=hex(1):61,00,00,00,62,00,00,00\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRegFileValue(W(c.name), c.type, c.data), W(c.text)) << c.text;
  }

  std::vector<uint8_t> bytes(50);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(
      FormatRegFileValue(u"Data", Platform::REG_BINARY, bytes),
      W("\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
        "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
        "  2f,30,31\r\n"));
  EXPECT_EQ(FormatRegFileKey(u"HKEY_CURRENT_USER\\A"), u"[HKEY_CURRENT_USER\\A]\r\n");
}

// Whatever the name and data length, wrapped lines stay within 80 columns
// and parse back to the same value.
TEST(RegFileFormatTest, WrappedDataStaysNarrowAndReadsBack) {
  for (size_t nameLength : {0, 1, 5, 40, 70, 76, 77, 78, 90}) {
    WString name(nameLength, u'n');
    for (size_t size : {0, 1, 21, 22, 23, 24, 47, 48, 49, 300}) {
      for (uint32_t type :
           {uint32_t{Platform::REG_BINARY}, uint32_t{Platform::REG_MULTI_SZ}, 0xabcdu}) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 37 + nameLength);
        WString text = FormatRegFileValue(name, type, data);
        size_t start = 0;
        while (start < text.size()) {
          size_t end = text.find(u"\r\n", start);
          ASSERT_NE(end, WString::npos);
          // A name longer than the line leaves its own line as it is.
          if (start > 0 || nameLength < 65) {
            EXPECT_LE(end - start, 80u) << nameLength << "/" << size;
          }
          start = end + 2;
        }
        std::vector<RegFileKey> keys;
        RegFileError error;
        ASSERT_TRUE(ParseRegFile(u"Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n" + text,
                                 &keys, &error))
            << error.line << ": " << error.message << "\n"
            << Platform::WideToUtf8(text);
        ASSERT_EQ(keys[0].values.size(), 1u);
        EXPECT_EQ(keys[0].values[0].name, name);
        EXPECT_EQ(keys[0].values[0].type, type);
        EXPECT_EQ(keys[0].values[0].data, data);
      }
    }
  }
}

// Damaged files never crash the reader: each cut or changed copy of a good
// file either parses or names a line inside the file.
TEST(RegFileParseTest, DamagedFilesFailCleanly) {
  std::string good = EncodeUtf16LeWithBom(
      u"Windows Registry Editor Version 5.00\r\n\r\n" + FormatRegFileKey(u"HKEY_CURRENT_USER\\名") +
      FormatRegFileValue(u"b", Platform::REG_BINARY, std::vector<uint8_t>(90, 0xab)) +
      FormatRegFileValue(u"s\"\\", Platform::REG_SZ, Utf16("x\"y")) +
      FormatRegFileValue(u"", Platform::REG_DWORD, {1, 2, 3, 4}) + u"\r\n[-HKLM\\B]\r\n");
  const char kNoise[] = {'\0', '"', '\\', '[', ']', ',', ':', '\n', '\r', '-', '@', 'x', ';'};
  {
    WString text;
    std::vector<RegFileKey> keys;
    RegFileError error;
    ASSERT_TRUE(DecodeRegFileText(good, &text, &error));
    ASSERT_TRUE(ParseRegFile(text, &keys, &error)) << error.line << ": " << error.message;
    ASSERT_EQ(keys.size(), 2u);
  }
  int parsed = 0, refused = 0;
  uint32_t seed = 12345;
  auto next = [&]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    if (round % 3 == 0) {
      bytes.resize(next() % bytes.size());
    } else {
      for (int edits = 1 + next() % 4; edits > 0; --edits) {
        bytes[next() % bytes.size()] = kNoise[next() % sizeof kNoise];
      }
    }
    WString text;
    RegFileError error;
    if (!DecodeRegFileText(bytes, &text, &error)) continue;
    std::vector<RegFileKey> keys;
    size_t lines = std::count(text.begin(), text.end(), u'\n') +
                   std::count(text.begin(), text.end(), u'\r') + 1;
    if (ParseRegFile(text, &keys, &error)) {
      ++parsed;
    } else {
      ++refused;
      EXPECT_LE(static_cast<size_t>(error.line), lines);
      EXPECT_FALSE(error.message.empty());
    }
  }
  // The damage reached the parser both ways, not only the decoder.
  EXPECT_GT(parsed, 100);
  EXPECT_GT(refused, 100);
}

TEST(RegFileFormatTest, EncodesUtf16LeWithBom) {
  EXPECT_EQ(EncodeUtf16LeWithBom(u"A数"), std::string("\xFF\xFE"
                                                      "A\0\x70\x65",
                                                      6));
}

}  // namespace
}  // namespace Kestrane::Tools
