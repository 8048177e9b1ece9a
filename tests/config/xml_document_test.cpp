/*
 * Checks the XmlDocument parser and cursor. SetText keeps the text exactly as given, indexes
 * whatever it can and returns whether the text was well formed, while ResultReport collects one
 * self-closing tag per problem, with byte offsets, until the report passes a length limit.
 * Navigation keeps one current position per level: FindElement searches forward from it among
 * siblings, EnterElement and LeaveElement move between levels, ResetPosition goes back to before
 * the first sibling, and ElementText, ElementName, ElementOffset, AttributeValue and AttributeAt
 * read the element at the position. The static helpers WrapCData and SniffEncoding are checked on
 * their own, and the last group feeds deep, long or broken input that must finish without
 * recursion or quadratic work.
 */
#include "config/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kestrane::Config {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Parse results

struct ParseCase {
  // Label for the case, printed by PrintTo in place of the text, which may hold zero bytes or
  // invalid UTF-8.
  const char* what;
  std::string text;
  bool wellFormed;
  // The exact concatenation of result tags expected from ResultReport, and empty when the text is
  // well formed.
  std::string report;
};

// Test names show what the case is about, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class ParseResults : public ::testing::TestWithParam<ParseCase> {};

// Text() must return the input unchanged whether or not the parse succeeded.
TEST_P(ParseResults, ReportSaysWhatWasWrong) {
  const ParseCase& c = GetParam();
  XmlDocument doc;
  EXPECT_EQ(doc.SetText(c.text), c.wellFormed);
  EXPECT_EQ(doc.ResultReport(), c.report);
  EXPECT_EQ(doc.Text(), c.text);
}

