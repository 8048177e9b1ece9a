/*
 * Indexes XML text for XmlDocument and decodes its data only when it is read. A Tokenizer cuts the
 * text into text, tag, comment, CDATA, processing-instruction and document-type tokens, and writes
 * each syntax problem to the report. Parse turns start tags and processing instructions into a
 * flat ElementPos array, linked by parent, first-child and next-sibling indexes, with index 0
 * standing for the document. The navigation methods move parent_, main_ and child_ over those
 * links, while ElementText, AttributeValue and AttributeAt scan the stored text again to decode
 * content and attributes. SniffEncoding reuses the tokenizer, without a report, to find a declared
 * encoding.
 */
#include "config/xml_document.h"

#include <cstring>
#include <limits>
#include <unordered_set>

#include "config/xml_report.h"
#include "platform/text.h"

namespace Kestrane::Config {

using Platform::AsciiEqualsNoCase;

// ---------------------------------------------------------------------------
// Report

void AddResult(std::string* report, std::string_view name, std::string_view textName,
               std::string_view text, std::string_view numberName, int64_t number,
               std::optional<int64_t> offset2) {
  // Once the report is longer than kReportLimit, nothing more is added. The check comes before
  // appending, so the last entry written may carry the report past the limit.
  if (!report || report->size() > kReportLimit) return;
  std::string& out = *report;
  out += '<';
  out += name;
  if (!textName.empty()) {
    out += ' ';
    out += textName;
    out += "=\"";
    // Only the text value is escaped, because std::to_string yields nothing but digits and a sign.
    out += Platform::EscapeMarkupAttribute(text);
    out += '"';
  }
  if (!numberName.empty()) {
    out += ' ';
    out += numberName;
    out += "=\"";
    out += std::to_string(number);
    out += '"';
  }
  // Only unended_start_tag sets this. For "<a><b></a>" it writes tagname "b", offset 3 (where
  // "<b>" starts) and offset2 6 (the "</a>" that cut it off).
  if (offset2) {
    out += " offset2=\"";
    out += std::to_string(*offset2);
    out += '"';
  }
  out += "/>";
}

// ---------------------------------------------------------------------------
// Tokenizer

namespace {

// Parse ignores Broken tokens and keeps indexing past them, but SniffEncoding gives up at the
// first one.
enum class TokenKind {
  Text,
  StartTag,
  EndTag,
  ProcessingInstruction,
  Comment,
  CDataSection,
  DocumentType,
  Broken,  // unterminated or bad syntax: reported, then skipped
};

// Offsets index the tokenizer's text. Only start tags, end tags and processing instructions set
// the name fields, so for other kinds the name is empty.
struct Token {
  TokenKind kind = TokenKind::Text;
  size_t start = 0;
  size_t end = 0;  // one past the last character
  size_t nameStart = 0;
  size_t nameLength = 0;
  bool empty = false;  // "<a/>"
};

// Only the four XML white-space characters count; other control bytes are part of names and
// values.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "<" followed by one of these begins a start tag: upper-case ASCII letters,
// "_", ":" and every code above 0x60 (lower case and all non-ASCII bytes).
inline bool IsStartTagChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // So in "a < b" or "x<3" the "<" stays text, while "<a", "<_x" and any byte of 0x61 or above
  // after "<" start markup.
  return (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u > 0x60;
}

// Characters that end a tag name.
struct NameEndTable {
  // Indexed by unsigned char so bytes above 0x7F are looked up safely. "?" is included so that in
  // "<?xml?>" the name ends before "?>".
  bool stop[256] = {};
  constexpr NameEndTable() {
    for (unsigned char c : {' ', '\t', '\n', '\r', '/', '>', '?'}) stop[c] = true;
  }
};
constexpr NameEndTable kNameEnd;

// Characters the start-tag scan stops at.
struct TagScanTable {
  // Quotes stop the scan so that a ">" inside a quoted attribute value does not end the tag.
  bool stop[256] = {};
  constexpr TagScanTable() {
    for (unsigned char c : {'>', '"', '\''}) stop[c] = true;
  }
};
constexpr TagScanTable kTagScan;

// Each Next returns one token and moves p_ to that token's end, so from the start position the
// tokens cover the text without gaps or overlaps.
class Tokenizer {
 public:
  // `end` limits the walk to a part of the text; results go to `report`
  // (may be null) and set `*broken`.
  Tokenizer(std::string_view text, size_t pos, std::string* report, bool* broken)
      : s_(text), p_(pos), report_(report), broken_(broken) {}

