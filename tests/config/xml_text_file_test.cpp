// Text files of the XML layer on a real machine folder: every encoding read
// and written through the platform's files.
#include <gtest/gtest.h>

#include <string>

#include "config/xml_document.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace Kestrane::Config {
namespace {

using namespace std::string_literals;
using Platform::WString;

std::string Utf16(std::u16string_view s, bool bigEndian) {
  std::string out;
  for (char16_t u : s) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

const std::string kLe = Utf16(u"<a>中</a>", false);  // 16 bytes
const std::string kBe = Utf16(u"<a>中</a>", true);
const std::string kDeclGbk = "<?xml version=\"1.0\" encoding=\"GBK\"?>";

class XmlTextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    ASSERT_EQ(files().CreateDirectory(u"C:\\docs"), Platform::ERROR_SUCCESS);
  }
  Platform::Files& files() { return machine_.platform().files(); }

  Testing::TestMachine machine_;
  const WString path_ = u"C:\\docs\\config.xml";
};

struct ReadCase {
  const char* what;
  std::string bytes;
  std::string text;
  std::string report;
  uint32_t flags;
};

TEST_F(XmlTextFile, ReadsEveryEncodingAndReportsEachStep) {
  const ReadCase cases[] = {
      {"ASCII", "<a>x</a>", "<a>x</a>", "<read encoding=\"UTF-8\" length=\"8\"/>", 0},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF<a>中</a>", "<a>中</a>",
       "<read encoding=\"UTF-8\" length=\"13\"/>", XML_DOC_UTF8_BOM},
      {"UTF-8 found by detection", "<a>中</a>", "<a>中</a>",
       "<read encoding=\"UTF-8\" length=\"10\"/><utf8_detection encoding=\"UTF-8\"/>", 0},
      {"declared UTF-8 needs no detection", "<?xml encoding=\"utf-8\"?><a>中</a>",
       "<?xml encoding=\"utf-8\"?><a>中</a>", "<read encoding=\"UTF-8\" length=\"34\"/>", 0},
      {"ANSI code page when the bytes are not UTF-8", "<a>\xD6\xD0</a>", "<a>中</a>",
       "<read encoding=\"GBK\" length=\"9\"/><utf8_detection encoding=\"GBK\"/>"
       "<converted_from encoding=\"GBK\" length=\"9\"/>",
       XML_DOC_ANSI_FILE},
      {"declared code page", kDeclGbk + "<a>\xD6\xD0</a>", kDeclGbk + "<a>中</a>",
       "<read encoding=\"GBK\" length=\"45\"/><converted_from encoding=\"GBK\" length=\"45\"/>", 0},
      {"unknown declaration falls back to detection", "<?xml encoding=\"x-none\"?><a>中</a>",
       "<?xml encoding=\"x-none\"?><a>中</a>",
       "<read encoding=\"UTF-8\" length=\"35\"/><utf8_detection encoding=\"UTF-8\"/>", 0},
      {"UTF-16LE with byte-order mark", "\xFF\xFE" + kLe, "<a>中</a>",
       "<read encoding=\"UTF-16LE\" length=\"18\"/><converted_from encoding=\"UTF-16LE\" "
       "length=\"16\"/>",
       XML_DOC_UTF16LE_FILE},
      {"UTF-16BE with byte-order mark", "\xFE\xFF" + kBe, "<a>中</a>",
       "<read encoding=\"UTF-16BE\" length=\"18\"/><endian_swap/>"
       "<converted_from encoding=\"UTF-16BE\" length=\"16\"/>",
       XML_DOC_UTF16BE_FILE},
      {"UTF-16LE without byte-order mark", kLe, "<a>中</a>",
       "<read encoding=\"UTF-16LE\" length=\"16\"/><converted_from encoding=\"UTF-16LE\" "
       "length=\"16\"/>",
       XML_DOC_UTF16LE_FILE | XML_DOC_NO_BOM},
      {"UTF-16BE without byte-order mark", kBe, "<a>中</a>",
       "<read encoding=\"UTF-16BE\" length=\"16\"/><endian_swap/>"
       "<converted_from encoding=\"UTF-16BE\" length=\"16\"/>",
       XML_DOC_UTF16BE_FILE | XML_DOC_NO_BOM},
      {"UTF-16 cut in a character", "\xFF\xFE" + Utf16(u"<a/>", false) + "A", "<a/>",
       "<read encoding=\"UTF-16LE\" length=\"11\"/><converted_from encoding=\"UTF-16LE\" "
       "length=\"8\"/>"
       "<truncation_error encoding=\"UTF-16LE\" length=\"1\"/>",
       XML_DOC_UTF16LE_FILE},
      {"UTF-16 lone surrogate and zero character", "\xFF\xFE" + Utf16(u"<a>\xD800\0</a>"s, false),
       "<a>\xEF\xBF\xBD</a>",
       "<read encoding=\"UTF-16LE\" length=\"20\"/><nulls_removed count=\"1\"/>"
       "<converted_from encoding=\"UTF-16LE\" length=\"18\"/>"
       "<conversion_loss encoding=\"UTF-16LE\" length=\"1\"/>",
       XML_DOC_UTF16LE_FILE},
      {"zero bytes in 8-bit text", "<a>\0x\0</a>"s, "<a>x</a>",
       "<read encoding=\"UTF-8\" length=\"10\"/><nulls_removed count=\"2\"/>", 0},
      {"code page cut in a character", "<a>\xD6\xD0</a>\xD6", "<a>中</a>",
       "<read encoding=\"GBK\" length=\"10\"/><utf8_detection encoding=\"GBK\"/>"
       "<converted_from encoding=\"GBK\" length=\"10\"/>"
       "<truncation_error encoding=\"GBK\" length=\"1\"/>",
       XML_DOC_ANSI_FILE},
      {"code page byte without a character", "<a>\xFF\xD6\xD0</a>", "<a>\xEF\xBF\xBD中</a>",
       "<read encoding=\"GBK\" length=\"10\"/><utf8_detection encoding=\"GBK\"/>"
       "<converted_from encoding=\"GBK\" length=\"10\"/>"
       "<conversion_loss encoding=\"GBK\" length=\"1\"/>",
       XML_DOC_ANSI_FILE},
      {"empty file", "", "", "<read encoding=\"UTF-8\" length=\"0\"/>", 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(files().WriteFile(path_, c.bytes), Platform::ERROR_SUCCESS);
    std::string text = "stale", report;
    uint32_t flags = 0xFF;
    ASSERT_TRUE(XmlDocument::ReadTextFile(path_, &text, &report, &flags));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(flags, c.flags);
  }
}