// Offsets are byte positions of the "<" that starts a construct: in "<a></b></a>" the stray end
// tag starts at 3. offset2 of unended_start_tag is where the element was found still open: 6 in
// "<a><b></a>" is the "<" of "</a>", and in "<a><b>" it is 6, the text's length. A digit after "<"
// makes the "<" plain text, so "<1a/>" has no root. Unterminated tags are reported first, then
// open elements from the outermost inward.
INSTANTIATE_TEST_SUITE_P(
    Xml, ParseResults,
    ::testing::Values(
        ParseCase{"empty", "", false, "<no_root_element/>"},
        ParseCase{"blank", " \r\n\t", false, "<no_root_element/>"},
        ParseCase{"only text", "just text", false, "<no_root_element/>"},
        ParseCase{"digit after <", "<1a/>", false, "<no_root_element/>"},
        ParseCase{"declaration, comment and instruction around the root",
                  "<?xml version=\"1.0\"?>\n<a/>\n<!-- c -->\n<?pi x?>", true, ""},
        ParseCase{"two roots", "<a/><b/>", false, "<root_has_sibling/>"},
        ParseCase{"lone end tag", "</x><a/>", false, "<lone_end_tag tagname=\"x\" offset=\"0\"/>"},
        ParseCase{"lone end tag inside", "<a></b></a>", false,
                  "<lone_end_tag tagname=\"b\" offset=\"3\"/>"},
        ParseCase{"end tag after the root", "<a><b/></a></a>", false,
                  "<lone_end_tag tagname=\"a\" offset=\"11\"/>"},
        ParseCase{"tag name escaped in the report", "<a></x\"y></a>", false,
                  "<lone_end_tag tagname=\"x&quot;y\" offset=\"3\"/>"},
        ParseCase{"end tag closes an outer element", "<a><b></a>", false,
                  "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"6\"/>"},
        ParseCase{"lone end tag, then an outer end tag", "<a><b></c></a>", false,
                  "<lone_end_tag tagname=\"c\" offset=\"6\"/>"
                  "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"10\"/>"},
        ParseCase{"open at the end", "<a><b>", false,
                  "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"6\"/>"
                  "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"6\"/>"},
        ParseCase{"cut in a start tag", "<a x='1'", false,
                  "<unterminated_tag_syntax type=\"start_tag\" offset=\"0\"/><no_root_element/>"},
        ParseCase{"cut in a quoted value", "<a x='1>", false,
                  "<unterminated_tag_syntax type=\"start_tag\" offset=\"0\"/><no_root_element/>"},
        ParseCase{"cut in an end tag", "<a></a", false,
                  "<unterminated_tag_syntax type=\"end_tag\" offset=\"3\"/>"
                  "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"6\"/>"},
        ParseCase{"cut in an instruction", "<a><?pi", false,
                  "<unterminated_tag_syntax type=\"processing_instruction\" offset=\"3\"/>"
                  "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"7\"/>"},
        ParseCase{"cut in a comment", "<a><!-- x", false,
                  "<unterminated_tag_syntax type=\"comment\" offset=\"3\"/>"
                  "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"9\"/>"},
        ParseCase{"cut in a CDATA section", "<a><![CDATA[x]]", false,
                  "<unterminated_tag_syntax type=\"cdata_section\" offset=\"3\"/>"
                  "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"15\"/>"},
        ParseCase{"cut in a document type", "<!DOCTYPE a [ <!ENTITY e 'x'>", false,
                  "<unterminated_tag_syntax type=\"document_type\" offset=\"0\"/>"
                  "<no_root_element/>"},
        ParseCase{"lone < at the end", "<a>x <", false,
                  "<unterminated_tag_syntax type=\"tag\" offset=\"5\"/>"
                  "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"6\"/>"},
        ParseCase{"<! at the end", "<!", false,
                  "<unterminated_tag_syntax type=\"tag\" offset=\"0\"/><no_root_element/>"},
        ParseCase{"<!- without a second -", "<a><!-x></a>", false,
                  "<comment_tag_syntax offset=\"3\"/>"},
        ParseCase{"<![ without C", "<a><![x]></a>", false, "<cdata_section_syntax offset=\"3\"/>"},
        ParseCase{"<! and another letter", "<a><!x></a>", false,
                  "<exclamation_tag_syntax offset=\"3\"/>"},
        ParseCase{"stray < and &", "<a>1 < 2 && 3 <= 4</a>", true, ""},
        ParseCase{"> inside quoted values", "<a b=\"x>y\" c='\"'/>", true, ""},
        ParseCase{"document type with internal subset",
                  "<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ]> -->]><a/>", true, ""},
        ParseCase{"non-ASCII names", "<名 属性=\"值\">x</名>", true, ""},
        ParseCase{"start tag characters", "<A><_b/><:c/><z/></A>", true, ""},
        ParseCase{"zero bytes", "<a>\0<b/>\0</a>"s, true, ""},
        ParseCase{"invalid UTF-8", "<a \xFF=\"\xC0\">\xE4\xB8</a>", true, ""},
        ParseCase{"attributes without values or quotes", "<a b c=d e = 'f' g=/>", true, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      // Parameter names must be identifiers, so cases are numbered rather than named after their
      // text.
      return "Case" + std::to_string(info.index);
    });

TEST(XmlReport, TakesNoResultsPastItsLimitButTheParseGoesOn) {
  std::string text = "<r>";
  // 200 stray end tags, each adding a result of about 40 characters, far more than the report may
  // hold.
  for (int i = 0; i < 200; ++i) text += "</x" + std::to_string(i) + ">";
  text += "<a>found</a></r>";
  XmlDocument doc;
  EXPECT_FALSE(doc.SetText(text));
  const std::string& report = doc.ResultReport();
  // A report longer than 999 shows that the last result was accepted while the report was still
  // under the limit and carried it past.
  ASSERT_GT(report.size(), 999u);
  // Results are added only while the report is at most 999 characters long.
  const size_t last = report.rfind('<');
  EXPECT_LE(last, 999u);
  EXPECT_EQ(report.compare(last, 22, "<lone_end_tag tagname="), 0);
  // The 200th stray tag came long after the report was full, so it never appears.
  EXPECT_EQ(report.find("x199"), std::string::npos);
  // The parse went on past the dropped results and still indexed a after the stray tags.
  ASSERT_TRUE(doc.FindElement("r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("a"));
  EXPECT_EQ(doc.ElementText(), "found");
}

TEST(XmlReport, NoRootResultIsDroppedOnceTheReportIsFull) {
  std::string text;
  // 100 results of about 38 characters each fill the report, so the closing no_root_element result
  // is dropped like any other.
  for (int i = 0; i < 100; ++i) text += "</x>";
  XmlDocument doc;
  EXPECT_FALSE(doc.SetText(text));
  EXPECT_EQ(doc.ResultReport().find("no_root_element"), std::string::npos);
  EXPECT_FALSE(doc.FindElement());
}

// ---------------------------------------------------------------------------
// Navigation

constexpr char kConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<checkitems version="3" base="http://bank/download/">
  <config type="registry">
    <entry key="a">HKLM\A</entry>
    <entry key="b">HKLM\B</entry>
  </config>
  <data name="time_svr1">ntp1</data>
  <item name="one"><detect dtype="file"/><installer md5="m">setup.exe</installer></item>
  <data name="time_svr2">ntp2</data>
  <item name="two"/>
</checkitems>
)";

TEST(XmlNavigation, WalksLevelsWithTheCurrentPosition) {
  XmlDocument doc(kConfig);
  EXPECT_EQ(doc.ResultReport(), "");
  ASSERT_TRUE(doc.FindElement("checkitems"));
  EXPECT_EQ(doc.AttributeValue("version"), "3");
  // checkitems has no later sibling, so the search fails and the position stays on checkitems.
  EXPECT_FALSE(doc.FindElement("checkitems"));
  EXPECT_EQ(doc.AttributeValue("version"), "3") << "a failed search does not move";

  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("config"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("entry"));
  EXPECT_EQ(doc.ElementText(), "HKLM\\A");
  ASSERT_TRUE(doc.FindElement("entry"));
  EXPECT_EQ(doc.AttributeValue("key"), "b");
  // After the last entry the search fails and the position stays on the second entry, which
  // ElementText then reads.
  EXPECT_FALSE(doc.FindElement("entry"));
  EXPECT_EQ(doc.ElementText(), "HKLM\\B");
  // ResetPosition acts only on the current level: the next search starts again from the first
  // entry inside config.
  doc.ResetPosition();
  ASSERT_TRUE(doc.FindElement("entry"));
  EXPECT_EQ(doc.AttributeValue("key"), "a");
  // Leaving makes the parent element, config, the position again.
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.AttributeValue("type"), "registry");

  // The search goes on after the current position: the item before the
  // second data element is passed over.
  ASSERT_TRUE(doc.FindElement("data"));
  ASSERT_TRUE(doc.FindElement("data"));
  EXPECT_EQ(doc.ElementText(), "ntp2");
  ASSERT_TRUE(doc.FindElement("item"));
  EXPECT_EQ(doc.AttributeValue("name"), "two");
  EXPECT_FALSE(doc.FindElement("item"));

  doc.ResetPosition();
  ASSERT_TRUE(doc.FindElement("item"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("installer"));
  EXPECT_EQ(doc.ElementText(), "setup.exe");
  // Searches only go forward, and the position is already on installer, which comes after detect.
  EXPECT_FALSE(doc.FindElement("detect")) << "detect stands before the installer";
  doc.ResetPosition();
  EXPECT_TRUE(doc.FindElement("detect"));
  EXPECT_EQ(doc.AttributeValue("dtype"), "file");
  ASSERT_TRUE(doc.LeaveElement());
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.AttributeValue("base"), "http://bank/download/");
  // At the document level there is nothing to leave.
  EXPECT_FALSE(doc.LeaveElement());
}

TEST(XmlNavigation, EmptyElementsAndTheDocumentLevel) {
  XmlDocument doc(kConfig);
  // Before any FindElement the document level has no position, so entering fails and every reader
  // gives an empty result.
  EXPECT_FALSE(doc.EnterElement()) << "no main position yet";
  EXPECT_FALSE(doc.LeaveElement());
  EXPECT_EQ(doc.ElementText(), "");
  EXPECT_EQ(doc.AttributeValue("version"), "");
  std::string name, value;
  EXPECT_FALSE(doc.AttributeAt(0, &name, &value));

  ASSERT_TRUE(doc.FindElement("checkitems"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("item"));
  ASSERT_TRUE(doc.FindElement("item"));
  // item "two" is self-closing; entering it gives a level with no children, and leaving returns to
  // the item.
  ASSERT_TRUE(doc.EnterElement()) << "an empty element can be entered";
  EXPECT_FALSE(doc.FindElement());
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.AttributeValue("name"), "two");

  // Any element, in order, with an empty name.
  doc.ResetPosition();
  std::vector<std::string> names;
  // An empty name matches any element; the first attribute of each, read at the checkitems level,
  // gives config's type and the name of every data and item, in document order.
  while (doc.FindElement()) {
    doc.AttributeAt(0, &name, &value);
    names.push_back(value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"registry", "time_svr1", "one", "time_svr2", "two"}));
}

