// A small XML document that works directly on its text: the text is indexed
// once into a flat array of element positions, a current position moves over
// that index, and element data and attributes are decoded only when read.
// Problems never fail hard: they are written to the result report and the
// part that could be indexed stays usable, whatever bytes the text holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Config {

// Document flags: how the document's file is (or is to be) encoded.
enum : uint32_t {
  XML_DOC_UTF8_BOM = 0x1,      // UTF-8 with a byte-order mark
  XML_DOC_UTF16LE_FILE = 0x2,  // UTF-16, little-endian
  XML_DOC_UTF16BE_FILE = 0x4,  // UTF-16, big-endian
  XML_DOC_NO_BOM = 0x8,        // a UTF-16 file without byte-order mark
  XML_DOC_ANSI_FILE = 0x10,    // the ANSI code page (GBK), no declaration says so
};

// The ANSI code page of the program's users.
inline constexpr std::string_view kAnsiCodePage = "GBK";

class XmlDocument {
 public:
  XmlDocument();
  explicit XmlDocument(std::string_view text);

  // Replaces the document text and indexes it; true when it is well formed
  // (nothing was reported). The position goes back to the document level.
  bool SetText(std::string_view text);
  const std::string& Text() const { return text_; }

  // Moves to the next element of the current level after the main position
  // whose tag name is `name` (any element when `name` is empty). A name
  // beginning with "?" finds a processing instruction of that target, for
  // example "?xml" the declaration. False, and no move, when there is none.
  bool FindElement(std::string_view name = {});
  // Descends into the main position: its children become the current level,
  // before the first of them. False when there is no main element.
  bool EnterElement();
  // Back to before the first element of the current level.
  void ResetPosition();
  // Up one level: the parent becomes the main position again. False at the
  // document level.
  bool LeaveElement();

  // Tag name and text offset (of its "<") of the main position, for tools
  // that say where something stands; empty and npos without one.
  std::string_view ElementName() const;
  size_t ElementOffset() const;
  // Character data of the main position (text and CDATA sections directly
  // inside it, references decoded); empty when there is none.
  std::string ElementText() const;
  // Value of the first attribute of that name, decoded; empty when missing.
  std::string AttributeValue(std::string_view name) const;
  // The n-th attribute (from 0) of the main position, an element or a
  // processing instruction; false past the last or without a main position.
  bool AttributeAt(size_t n, std::string* name, std::string* value) const;

  const std::string& ResultReport() const { return report_; }

  // The text as CDATA sections; "]]>" inside it is split over two sections.
  static std::string WrapCData(std::string_view text);
  // The encoding a document or HTML page declares at its start; empty when
  // it declares none.
  static std::string SniffEncoding(std::string_view text);

  // Text files. Reading converts the file's encoding (UTF-8, UTF-16 of either
  // byte order with or without byte-order mark, a declared or the ANSI code
  // page) to UTF-8 and sets XML_DOC_* flags that say what it was; writing
  // converts UTF-8 text back as the flags (or else the text's declaration)
  // ask. Every step is appended to `report` (may be null). False when the
  // file could not be read or written; conversion problems only report.
  static bool ReadTextFile(Platform::WStringView path, std::string* text,
                           std::string* report = nullptr, uint32_t* flags = nullptr);
  static bool WriteTextFile(Platform::WStringView path, std::string_view text,
                            std::string* report = nullptr, uint32_t flags = 0);

  // The document read from a file and indexed; the report holds the file's
  // results before the parse results. True when read and well formed.
  bool Load(Platform::WStringView path);
  // The document text written to a file in the encoding of the document flags.
  bool Save(Platform::WStringView path);

  uint32_t DocFlags() const { return flags_; }
  void SetDocFlags(uint32_t flags) { flags_ = flags; }

 private:
  enum class Kind : uint8_t { Document, Element, ProcessingInstruction };
  // One indexed element. Links are indexes into `elements_`, 0 = none.
  struct ElementPos {
    size_t start = 0;         // offset of its "<"
    size_t length = 0;        // up to the end of its end tag (or where it was cut off)
    size_t contentStart = 0;  // just after the start tag
    size_t contentEnd = 0;    // at its end tag
    uint32_t parent = 0;
    uint32_t firstChild = 0;
    uint32_t nextSibling = 0;
    uint32_t nameLength = 0;
    Kind kind = Kind::Document;
    bool empty = false;  // "<name/>"; processing instructions count as empty
  };

  bool Parse();
  size_t NameStart(uint32_t i) const {
    return elements_[i].start + (elements_[i].kind == Kind::ProcessingInstruction ? 2 : 1);
  }
  std::string_view NameOf(uint32_t i) const {
    return std::string_view(text_).substr(NameStart(i), elements_[i].nameLength);
  }
  // The attribute area of a start tag or processing instruction.
  size_t AttributesEnd(uint32_t i) const {
    return elements_[i].contentStart - (elements_[i].empty ? 2 : 1);
  }

  std::string text_;
  std::string report_;
  std::vector<ElementPos> elements_;
  uint32_t parent_ = 0;
  uint32_t main_ = 0;
  uint32_t child_ = 0;
  uint32_t flags_ = 0;
  // Where the last AttributeAt stopped, so that reading the attributes one
  // after another walks the tag once: the element, the index of its next
  // attribute and the offset that attribute is searched from.
  mutable uint32_t attrElement_ = 0;
  mutable size_t attrNext_ = 0;
  mutable size_t attrOffset_ = 0;
};

}  // namespace Kestrane::Config
