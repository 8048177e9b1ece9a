// The XML document layer on arbitrary text: indexing, a full walk over every
// level with every read, the report limit, CDATA wrapping and the encoding
// sniffer. The walk visits each element once, so it ends on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/xml_document.h"
#include "fuzz/fuzz_check.h"

using Kestrane::Config::XmlDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  XmlDocument doc;
  const bool wellFormed = doc.SetText(text);
  FUZZ_CHECK(doc.Text() == text);
  const std::string& report = doc.ResultReport();
  FUZZ_CHECK(wellFormed == report.empty());
  // Results are only added while the report is at most 999 characters.
  if (!report.empty()) FUZZ_CHECK(report.rfind("<") <= 999);

  size_t elements = 0;
  int depth = 0;
  std::string name, value;
  for (;;) {
    if (!doc.FindElement()) {
      if (!doc.LeaveElement()) break;
      FUZZ_CHECK(--depth >= 0);
      continue;
    }
    ++elements;
    FUZZ_CHECK(elements <= size / 3);  // "<a>" at least
    const std::string content = doc.ElementText();
    FUZZ_CHECK(content.size() <= size * 4);
    for (size_t i = 0; doc.AttributeAt(i, &name, &value); ++i) {
      FUZZ_CHECK(i < size);
      // The first attribute of a name is the one looked up by that name.
      std::string earlier;
      bool seen = false;
      for (size_t j = 0; j < i && doc.AttributeAt(j, &earlier, nullptr); ++j)
        seen |= earlier == name;
      if (!seen) FUZZ_CHECK(doc.AttributeValue(name) == value);
    }
    FUZZ_CHECK(doc.EnterElement());
    ++depth;
  }
  FUZZ_CHECK(depth == 0);
  if (doc.FindElement("?xml")) doc.AttributeValue("encoding");

  // CDATA sections read back as the text they wrap (line ends aside).
  if (text.find('\r') == std::string_view::npos) {
    XmlDocument wrapped("<a>" + XmlDocument::WrapCData(text) + "</a>");
    FUZZ_CHECK(wrapped.ResultReport().empty());
    FUZZ_CHECK(wrapped.FindElement("a"));
    FUZZ_CHECK(wrapped.ElementText() == text);
  }
  XmlDocument::SniffEncoding(text);
  return 0;
}