// Tools that say where something stands read the main position's name
// and the offset of its "<", even in a document that is not well formed.
TEST(XmlNavigation, NameAndOffsetOfTheMainPosition) {
  // The stray </x> makes this text malformed, yet names and offsets of what was indexed are still
  // read.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<a>\n <b x=\"1\"/>\n <c><d>t</d></c></x>\n</a>";
  XmlDocument doc(text);
  // With no position yet, the name is empty and the offset is npos.
  EXPECT_EQ(doc.ElementName(), "");
  EXPECT_EQ(doc.ElementOffset(), std::string::npos);
  ASSERT_TRUE(doc.FindElement());
  EXPECT_EQ(doc.ElementName(), "a");
  EXPECT_EQ(doc.ElementOffset(), text.find("<a>"));
  ASSERT_TRUE(doc.EnterElement());
  // Just after entering, the new level has no position until the first FindElement.
  EXPECT_EQ(doc.ElementOffset(), std::string::npos) << "before the first child";
  std::vector<std::pair<std::string, size_t>> seen;
  while (doc.FindElement()) seen.emplace_back(doc.ElementName(), doc.ElementOffset());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{{"b", text.find("<b")},
                                                               {"c", text.find("<c>")}}));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("d"));
  EXPECT_EQ(doc.ElementOffset(), text.find("<d>"));
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.ElementName(), "c");
}