  // False only when the text is used up. For "ab<c>" it gives Text [0,2), then StartTag [2,5).
  // Text tokens are the longest runs before markup.
  bool Next(Token* t) {
    const size_t n = s_.size();
    if (p_ >= n) return false;
    const char* d = s_.data();
    // Text up to the next "<" that begins markup; a stray "<" stays text.
    size_t scan = p_;
    for (;;) {
      const void* lt = std::memchr(d + scan, '<', n - scan);
      if (!lt) {
        *t = Token{TokenKind::Text, p_, n};
        p_ = n;
        return true;
      }
      const size_t q = static_cast<const char*>(lt) - d;
      // A "<" as the very last character is not tested here; it goes to Markup, which reports it
      // as unterminated.
      if (q + 1 < n) {
        const char c = d[q + 1];
        if (c != '/' && c != '?' && c != '!' && !IsStartTagChar(c)) {
          scan = q + 1;
          continue;
        }
      }
      // When markup starts right at p_, no empty Text token is produced.
      if (q > p_) {
        *t = Token{TokenKind::Text, p_, q};
        p_ = q;
        return true;
      }
      break;
    }
    Markup(t);
    return true;
  }

 private:
  // Marks the walk broken and adds the entry. The "type" attribute is left off when `type` is
  // empty.
  void Report(std::string_view name, std::string_view type, size_t offset) {
    if (broken_) *broken_ = true;
    AddResult(report_, name, type.empty() ? std::string_view() : "type", type, "offset",
              static_cast<int64_t>(offset));
  }
  // The text ends inside the construct at `q`.
  void Unterminated(Token* t, size_t q, std::string_view type) {
    // Takes the rest of the text as one Broken token, so the next call to Next ends the walk.
    Report("unterminated_tag_syntax", type, q);
    *t = Token{TokenKind::Broken, q, s_.size()};
    p_ = s_.size();
  }
  // A bad construct: reported, then skipped up to its next ">".
  void BadSyntax(Token* t, size_t q, std::string_view result) {
    Report(result, {}, q);
    // Skipping only to the next ">" lets the rest of the document be tokenized normally after a
    // bad construct.
    const size_t gt = s_.find('>', q + 2);
    const size_t end = gt == std::string_view::npos ? s_.size() : gt + 1;
    *t = Token{TokenKind::Broken, q, end};
    p_ = end;
  }
  // Stops at white space, "/", ">", "?" or the end of the text. The name's characters are not
  // checked.
  size_t NameEnd(size_t from) const {
    const size_t n = s_.size();
    const char* d = s_.data();
    while (from < n && !kNameEnd.stop[static_cast<unsigned char>(d[from])]) ++from;
    return from;
  }
  // Ends a construct at `close` (searched from `from`); false when the text
  // ends first.
  bool Closed(Token* t, TokenKind kind, size_t q, size_t from, std::string_view close) {
    // The search starts after the opener, so in "<!-->" the opening dashes cannot close the
    // comment.
    const size_t at = s_.find(close, from);
    if (at == std::string_view::npos) return false;
    *t = Token{kind, q, at + close.size()};
    p_ = t->end;
    return true;
  }