struct WriteCase {
  const char* what;
  std::string text;
  uint32_t flags;
  std::string bytes;
  std::string report;
};

TEST_F(XmlTextFile, WritesTheEncodingTheFlagsOrTheDeclarationAskFor) {
  const WriteCase cases[] = {
      {"UTF-8", "<a>中</a>", 0, "<a>中</a>", "<write encoding=\"UTF-8\" length=\"10\"/>"},
      {"UTF-8 with byte-order mark", "<a>中</a>", XML_DOC_UTF8_BOM, "\xEF\xBB\xBF<a>中</a>",
       "<write encoding=\"UTF-8\" length=\"13\"/>"},
      {"UTF-16LE", "<a>中</a>", XML_DOC_UTF16LE_FILE, "\xFF\xFE" + kLe,
       "<converted_to encoding=\"UTF-16LE\" length=\"16\"/><write encoding=\"UTF-16LE\" "
       "length=\"18\"/>"},
      {"UTF-16BE", "<a>中</a>", XML_DOC_UTF16BE_FILE, "\xFE\xFF" + kBe,
       "<converted_to encoding=\"UTF-16BE\" length=\"16\"/><endian_swap/>"
       "<write encoding=\"UTF-16BE\" length=\"18\"/>"},
      {"UTF-16LE without byte-order mark", "<a>中</a>", XML_DOC_UTF16LE_FILE | XML_DOC_NO_BOM, kLe,
       "<converted_to encoding=\"UTF-16LE\" length=\"16\"/><write encoding=\"UTF-16LE\" "
       "length=\"16\"/>"},
      {"invalid UTF-8 to UTF-16", "<a>\xFF</a>", XML_DOC_UTF16LE_FILE,
       "\xFF\xFE" + Utf16(u"<a>\xFFFD</a>", false),
       "<converted_to encoding=\"UTF-16LE\" length=\"16\"/>"
       "<conversion_loss encoding=\"UTF-16LE\" length=\"1\"/><write encoding=\"UTF-16LE\" "
       "length=\"18\"/>"},
      {"declared code page", kDeclGbk + "<a>中</a>", 0, kDeclGbk + "<a>\xD6\xD0</a>",
       "<converted_to encoding=\"GBK\" length=\"45\"/><write encoding=\"GBK\" length=\"45\"/>"},
      {"ANSI flag without a declaration", "<a>中</a>", XML_DOC_ANSI_FILE, "<a>\xD6\xD0</a>",
       "<converted_to encoding=\"GBK\" length=\"9\"/><write encoding=\"GBK\" length=\"9\"/>"},
      {"character the code page lacks", "<a>😀\xFF</a>", XML_DOC_ANSI_FILE, "<a>??</a>",
       "<converted_to encoding=\"GBK\" length=\"9\"/><conversion_loss encoding=\"GBK\" "
       "length=\"2\"/>"
       "<write encoding=\"GBK\" length=\"9\"/>"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string report;
    ASSERT_TRUE(XmlDocument::WriteTextFile(path_, c.text, &report, c.flags));
    std::string bytes;
    ASSERT_EQ(files().ReadFile(path_, &bytes), Platform::ERROR_SUCCESS);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(report, c.report);
  }
}

TEST_F(XmlTextFile, RoundTripsKeepTextAndEncoding) {
  const std::string text = "<r a=\"中文\">\r\n  <e>Ω ü 😀</e>\r\n</r>";
  for (uint32_t flags :
       {0u, uint32_t(XML_DOC_UTF8_BOM), uint32_t(XML_DOC_UTF16LE_FILE),
        uint32_t(XML_DOC_UTF16BE_FILE), uint32_t(XML_DOC_UTF16LE_FILE | XML_DOC_NO_BOM),
        uint32_t(XML_DOC_UTF16BE_FILE | XML_DOC_NO_BOM)}) {
    SCOPED_TRACE(flags);
    XmlDocument doc(text);
    doc.SetDocFlags(flags);
    ASSERT_TRUE(doc.Save(path_)) << doc.ResultReport();
    XmlDocument back;
    ASSERT_TRUE(back.Load(path_)) << back.ResultReport();
    EXPECT_EQ(back.Text(), text);
    EXPECT_EQ(back.DocFlags(), flags);
    ASSERT_TRUE(back.FindElement("r"));
    EXPECT_EQ(back.AttributeValue("a"), "中文");
  }
}

TEST_F(XmlTextFile, LoadPutsFileResultsBeforeParseResults) {
  ASSERT_EQ(files().WriteFile(path_, "\xFF\xFE" + Utf16(u"<a><b></a>", false)),
            Platform::ERROR_SUCCESS);
  XmlDocument doc;
  EXPECT_FALSE(doc.Load(path_));
  EXPECT_EQ(doc.ResultReport(),
            "<read encoding=\"UTF-16LE\" length=\"22\"/><converted_from encoding=\"UTF-16LE\" "
            "length=\"20\"/>"
            "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"6\"/>");
  EXPECT_TRUE(doc.FindElement("a"));
}

TEST_F(XmlTextFile, FileErrorsCarryTheSystemMessageAndNumber) {
  std::string text = "stale", report;
  EXPECT_FALSE(XmlDocument::ReadTextFile(u"C:\\docs\\missing.xml", &text, &report));
  EXPECT_EQ(text, "");
  EXPECT_EQ(report, "<file_error msg=\"The system cannot find the file specified.\" n=\"2\"/>");

  report.clear();
  EXPECT_FALSE(XmlDocument::WriteTextFile(u"C:\\nowhere\\deeper\\x.xml", "<a/>", &report));
  EXPECT_EQ(report, "<file_error msg=\"The system cannot find the path specified.\" n=\"3\"/>");

  // A folder is not a file.
  report.clear();
  EXPECT_FALSE(XmlDocument::ReadTextFile(u"C:\\docs", &text, &report));
  EXPECT_EQ(report.rfind("<file_error msg=\"", 0), 0u) << report;

  XmlDocument doc("<a/>");
  EXPECT_FALSE(doc.Load(u"C:\\docs\\missing.xml"));
  EXPECT_EQ(
      doc.ResultReport(),
      "<file_error msg=\"The system cannot find the file specified.\" n=\"2\"/><no_root_element/>");
  EXPECT_FALSE(doc.FindElement("a"));
}

}  // namespace
}  // namespace Kestrane::Config