// The declaration is found by the name "?xml"; its pseudo-attributes read like attributes, but it
// has no text and cannot be entered.
TEST(XmlNavigation, DeclarationAttributes) {
  XmlDocument doc(kConfig);
  ASSERT_TRUE(doc.FindElement("?xml"));
  std::string name, value;
  ASSERT_TRUE(doc.AttributeAt(0, &name, &value));
  EXPECT_EQ(name + "=" + value, "version=1.0");
  ASSERT_TRUE(doc.AttributeAt(1, &name, &value));
  EXPECT_EQ(name + "=" + value, "encoding=UTF-8");
  EXPECT_FALSE(doc.AttributeAt(2, &name, &value));
  EXPECT_EQ(doc.AttributeValue("encoding"), "UTF-8");
  EXPECT_EQ(doc.ElementText(), "");
  EXPECT_FALSE(doc.EnterElement());
  // Elements are still found after it.
  EXPECT_TRUE(doc.FindElement("checkitems"));
  // The search continues after checkitems, and the declaration lies before it.
  EXPECT_FALSE(doc.FindElement("?xml"));
}

TEST(XmlNavigation, MalformedDocumentsKeepWhatWasIndexed) {
  XmlDocument doc;
  // Two roots make the text malformed, but both elements are indexed and found.
  EXPECT_FALSE(doc.SetText("<a>1</a><b>2</b>"));
  ASSERT_TRUE(doc.FindElement("a"));
  EXPECT_EQ(doc.ElementText(), "1");
  ASSERT_TRUE(doc.FindElement("b"));
  EXPECT_EQ(doc.ElementText(), "2");

  // The stray </x> inside r is skipped, and the a after it is still a child of r.
  EXPECT_FALSE(doc.SetText("<r></x><a>after</a></r>"));
  ASSERT_TRUE(doc.FindElement("r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("a"));
  EXPECT_EQ(doc.ElementText(), "after");

  // a is never closed, yet its own text is "text" plus "more", and the text of child b is left
  // out.
  EXPECT_FALSE(doc.SetText("<r><a>text<b>in</b>more"));
  ASSERT_TRUE(doc.FindElement("r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("a"));
  EXPECT_EQ(doc.ElementText(), "textmore");
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("b"));
  EXPECT_EQ(doc.ElementText(), "in");

  // A new text starts at the document level again.
  EXPECT_TRUE(doc.SetText("<z/>"));
  EXPECT_FALSE(doc.LeaveElement());
  EXPECT_TRUE(doc.FindElement("z"));
}

// ---------------------------------------------------------------------------
// Element text and attributes

struct TextCase {
  std::string xml;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.xml); }

class ElementTextOf : public ::testing::TestWithParam<TextCase> {};

TEST_P(ElementTextOf, Root) {
  XmlDocument doc(GetParam().xml);
  ASSERT_TRUE(doc.FindElement()) << doc.ResultReport();
  EXPECT_EQ(doc.ElementText(), GetParam().text);
}

// Predefined and numeric references are decoded once, in decimal or lowercase-x hex with leading
// zeros allowed; "&amp;lt;" becomes "&lt;", not "<". References XML rejects (code point 0,
// surrogates, values above 0x10FFFF, empty digits, uppercase X, a missing ";") stay as written.
// CDATA is taken raw, comments, instructions and child elements are dropped, CRLF and a lone CR
// become LF in text and CDATA alike, and bytes that are not valid UTF-8 pass through.
INSTANTIATE_TEST_SUITE_P(
    Xml, ElementTextOf,
    ::testing::Values(TextCase{"<a>plain</a>", "plain"}, TextCase{"<a/>", ""},
                      TextCase{"<a></a>", ""},
                      TextCase{"<a>&lt;&gt;&amp;&apos;&quot;</a>", "<>&'\""},
                      TextCase{"<a>&#65;&#x42;&#x4e2d;&#128512;&#0065;</a>", "AB中😀A"},
                      TextCase{"<a>&amp;lt;</a>", "&lt;"},
                      // Not references XML knows: kept as written.
                      TextCase{"<a>&bogus; & &#0; &#xD800; &#x110000; &#; &#x; &#X41; &lt</a>",
                               "&bogus; & &#0; &#xD800; &#x110000; &#; &#x; &#X41; &lt"},
                      TextCase{"<a>x<![CDATA[<b>&amp;</b>]]>y</a>", "x<b>&amp;</b>y"},
                      TextCase{"<a>x<![CDATA[]]]]><![CDATA[>]]>y</a>", "x]]>y"},
                      TextCase{"<a>1<!-- <b>c</b> -->2<?p i?>3</a>", "123"},
                      TextCase{"<a>one<b>skip<c>deeper</c></b>two<c/>three</a>", "onetwothree"},
                      TextCase{"<a>l1\r\nl2\rl3\n</a>", "l1\nl2\nl3\n"},
                      TextCase{"<a><![CDATA[c1\r\nc2]]></a>", "c1\nc2"},
                      TextCase{"<a>1 < 2 & 3</a>", "1 < 2 & 3"},
                      TextCase{"<a>  spaced  </a>", "  spaced  "},
                      TextCase{"<a>\xE4\xB8\xAD\xFF</a>", "\xE4\xB8\xAD\xFF"}));

struct AttributeCase {
  std::string tag;
  std::string name;
  std::string value;
};

void PrintTo(const AttributeCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.tag) << " " << ::testing::PrintToString(c.name);
}

class AttributeValueOf : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeValueOf, Root) {
  XmlDocument doc(GetParam().tag);
  ASSERT_TRUE(doc.FindElement()) << doc.ResultReport();
  EXPECT_EQ(doc.AttributeValue(GetParam().name), GetParam().value);
}