  void Markup(Token* t) {
    const size_t q = p_;
    const size_t n = s_.size();
    const char* d = s_.data();
    // A "<" as the last character cannot start any construct.
    if (q + 1 >= n) return Unterminated(t, q, "tag");
    const char c = d[q + 1];
    if (c == '/') {
      // Anything between the name and ">" is ignored, so "</a x>" still closes "a".
      const size_t nameEnd = NameEnd(q + 2);
      const void* gt = std::memchr(d + nameEnd, '>', n - nameEnd);
      if (!gt) return Unterminated(t, q, "end_tag");
      *t = Token{TokenKind::EndTag, q, size_t(static_cast<const char*>(gt) - d) + 1, q + 2,
                 nameEnd - (q + 2)};
      p_ = t->end;
      return;
    }
    if (c == '?') {
      if (!Closed(t, TokenKind::ProcessingInstruction, q, q + 2, "?>")) {
        return Unterminated(t, q, "processing_instruction");
      }
      t->nameStart = q + 2;
      // Keeps the target name inside the token. For "<?xml?>", the end is 7 and NameEnd is 5, so
      // the name is "xml".
      t->nameLength = std::min(NameEnd(q + 2), t->end - 2) - (q + 2);
      // Marking processing instructions empty keeps Parse from opening them, and makes
      // AttributesEnd drop the two characters of "?>".
      t->empty = true;
      return;
    }
    if (c == '!') {
      if (q + 2 >= n) return Unterminated(t, q, "tag");
      const char c2 = d[q + 2];
      if (c2 == '-') {
        if (q + 3 >= n) return Unterminated(t, q, "comment");
        // "<!-" followed by anything but "-" is not a comment.
        if (d[q + 3] != '-') return BadSyntax(t, q, "comment_tag_syntax");
        if (!Closed(t, TokenKind::Comment, q, q + 4, "-->")) Unterminated(t, q, "comment");
        return;
      }
      if (c2 == '[') {
        if (q + 3 >= n) return Unterminated(t, q, "cdata_section");
        // Only the "C" is checked here; AppendCData later checks the whole "<![CDATA[" opener and
        // yields nothing for any other token.
        if (d[q + 3] != 'C') return BadSyntax(t, q, "cdata_section_syntax");
        if (!Closed(t, TokenKind::CDataSection, q, q + 3, "]]>")) {
          Unterminated(t, q, "cdata_section");
        }
        return;
      }
      // Any "<!D" is read as a document type declaration.
      if (c2 == 'D') return DocumentType(t, q);
      return BadSyntax(t, q, "exclamation_tag_syntax");
    }
    StartTag(t, q);
  }

  // "<!D...>", with an internal subset in brackets whose declarations,
  // quoted literals and comments may hold ">".
  void DocumentType(Token* t, size_t q) {
    const size_t n = s_.size();
    const char* d = s_.data();
    size_t i = q + 3;
    int depth = 0;
    while (i < n) {
      const char c = d[i];
      if (c == '"' || c == '\'') {
        const void* close = std::memchr(d + i + 1, c, n - i - 1);
        // An unclosed quote or comment breaks out of the loop and ends as an unterminated document
        // type.
        if (!close) break;
        i = static_cast<const char*>(close) - d + 1;
      } else if (c == '<' && s_.compare(i, 4, "<!--") == 0) {
        const size_t e = s_.find("-->", i + 4);
        if (e == std::string_view::npos) break;
        i = e + 3;
      } else if (c == '[') {
        ++depth, ++i;
      } else if (c == ']') {
        // A stray "]" never drives the depth below 0, so a later ">" can still end the
        // declaration.
        if (depth > 0) --depth;
        ++i;
      } else if (c == '>' && depth == 0) {
        *t = Token{TokenKind::DocumentType, q, i + 1};
        p_ = i + 1;
        return;
      } else {
        ++i;
      }
    }
    Unterminated(t, q, "document_type");
  }

  // Quoted runs are skipped whole, so `<a t="x>y">` ends at its final ">". A quote that never
  // closes makes the tag unterminated.
  void StartTag(Token* t, size_t q) {
    const size_t n = s_.size();
    const char* d = s_.data();
    const size_t nameEnd = NameEnd(q + 1);
    size_t i = nameEnd;
    for (;;) {
      while (i < n && !kTagScan.stop[static_cast<unsigned char>(d[i])]) ++i;
      if (i >= n) return Unterminated(t, q, "start_tag");
      const char c = d[i];
      if (c == '>') break;
      const void* close = std::memchr(d + i + 1, c, n - i - 1);
      if (!close) return Unterminated(t, q, "start_tag");
      i = static_cast<const char*>(close) - d + 1;
    }
    *t = Token{TokenKind::StartTag, q, i + 1, q + 1, nameEnd - (q + 1)};
    // "<a/>" gives nameEnd 2 and i 3, with d[2] == '/', so the tag is empty. "<a>" has i ==
    // nameEnd, so it is not.
    t->empty = i > nameEnd && d[i - 1] == '/';
    p_ = i + 1;
  }