// Values may be double-quoted, single-quoted or unquoted, and "/" ends an unquoted one ("b=x/>"
// gives "x"); an attribute without a value reads as empty. Tab, LF and CRLF inside a value each
// become one space, while &#10; and &#9; stay a newline and a tab. Names match exactly and
// case-sensitively, so "bc" is not "b" and "B" is not "b", and a repeated name gives its first
// value.
INSTANTIATE_TEST_SUITE_P(
    Xml, AttributeValueOf,
    ::testing::Values(
        AttributeCase{"<a b=\"1\"/>", "b", "1"}, AttributeCase{"<a b='1'/>", "b", "1"},
        AttributeCase{"<a b = \"1\" />", "b", "1"}, AttributeCase{"<a b=1 c=2></a>", "c", "2"},
        AttributeCase{"<a b=x/>", "b", "x"}, AttributeCase{"<a checked c=\"1\"/>", "c", "1"},
        AttributeCase{"<a checked c=\"1\"/>", "checked", ""},
        AttributeCase{"<a b=\"&lt;&#x41;&amp;&quot;\"/>", "b", "<A&\""},
        AttributeCase{"<a b=\"x\ty\nz\r\nw\"/>", "b", "x y z w"},
        AttributeCase{"<a b=\"&#10;&#9;\"/>", "b", "\n\t"},
        AttributeCase{"<a b=\"x>y\"/>", "b", "x>y"},
        AttributeCase{"<a b=\"it's\" c='say \"hi\"'/>", "c", "say \"hi\""},
        AttributeCase{"<a b=\"1\" b=\"2\"/>", "b", "1"}, AttributeCase{"<a B=\"1\"/>", "b", ""},
        AttributeCase{"<a b=\"1\"/>", "c", ""}, AttributeCase{"<a bc=\"1\" b=\"2\"/>", "b", "2"},
        AttributeCase{"<a\nb\n=\n'1'\n></a>", "b", "1"}));