  std::string_view s_;
  size_t p_;
  std::string* report_;
  bool* broken_;
};

// ---------------------------------------------------------------------------
// Attributes and decoding

struct AttributeSpan {
  std::string_view name;
  std::string_view raw;  // value as written, without quotes
};

// Walks the attributes of [from, to): name, optional "=" and a quoted or
// unquoted value. Stray quotes and "=" are skipped.
class AttributeWalker {
 public:
  // Cutting the text at `to` keeps every search inside the attribute area.
  AttributeWalker(std::string_view text, size_t from, size_t to)
      : s_(text.substr(0, to)), i_(from) {}
  size_t position() const { return i_; }

  // `a="1" b c=2` gives (a, "1"), (b, "") and (c, "2"). A name with no "=" gets an empty value,
  // and a missing closing quote takes the value to the end of the area. Names are never empty.
  bool Next(AttributeSpan* a) {
    const size_t n = s_.size();
    for (;;) {
      while (i_ < n && IsSpace(s_[i_])) ++i_;
      if (i_ >= n) return false;
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        const size_t close = s_.find(c, i_ + 1);
        i_ = close == std::string_view::npos ? n : close + 1;
        continue;
      }
      if (c == '=' || c == '/') {
        ++i_;
        continue;
      }
      break;
    }
    const size_t nameStart = i_;
    while (i_ < n) {
      const char c = s_[i_];
      if (IsSpace(c) || c == '=' || c == '/' || c == '"' || c == '\'') break;
      ++i_;
    }
    a->name = s_.substr(nameStart, i_ - nameStart);
    a->raw = {};
    size_t j = i_;
    while (j < n && IsSpace(s_[j])) ++j;
    // With no "=", i_ stays just after the name, so the next call starts reading from there.
    if (j >= n || s_[j] != '=') return true;
    ++j;
    while (j < n && IsSpace(s_[j])) ++j;
    if (j < n && (s_[j] == '"' || s_[j] == '\'')) {
      const size_t close = s_.find(s_[j], j + 1);
      const size_t end = close == std::string_view::npos ? n : close;
      a->raw = s_.substr(j + 1, end - j - 1);
      i_ = close == std::string_view::npos ? n : close + 1;
    } else {
      const size_t start = j;
      while (j < n && !IsSpace(s_[j])) ++j;
      a->raw = s_.substr(start, j - start);
      i_ = j;
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t i_;
};

// The reference at s[0] == '&'; answers its length (0 when it is not a
// reference XML knows, so that the "&" stays as written).
size_t DecodeReference(std::string_view s, std::string& out) {
  // Only the first 32 characters are searched for ";". A longer reference stays as written.
  const size_t semi = s.substr(0, 32).find(';');
  if (semi == std::string_view::npos) return 0;
  const std::string_view body = s.substr(1, semi - 1);
  if (body.size() >= 2 && body[0] == '#') {
    uint32_t cp = 0;
    // Only a lower-case "x" marks hexadecimal, so "&#X41;" fails on its "X" and stays as written.
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      uint32_t v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return 0;
      }
      cp = cp * (hex ? 16 : 10) + v;
      // Checking the limit after every digit keeps cp from overflowing, because 0x10FFFF * 16 + 15
      // still fits in 32 bits.
      if (cp > 0x10FFFF) return 0;
    }
    // Only characters XML allows.
    if (cp == 0 || (cp < 0x20 && cp != 0x9 && cp != 0xA && cp != 0xD) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
      return 0;
    }
    Platform::AppendUtf8(out, cp);
    // "&#65;" appends "A" and returns 5; "&#x41;" appends the same and returns 6.
    return semi + 1;
  }
  char c;
  if (body == "lt") {
    c = '<';
  } else if (body == "gt") {
    c = '>';
  } else if (body == "amp") {
    c = '&';
  } else if (body == "apos") {
    c = '\'';
  } else if (body == "quot") {
    c = '"';
  } else {
    // The names are case-sensitive, and "&nbsp;" or any other name stays as written.
    return 0;
  }
  out += c;
  return semi + 1;
}

// Decodes character data or an attribute value: line ends become "\n"
// and, in attribute values, every white-space character a space; then
// references are replaced.
void AppendDecoded(std::string& out, std::string_view raw, bool attribute) {
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    size_t j = i;
    while (j < n) {
      const char c = raw[j];
      if (c == '&' || c == '\r' || (attribute && (c == '\n' || c == '\t'))) break;
      ++j;
    }
    out.append(raw.data() + i, j - i);
    if (j >= n) break;
    const char c = raw[j];
    if (c == '&') {
      const size_t used = DecodeReference(raw.substr(j), out);
      if (used) {
        i = j + used;
        continue;
      }
      // An unknown reference keeps its "&", and the scan resumes right after it, so the rest is
      // copied as written.
      out += '&';
    } else if (c == '\r') {
      out += attribute ? ' ' : '\n';
      if (j + 1 < n && raw[j + 1] == '\n') ++j;
    } else {
      out += ' ';
    }
    i = j + 1;
  }
}