TEST(XmlAttributes, AttributeAtCountsEveryKindInOrder) {
  // One attribute of each kind: double-quoted, valueless, single-quoted, unquoted and with a
  // reference.
  XmlDocument doc("<a x=\"1\" y z='3' w=4 v=\"&amp;\"/>");
  ASSERT_TRUE(doc.FindElement("a"));
  std::vector<std::string> seen;
  std::string name, value;
  // Reads index after index until AttributeAt fails, which shows the count and the document order.
  for (size_t i = 0; doc.AttributeAt(i, &name, &value); ++i) seen.push_back(name + "=" + value);
  EXPECT_EQ(seen, (std::vector<std::string>{"x=1", "y=", "z=3", "w=4", "v=&"}));
}

// ---------------------------------------------------------------------------
// CDATA wrapping and encoding sniffing

TEST(XmlCData, WrapSplitsTheEndMarker) {
  // Each "]]>" is split between two sections: the first ends after "]]", the next begins with ">".
  // So "a]]>b" becomes "...a]]]]><![CDATA[>b]]>". A bare "]]" without ">" needs no split.
  const std::pair<std::string, std::string> cases[] = {
      {"", "<![CDATA[]]>"},
      {"abc", "<![CDATA[abc]]>"},
      {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"]]", "<![CDATA[]]]]>"},
  };
  for (const auto& [text, wrapped] : cases) {
    EXPECT_EQ(XmlDocument::WrapCData(text), wrapped);
    XmlDocument doc("<a>" + wrapped + "</a>");
    ASSERT_TRUE(doc.FindElement("a"));
    // Reading the wrapped sections back must give exactly the original text, split markers and
    // all.
    EXPECT_EQ(doc.ElementText(), text) << "the sections read back as the text";
  }
}

TEST(XmlSniff, DeclarationOrHtmlContentType) {
  // A declaration counts only at the start, after optional whitespace, and only if closed by "?>":
  // an instruction before it, or a cut declaration, gives "". An encoding attribute on an ordinary
  // element is ignored. For HTML, only a meta with http-equiv content-type (either case) whose
  // content names a charset counts, spaces around "=" allowed, and only inside a head: a meta in
  // the body, with or without a head, gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"GBK\"?><a/>", "GBK"},
      {"<?xml version='1.0' encoding='gb2312' ?>\n<a/>", "gb2312"},
      {"<?xml version=\"1.0\"?><a/>", ""},
      {"\n<?xml encoding=\"UTF-16\"?>", "UTF-16"},
      {"<?pi?><?xml encoding=\"GBK\"?>", ""},
      {"<a encoding=\"GBK\"/>", ""},
      {"", ""},
      {"<?xml encoding=\"GBK\"", ""},
      {"<!DOCTYPE html><html><head><title>t</title>"
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"></head></html>",
       "gb2312"},
      {"<HTML>\n<HEAD><META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html;charset = UTF-8\">",
       "UTF-8"},
      {"<html><head><meta name=\"x\" content=\"charset=big5\"></head></html>", ""},
      {"<html><head></head><body><meta http-equiv=\"Content-Type\" "
       "content=\"text/html; charset=gbk\"></body></html>",
       ""},
      {"<html><body><meta http-equiv=\"Content-Type\" content=\"charset=gbk\"></body></html>", ""},
  };
  for (const auto& [text, encoding] : cases) {
    EXPECT_EQ(XmlDocument::SniffEncoding(text), encoding) << text;
  }
}

// ---------------------------------------------------------------------------
// Hostile sizes: deep nesting walks without recursion, long runs of broken
// markup stay linear (a quadratic walk would not end within the test time).