// CDATA content keeps everything but the line ends.
void AppendCData(std::string& out, std::string_view token) {
  constexpr std::string_view kOpen = "<![CDATA[";
  // Rejects a token too short to hold the opener and "]]>", and any "<![" token that is not a
  // CDATA section.
  if (token.substr(0, kOpen.size()) != kOpen || token.size() < kOpen.size() + 3) return;
  const std::string_view content = token.substr(kOpen.size(), token.size() - kOpen.size() - 3);
  size_t i = 0;
  while (i < content.size()) {
    const size_t cr = content.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(content.substr(i));
      break;
    }
    out.append(content.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < content.size() && content[i] == '\n') ++i;
  }
}

// Character data of [from, to), where nothing but text, CDATA, comments and
// processing instructions stand.
void AppendContent(std::string& out, std::string_view text, size_t from, size_t to) {
  if (from >= to) return;
  // Cutting the text at `to` makes the tokenizer stop where the next child element starts.
  // Comments and processing instructions add no text.
  const std::string_view part = text.substr(0, to);
  if (!std::memchr(part.data() + from, '<', to - from)) {
    AppendDecoded(out, part.substr(from), false);
    return;
  }
  // There is no report here, because any problem in this range was already reported by Parse.
  Tokenizer tokens(part, from, nullptr, nullptr);
  Token t;
  while (tokens.Next(&t)) {
    if (t.kind == TokenKind::Text) {
      AppendDecoded(out, part.substr(t.start, t.end - t.start), false);
    } else if (t.kind == TokenKind::CDataSection) {
      AppendCData(out, part.substr(t.start, t.end - t.start));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// XmlDocument

XmlDocument::XmlDocument() { SetText({}); }

XmlDocument::XmlDocument(std::string_view text) { SetText(text); }

bool XmlDocument::SetText(std::string_view text) {
  // Every offset in elements_ points into text_, so text_ is changed only here, right before it is
  // parsed again.
  text_.assign(text);
  report_.clear();
  return Parse();
}

bool XmlDocument::Parse() {
  const size_t n = text_.size();
  elements_.clear();
  elements_.shrink_to_fit();
  // Assumes about one element for every 64 bytes of text.
  elements_.reserve(n / 64 + 8);
  ElementPos doc;
  doc.length = n;
  doc.contentEnd = n;
  // Element 0 is the document. It spans the whole text and is the parent of every top-level node.
  elements_.push_back(doc);
  parent_ = main_ = child_ = 0;
  // Element indexes are reused after a new parse, so the AttributeAt cache is cleared here.
  attrElement_ = 0;

  bool broken = false;
  // Open elements, innermost last, and the last child linked under each.
  std::vector<uint32_t> open{0};
  std::vector<uint32_t> lastChild{0};
  // Names known not to be open: a run of stray end tags costs one stack
  // search per name, not one per tag.
  std::unordered_set<std::string_view> notOpen;
  const std::string_view text(text_);

  // contentEnd is the "<" of the end tag, and length runs to just past its ">".
  auto close = [&](uint32_t e, size_t contentEnd, size_t end) {
    elements_[e].contentEnd = contentEnd;
    elements_[e].length = end - elements_[e].start;
  };
  auto unended = [&](uint32_t e, size_t at) {
    broken = true;
    AddResult(&report_, "unended_start_tag", "tagname", NameOf(e), "offset",
              static_cast<int64_t>(elements_[e].start), static_cast<int64_t>(at));
    // An element left open ends, with no end tag, where the closing of its ancestor or the end of
    // the text begins.
    close(e, at, at);
  };

  Tokenizer tokens(text, 0, &report_, &broken);
  Token t;
  while (tokens.Next(&t)) {
    switch (t.kind) {
      case TokenKind::StartTag:
      case TokenKind::ProcessingInstruction: {
        // Once the index count reaches the uint32_t limit, later elements are not indexed.
        if (elements_.size() >= std::numeric_limits<uint32_t>::max()) break;
        const uint32_t e = static_cast<uint32_t>(elements_.size());
        ElementPos& pos = elements_.emplace_back();
        pos.start = t.start;
        pos.contentStart = t.end;
        pos.kind = t.kind == TokenKind::StartTag ? Kind::Element : Kind::ProcessingInstruction;
        pos.nameLength = static_cast<uint32_t>(
            std::min<size_t>(t.nameLength, std::numeric_limits<uint32_t>::max()));
        pos.parent = open.back();
        // lastChild makes each new node link into its sibling chain without walking that chain.
        if (lastChild.back()) {
          elements_[lastChild.back()].nextSibling = e;
        } else {
          elements_[pos.parent].firstChild = e;
        }
        lastChild.back() = e;
        // Empty elements and processing instructions never go on the open stack, so they cannot
        // hold children.
        if (t.empty) {
          pos.empty = true;
          pos.contentEnd = t.end;
          pos.length = t.end - t.start;
        } else {
          open.push_back(e);
          lastChild.push_back(0);
          // Once a name is open again, it is taken out of notOpen so that its end tag is searched
          // for.
          if (!notOpen.empty()) notOpen.erase(NameOf(e));
        }
        break;
      }
      case TokenKind::EndTag: {
        const std::string_view name = text.substr(t.nameStart, t.nameLength);
        // Handles the common case, an end tag that matches the innermost open element, without a
        // search.
        if (open.size() > 1 && NameOf(open.back()) == name) {
          close(open.back(), t.start, t.end);
          open.pop_back();
          lastChild.pop_back();
          break;
        }
        size_t k = 0;
        if (!notOpen.count(name)) {
          // Searches from the innermost element outward and never matches the document at index 0.
          for (size_t i = open.size(); i-- > 1;) {
            if (NameOf(open[i]) == name) {
              k = i;
              break;
            }
          }
        }
        // In "<a></b></a>", "</b>" is reported as lone_end_tag and then ignored, and "</a>" still
        // closes "a".
        if (k == 0) {
          broken = true;
          notOpen.insert(name);
          AddResult(&report_, "lone_end_tag", "tagname", name, "offset",
                    static_cast<int64_t>(t.start));
          break;
        }
        // The end tag closes an outer element: the ones inside it were left open.
        for (size_t i = k + 1; i < open.size(); ++i) unended(open[i], t.start);
        close(open[k], t.start, t.end);
        open.resize(k);
        lastChild.resize(k);
        break;
      }
      default:
        break;
    }
  }
  // Elements still open when the text ends are closed at the end of the text and reported.
  for (size_t i = 1; i < open.size(); ++i) unended(open[i], n);

  uint32_t root = elements_[0].firstChild;
  while (root && elements_[root].kind != Kind::Element) root = elements_[root].nextSibling;
  if (!root) {
    broken = true;
    AddResult(&report_, "no_root_element");
  } else {
    uint32_t next = elements_[root].nextSibling;
    while (next && elements_[next].kind != Kind::Element) next = elements_[next].nextSibling;
    if (next) {
      broken = true;
      AddResult(&report_, "root_has_sibling");
    }
  }
  // True only when nothing set broken: no tokenizer problem, no unended or lone tag, and exactly
  // one root element.
  return !broken;
}

// The search starts after main_, or at the level's first child when there is no main position.
// Repeating it with the same name visits each match in order. "?" on its own never matches.
bool XmlDocument::FindElement(std::string_view name) {
  Kind kind = Kind::Element;
  if (!name.empty() && name[0] == '?') {
    kind = Kind::ProcessingInstruction;
    name.remove_prefix(1);
  }
  uint32_t i = main_ ? elements_[main_].nextSibling : elements_[parent_].firstChild;
  for (; i; i = elements_[i].nextSibling) {
    const ElementPos& e = elements_[i];
    if (e.kind != kind) continue;
    if (name.empty() ? kind == Kind::Element : NameOf(i) == name) {
      main_ = i;
      child_ = 0;
      return true;
    }
  }
  return false;
}

// Processing instructions cannot be entered. An empty element can be entered, but nothing will be
// found inside it.
bool XmlDocument::EnterElement() {
  if (!main_ || elements_[main_].kind != Kind::Element) return false;
  parent_ = main_;
  main_ = 0;
  child_ = 0;
  return true;
}

void XmlDocument::ResetPosition() {
  main_ = 0;
  child_ = 0;
}

// The old main position is kept in child_, and the parent's own parent becomes the current level.
bool XmlDocument::LeaveElement() {
  if (!parent_) return false;
  child_ = main_;
  main_ = parent_;
  parent_ = elements_[main_].parent;
  return true;
}

std::string_view XmlDocument::ElementName() const {
  return main_ == 0 ? std::string_view() : NameOf(main_);
}

size_t XmlDocument::ElementOffset() const {
  return main_ == 0 ? std::string_view::npos : elements_[main_].start;
}

std::string XmlDocument::ElementText() const {
  std::string out;
  // Empty elements and processing instructions have no character data.
  if (!main_ || elements_[main_].kind != Kind::Element || elements_[main_].empty) return out;
  const ElementPos& e = elements_[main_];
  // Only text between the children is collected. "<a>x<b>y</b>z</a>" gives "xz", because the child
  // "b" is skipped from its start to its end.
  size_t pos = e.contentStart;
  for (uint32_t c = e.firstChild; c; c = elements_[c].nextSibling) {
    AppendContent(out, text_, pos, elements_[c].start);
    pos = elements_[c].start + elements_[c].length;
  }
  AppendContent(out, text_, pos, e.contentEnd);
  return out;
}

std::string XmlDocument::AttributeValue(std::string_view name) const {
  std::string out;
  if (!main_) return out;
  // The attribute area runs from just after the name to before ">", "/>" or "?>". Names are
  // compared exactly, with case kept.
  AttributeWalker walk(text_, NameStart(main_) + elements_[main_].nameLength, AttributesEnd(main_));
  AttributeSpan a;
  while (walk.Next(&a)) {
    if (a.name == name) {
      AppendDecoded(out, a.raw, true);
      break;
    }
  }
  return out;
}

bool XmlDocument::AttributeAt(size_t n, std::string* name, std::string* value) const {
  if (!main_) return false;
  size_t i = 0;
  size_t from = NameStart(main_) + elements_[main_].nameLength;
  // Reading resumes from the saved offset only for the same element and an index at or after the
  // next unread one. Going back, as with n = 0 after n = 2, walks the tag again from its start.
  if (attrElement_ == main_ && attrNext_ <= n) {
    i = attrNext_;
    from = attrOffset_;
  }
  AttributeWalker walk(text_, from, AttributesEnd(main_));
  AttributeSpan a;
  for (; walk.Next(&a); ++i) {
    if (i == n) {
      attrElement_ = main_;
      attrNext_ = n + 1;
      attrOffset_ = walk.position();
      if (name) name->assign(a.name);
      if (value) {
        value->clear();
        AppendDecoded(*value, a.raw, true);
      }
      return true;
    }
  }
  return false;
}

// "a]]>b" gives "<![CDATA[a]]]]><![CDATA[>b]]>". The first section holds "a]]" and the second
// ">b", so reading them gives back the text.
std::string XmlDocument::WrapCData(std::string_view text) {
  std::string out = "<![CDATA[";
  size_t pos = 0;
  for (size_t at; (at = text.find("]]>", pos)) != std::string_view::npos; pos = at + 3) {
    out.append(text.substr(pos, at - pos));
    out += "]]]]><![CDATA[>";
  }
  out.append(text.substr(pos));
  out += "]]>";
  return out;
}

std::string XmlDocument::SniffEncoding(std::string_view text) {
  auto attribute = [&](const Token& t, std::string_view name) {
    // Drops the ">" of the token, or the "/>" or "?>" of an empty one. The max keeps the end from
    // falling before the name.
    const size_t attrEnd = t.end - (t.empty ? 2 : 1);
    AttributeWalker walk(text, t.nameStart + t.nameLength,
                         std::max(attrEnd, t.nameStart + t.nameLength));
    AttributeSpan a;
    std::string out;
    while (walk.Next(&a)) {
      if (AsciiEqualsNoCase(a.name, name)) {
        AppendDecoded(out, a.raw, true);
        break;
      }
    }
    return out;
  };
  // From "...charset = gb2312; ..." the "gb2312".
  auto charset = [](std::string_view content) -> std::string {
    for (size_t i = 0; i + 7 <= content.size(); ++i) {
      if (!AsciiEqualsNoCase(content.substr(i, 7), "charset")) continue;
      size_t j = i + 7;
      while (j < content.size() && IsSpace(content[j])) ++j;
      if (j >= content.size() || content[j] != '=') continue;
      ++j;
      while (j < content.size() && IsSpace(content[j])) ++j;
      const size_t start = j;
      while (j < content.size() && !IsSpace(content[j]) && content[j] != ';' && content[j] != '"' &&
             content[j] != '\'') {
        ++j;
      }
      return std::string(content.substr(start, j - start));
    }
    return {};
  };

  // Start lasts until the first tag or processing instruction. After that, the html start tag has
  // to be followed by head before any meta is looked at.
  enum { Start, InHtml, InHead } state = Start;
  Tokenizer tokens(text, 0, nullptr, nullptr);
  Token t;
  while (tokens.Next(&t)) {
    const std::string_view name = text.substr(t.nameStart, t.nameLength);
    switch (t.kind) {
      case TokenKind::ProcessingInstruction:
        if (state == Start) {
          // Only the first processing instruction counts. An "xml" target, matched exactly,
          // answers its encoding attribute, whose name is matched in any letter case; any other
          // target answers nothing.
          if (name == "xml") return attribute(t, "encoding");
          return {};
        }
        break;
      case TokenKind::StartTag:
        if (state == Start) {
          // The first start tag has to be html, in any letter case, and the next one has to be
          // head.
          if (!AsciiEqualsNoCase(name, "html")) return {};
          state = InHtml;
        } else if (state == InHtml) {
          if (!AsciiEqualsNoCase(name, "head")) return {};
          state = InHead;
        } else if (AsciiEqualsNoCase(name, "meta")) {
          // A meta tag without http-equiv Content-Type is passed over, and the search goes on.
          if (AsciiEqualsNoCase(attribute(t, "http-equiv"), "Content-Type")) {
            return charset(attribute(t, "content"));
          }
        } else if (AsciiEqualsNoCase(name, "body")) {
          return {};
        }
        break;
      case TokenKind::EndTag:
        // Closing head or html, or reaching body, ends the search with no encoding.
        if (AsciiEqualsNoCase(name, "head") || AsciiEqualsNoCase(name, "html")) return {};
        break;
      // A malformed construct ends the search.
      case TokenKind::Broken:
        return {};
      default:
        break;
    }
  }
  return {};
}

}  // namespace Kestrane::Config