TEST(XmlHostile, HundredThousandLevels) {
  constexpr int kDepth = 100000;
  std::string text;
  // Each level takes three bytes to open and four to close, so kDepth * 8 leaves room for both
  // plus "deep".
  text.reserve(kDepth * 8 + 8);
  for (int i = 0; i < kDepth; ++i) text += "<a>";
  text += "deep";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  XmlDocument doc;
  ASSERT_TRUE(doc.SetText(text)) << doc.ResultReport();
  int depth = 0;
  while (doc.FindElement("a") && doc.EnterElement()) ++depth;
  EXPECT_EQ(depth, kDepth);
  // The first leave returns to the innermost a, whose text is "deep".
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.ElementText(), "deep");
  // Starts at 1 to count the leave already made above; kDepth leaves in all bring the cursor back
  // to the document level.
  int up = 1;
  while (doc.LeaveElement()) ++up;
  EXPECT_EQ(up, kDepth);

  // Never closed: every level is reported (up to the limit) and still usable.
  text.resize(kDepth * 3);
  EXPECT_FALSE(doc.SetText(text));
  // kDepth unended elements would need far more than 1100 characters, so the limit holds for open
  // elements too.
  EXPECT_LT(doc.ResultReport().size(), 1100u);
  depth = 0;
  while (doc.FindElement("a") && doc.EnterElement()) ++depth;
  EXPECT_EQ(depth, kDepth);
}

TEST(XmlHostile, RunsOfBrokenMarkupStayLinear) {
  constexpr int kCount = 200000;
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  XmlDocument doc;
  // Stray end tags below a deep stack.
  EXPECT_FALSE(doc.SetText(repeat("<a>", kCount) + repeat("</b>", kCount)));
  // Stray end tags between new open elements.
  EXPECT_FALSE(doc.SetText(repeat("<a>", kCount) + repeat("<c></x>", kCount)));
  // End tags of an outer element after many open inner ones.
  EXPECT_FALSE(
      doc.SetText(repeat("<a>" + repeat("<b>", 10), kCount / 10) + repeat("</a>", kCount)));
  // Stray "<" and "&" in text, and many siblings.
  EXPECT_TRUE(
      doc.SetText("<r>" + repeat("1 < 2 & 3 <= 4 ", kCount) + repeat("<i/>", kCount) + "</r>"));
  ASSERT_TRUE(doc.FindElement("r"));
  // Each repeat is 15 characters and every stray "<" and "&" stays in the text, so the length is
  // 15 * kCount.
  EXPECT_EQ(doc.ElementText().size(), 15u * kCount);
  ASSERT_TRUE(doc.EnterElement());
  int items = 0;
  while (doc.FindElement("i")) ++items;
  EXPECT_EQ(items, kCount);
  // Attributes read one after another, as the configuration loader copies them.
  ASSERT_TRUE(doc.SetText("<a" + repeat(" n=\"v\"", kCount) + "/>"));
  ASSERT_TRUE(doc.FindElement("a"));
  std::string name, value;
  size_t attributes = 0;
  while (doc.AttributeAt(attributes, &name, &value)) ++attributes;
  EXPECT_EQ(attributes, size_t(kCount));
  // After reading forward to the end, a smaller index must still succeed, with the reading
  // starting over from the first attribute.
  EXPECT_TRUE(doc.AttributeAt(7, &name, &value)) << "an earlier index reads from the start again";
  // Unterminated quotes and comments.
  EXPECT_FALSE(doc.SetText(repeat("<a b='", kCount)));
  EXPECT_FALSE(doc.SetText(repeat("<!-", kCount)));
  EXPECT_FALSE(doc.SetText(repeat("<![", kCount)));
  EXPECT_FALSE(doc.SetText(repeat("<!-- -- ", kCount)));
}

TEST(XmlHostile, HundredMegabyteText) {
  std::string text = "<r>";
  const std::string line = "0123456789 abcdefghij < klmnopqrstuvwxyz & ABCDEFGHIJKLMNOPQRSTU\n";
  // Lines of 65 bytes, about 1.6 million of them, fill close to 100 MiB; reserve avoids
  // reallocating while building.
  const size_t lines = 100 * 1024 * 1024 / line.size();
  text.reserve(lines * line.size() + 16);
  for (size_t i = 0; i < lines; ++i) text += line;
  text += "<e/></r>";
  XmlDocument doc;
  ASSERT_TRUE(doc.SetText(text));
  ASSERT_TRUE(doc.FindElement("r"));
  // Every stray "<" and "&" is kept, so the text is exactly the lines' bytes.
  EXPECT_EQ(doc.ElementText().size(), lines * line.size());
  ASSERT_TRUE(doc.EnterElement());
  // The element after the long text is still indexed as a child of r.
  EXPECT_TRUE(doc.FindElement("e"));
}

}  // namespace
}  // namespace Kestrane::Config
