/*
 * Reads and writes registry export (.reg) text. DecodeRegFileText turns raw file bytes into UTF-16
 * text, choosing the encoding from a byte-order mark or the first two bytes. ParseRegFile runs a
 * line-based Parser that checks the header and then builds a list of keys, each holding the values
 * listed below it. It stops at the first error and records a line number and message. Key names
 * are resolved by ParseRegKeyPath against a table of three roots. For writing, FormatRegFileKey
 * and FormatRegFileValue build CRLF-terminated lines, and EncodeUtf16LeWithBom turns the finished
 * text into bytes.
 */
#include "tools/tavrelctl/reg_file.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace Kestrane::Tools {

using Platform::EqualsNoCase;
using Platform::HexDigitValue;
using Platform::Hive;
using Platform::IsBlank;
using Platform::TrimBlanks;
using Platform::WString;
using Platform::WStringView;

namespace {

struct RootName {
  std::u16string_view shortName;
  std::u16string_view longName;
  Hive hive;
};

// ParseRegKeyPath accepts only these roots, by either spelling; RootLongName answers an empty
// string for any other hive.
constexpr RootName kRoots[] = {
    {u"HKLM", u"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
    {u"HKCU", u"HKEY_CURRENT_USER", Hive::CurrentUser},
    {u"HKCR", u"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
};

std::string Narrow(WStringView s) { return Platform::WideToUtf8(s); }

// Collects the bytes AppendUtf16Le writes for s; REGEDIT4 string data is re-encoded through it.
std::vector<uint8_t> Utf16Bytes(WStringView s) {
  std::vector<uint8_t> out;
  Platform::AppendUtf16Le(out, s);
  return out;
}

// Reads a file line by line; values may continue over several physical
// lines, so the cursor is shared with the value parser.
class Parser {
 public:
  explicit Parser(WStringView text) { SplitLines(text); }

  // Lines are dispatched by their first non-blank character, and each value joins the most recent
  // key. ParseHexList may advance index_ over continuation lines, so the loop's ++index_ resumes
  // after the last line it consumed.
  bool Run(std::vector<RegFileKey>* keys, RegFileError* error) {
    error_ = error;
    if (!ReadHeader()) return false;
    for (; index_ < lines_.size(); ++index_) {
      line_ = lines_[index_];
      pos_ = 0;
      SkipBlanks();
      if (AtEnd() || Peek() == u';') continue;
      if (Peek() == u'[') {
        RegFileKey key;
        if (!ParseKeyLine(&key)) return false;
        keys->push_back(std::move(key));
        continue;
      }
      if (Peek() == u'"' || Peek() == u'@') {
        if (keys->empty()) return Fail("a value comes before any [key] line");
        if (keys->back().remove)
          return Fail("a value follows a [-key] line, which deletes the key");
        RegFileValue value;
        value.line = LineNumber();
        if (!ParseValueLine(&value)) return false;
        keys->back().values.push_back(std::move(value));
        continue;
      }
      return Fail("expected a [key] line, a \"name\"= or @= value, or a ; comment");
    }
    return true;
  }

 private:
  // CR, LF and CRLF each end a line, and CRLF counts once: "a\r\nb\n" gives "a" and "b", while
  // "a\r\rb" gives "a", "" and "b". A final line break adds no empty line.
  void SplitLines(WStringView text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == u'\r' || text[i] == u'\n') {
        lines_.emplace_back(text.substr(start, i - start));
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
      }
    }
    if (start < text.size()) lines_.emplace_back(text.substr(start));
  }

  // Leading blank lines are skipped, and on success index_ is left on the line after the header.
  bool ReadHeader() {
    while (index_ < lines_.size() && TrimBlanks(lines_[index_]).empty()) ++index_;
    if (index_ == lines_.size()) {
      Fail("the file is empty, it has no registry header");
      // Fail stored a line number one past the last line; 0 marks that the error belongs to no
      // line.
      error_->line = 0;
      return false;
    }
    WString header(TrimBlanks(lines_[index_]));
    if (header == kRegFileHeader) {
      version4_ = false;
    } else if (header == u"REGEDIT4") {
      version4_ = true;
    } else {
      return Fail("the first line is not \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
    }
    ++index_;
    return true;
  }

  // index_ counts from 0, so this is 1-based; during a continuation it is the line being read.
  int LineNumber() const { return static_cast<int>(index_) + 1; }
  bool AtEnd() const { return pos_ >= line_.size(); }
  // Callers check AtEnd first; Peek itself does no bounds check.
  char16_t Peek() const { return line_[pos_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }

  bool Fail(const std::string& message) {
    error_->line = LineNumber();
    error_->message = message;
    return false;
  }

  bool ParseKeyLine(RegFileKey* key) {
    key->line = LineNumber();
    // A key name may hold ']'; the closing one is the first that only blanks
    // or a comment follow.
    size_t close = pos_;
    // The search starts one past the '['. For "[HKCU\a]b] ; x", the first ']' is followed by "b] ;
    // x", so the second one closes the line and the name is "HKCU\a]b".
    bool anyClose = false;
    for (;;) {
      close = line_.find(u']', close + 1);
      if (close == WStringView::npos) {
        return Fail(anyClose ? "text follows the ] of a key line"
                             : "a [key] line has no closing ]");
      }
      anyClose = true;
      WStringView tail = TrimBlanks(line_.substr(close + 1));
      if (tail.empty() || tail[0] == u';') break;
    }
    WStringView name = line_.substr(pos_ + 1, close - pos_ - 1);
    // The '-' must directly follow '['. A blank before it keeps the '-' in the name, which then
    // fails as a root.
    if (!name.empty() && name[0] == u'-') {
      key->remove = true;
      name.remove_prefix(1);
    }
    WString trimmed(TrimBlanks(name));
    if (!ParseRegKeyPath(trimmed, &key->key)) {
      // Its start only: a key name may be as long as the line.
      std::string shown = Narrow(trimmed.substr(0, 64));
      if (trimmed.size() > 64) shown += "...";
      return Fail("invalid key name \"" + shown + "\"");
    }
    // An empty path means the line named only a root.
    if (key->remove && key->key.path.empty()) return Fail("a root key cannot be deleted");
    return true;
  }

  // A quoted string with \\ and \" escapes; pos_ is at the opening quote.
  bool ParseQuoted(WString* out, const char* what) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return Fail(std::string(what) + " has no closing quote");
      char16_t c = line_[pos_++];
      if (c == u'"') return true;
      if (c == u'\\') {
        if (AtEnd()) return Fail(std::string(what) + " has no closing quote");
        char16_t next = line_[pos_++];
        if (next != u'\\' && next != u'"') {
          return Fail(std::string(what) + " has an unknown escape \\" +
                      Narrow(WStringView(&next, 1)) + " (write \\\\ for a backslash)");
        }
        out->push_back(next);
        continue;
      }
      out->push_back(c);
    }
  }

  // Only blanks or a ; comment may follow a value's data.
  bool ExpectLineEnd() {
    SkipBlanks();
    if (AtEnd() || Peek() == u';') return true;
    return Fail("unexpected text after the value's data");
  }

  bool StartsWithNoCase(std::u16string_view word) const {
    return Platform::StartsWithNoCase(line_.substr(pos_), word);
  }

  bool ParseValueLine(RegFileValue* value) {
    // '@' names the default value, whose name stays empty. After '=', the first characters choose
    // the kind: '-' deletes, '"' is REG_SZ, then dword:, hex: or hex(N):.
    if (Peek() == u'@') {
      ++pos_;
    } else if (!ParseQuoted(&value->name, "the value name")) {
      return false;
    }
    SkipBlanks();
    if (AtEnd() || Peek() != u'=') return Fail("expected = after the value name");
    ++pos_;
    SkipBlanks();
    if (AtEnd()) return Fail("the value has no data after =");
    if (Peek() == u'-') {
      ++pos_;
      value->remove = true;
      return ExpectLineEnd();
    }
    if (Peek() == u'"') {
      WString text;
      if (!ParseQuoted(&text, "the string data")) return false;
      value->type = Platform::REG_SZ;
      value->data = Platform::RegStringData(text);
      return ExpectLineEnd();
    }
    // Matched case-insensitively, so "DWORD:" also works. Digits are counted before shifting, so a
    // ninth digit fails before it can overflow.
    if (StartsWithNoCase(u"dword:")) {
      pos_ += 6;
      uint32_t number = 0;
      int digits = 0;
      while (!AtEnd() && HexDigitValue(Peek()) >= 0) {
        if (++digits > 8) return Fail("dword data has more than 8 hex digits");
        number = number << 4 | static_cast<uint32_t>(HexDigitValue(Peek()));
        ++pos_;
      }
      if (digits == 0) return Fail("dword: needs 1 to 8 hex digits");
      value->type = Platform::REG_DWORD;
      // Stored low byte first: dword:0000002a becomes 2a 00 00 00.
      value->data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                     static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
      return ExpectLineEnd();
    }
    // A plain "hex:" means REG_BINARY, and "hex(N):" takes N as the type, so hex(2) gives type 2.
    // The 64-bit accumulator holds a ninth digit long enough to reject it.
    if (StartsWithNoCase(u"hex")) {
      pos_ += 3;
      uint32_t type = Platform::REG_BINARY;
      if (!AtEnd() && Peek() == u'(') {
        ++pos_;
        uint64_t number = 0;
        int digits = 0;
        while (!AtEnd() && HexDigitValue(Peek()) >= 0) {
          number = number << 4 | static_cast<uint64_t>(HexDigitValue(Peek()));
          if (++digits > 8) return Fail("the type number of hex(...) is too large");
          ++pos_;
        }
        if (digits == 0 || AtEnd() || Peek() != u')') {
          return Fail("hex(...) needs a hex type number, as hex(2)");
        }
        ++pos_;
        type = static_cast<uint32_t>(number);
      }
      if (AtEnd() || Peek() != u':') return Fail("expected : after hex");
      ++pos_;
      value->type = type;
      // No ExpectLineEnd follows, because ParseHexList itself stops only at the end of a line or
      // at a ';'.
      if (!ParseHexList(&value->data)) return false;
      if (version4_ && (type == Platform::REG_SZ || type == Platform::REG_EXPAND_SZ ||
                        type == Platform::REG_MULTI_SZ)) {
        // REGEDIT4 files keep string data in 8-bit text.
        std::string narrow(value->data.begin(), value->data.end());
        // The 8-bit bytes are read as UTF-8, so the stored data is UTF-16 as in version 5 files.
        value->data = Utf16Bytes(Platform::Utf8ToWide(narrow));
      }
      return true;
    }
    return Fail("unknown data: expected \"text\", dword:, hex:, hex(N): or -");
  }

  // Comma-separated bytes; a backslash at the end of a line continues the
  // list on the next one.
  bool ParseHexList(std::vector<uint8_t>* out) {
    // A one-digit byte is allowed ("a" is 0x0a), and at most two digits are taken, so "abc" fails
    // at 'c'. A trailing comma is accepted, and so is "hex:" with no bytes, which gives empty
    // data.
    for (;;) {
      SkipBlanks();
      if (AtEnd() || Peek() == u';') return true;
      // Moving line_ and index_ forward means later errors report the continued line.
      if (Peek() == u'\\') {
        ++pos_;
        SkipBlanks();
        if (!AtEnd()) return Fail("text follows the continuation backslash");
        if (index_ + 1 >= lines_.size()) return Fail("the file ends inside continued hex data");
        ++index_;
        line_ = lines_[index_];
        pos_ = 0;
        continue;
      }
      int high = HexDigitValue(Peek());
      if (high < 0) return Fail("bad hex byte in hex data");
      ++pos_;
      int byte = high;
      if (!AtEnd() && HexDigitValue(Peek()) >= 0) {
        byte = byte << 4 | HexDigitValue(Peek());
        ++pos_;
      }
      out->push_back(static_cast<uint8_t>(byte));
      SkipBlanks();
      // A backslash may directly follow a byte without a comma.
      if (AtEnd() || Peek() == u';' || Peek() == u'\\') continue;
      if (Peek() != u',') return Fail("hex bytes must be separated by commas");
      ++pos_;
    }
  }

  // lines_ changes only in the constructor, so line_ keeps viewing one of its elements safely.
  std::vector<WString> lines_;
  size_t index_ = 0;
  WStringView line_;
  size_t pos_ = 0;
  bool version4_ = false;
  RegFileError* error_ = nullptr;
};

// Inverse of ParseQuoted: the text a"b is written as "a\"b".
WString EscapeQuoted(WStringView s) {
  WString out;
  out.reserve(s.size() + 2);
  out.push_back(u'"');
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// Widens char by char, so it only suits ASCII text such as the snprintf output here.
WString Ascii(const char* s) { return WString(s, s + std::char_traits<char>::length(s)); }

// REG_SZ data that reads back the same from "quoted" text: whole UTF-16
// units, one terminating zero and no other, and no line breaks.
bool IsPlainString(const std::vector<uint8_t>& data, WString* text) {
  // For example, 68 00 69 00 00 00 gives "hi". Data with no final zero, with an inner zero, with
  // an odd size, or shorter than one unit is written as hex(N) instead.
  if (data.size() < 2 || data.size() % 2) return false;
  size_t units = data.size() / 2;
  text->clear();
  for (size_t i = 0; i < units; ++i) {
    char16_t c = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    bool last = i + 1 == units;
    if ((c == 0) != last) return false;
    if (c == u'\r' || c == u'\n') return false;
    if (!last) text->push_back(c);
  }
  return true;
}

}  // namespace

// A linear search of kRoots.
WString RootLongName(Hive hive) {
  for (const auto& root : kRoots) {
    if (root.hive == hive) return WString(root.longName);
  }
  return WString();
}

// For CurrentUser with path "Software\X", this gives "HKEY_CURRENT_USER\Software\X".
WString RegKeyPath::FullName() const {
  WString name = RootLongName(hive);
  if (!path.empty()) name += u"\\" + path;
  return name;
}

// The root is the text before the first backslash, matched without case. One trailing backslash is
// dropped, so "HKCU\Software\" gives the path "Software". "HKCU" alone gives an empty path.
bool ParseRegKeyPath(WStringView text, RegKeyPath* out) {
  size_t slash = text.find(u'\\');
  WStringView root = text.substr(0, slash);
  WStringView rest = slash == WStringView::npos ? WStringView() : text.substr(slash + 1);
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  for (const auto& candidate : kRoots) {
    if (!EqualsNoCase(root, candidate.shortName) && !EqualsNoCase(root, candidate.longName)) {
      continue;
    }
    // Empty parts would name no key; the registry refuses them too.
    if (!rest.empty() && (rest.front() == u'\\' || rest.back() == u'\\' ||
                          rest.find(u"\\\\") != WStringView::npos)) {
      return false;
    }
    // The number of parts is the number of backslashes plus one: "A\B\C" has 3.
    if (!rest.empty() && size_t(std::count(rest.begin(), rest.end(), u'\\')) + 1 > kMaxRegKeyDepth)
      return false;
    out->hive = candidate.hive;
    out->path = WString(rest);
    return true;
  }
  return false;
}

bool DecodeRegFileText(std::string_view bytes, WString* text, RegFileError* error) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  text->clear();
  bool utf16 = false;
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    bytes.remove_prefix(2);
    utf16 = true;
  } else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    error->line = 0;
    error->message = "the file is UTF-16 big-endian; save it as UTF-16LE or UTF-8";
    return false;
  } else if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    bytes.remove_prefix(3);
  } else if (bytes.size() >= 2 && at(0) != 0 && at(1) == 0) {
    // UTF-16LE that lost its byte-order mark: ASCII header, every other byte zero.
    utf16 = true;
  }
  if (utf16) {
    if (bytes.size() % 2) {
      error->line = 0;
      error->message = "the UTF-16 text has an odd number of bytes";
      return false;
    }
    text->reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Each pair of bytes is one unit, low byte first.
      text->push_back(static_cast<char16_t>(at(i) | at(i + 1) << 8));
    }
    return true;
  }
  *text = Platform::Utf8ToWide(bytes);
  // The conversion replaces bad sequences; a file that does not come back the
  // same was not UTF-8 (an ANSI file, say), and importing it would garble text.
  if (Platform::WideToUtf8(*text) != bytes) {
    text->clear();
    error->line = 0;
    error->message = "the file is neither UTF-8 nor UTF-16LE text";
    return false;
  }
  return true;
}

bool ParseRegFile(WStringView text, std::vector<RegFileKey>* keys, RegFileError* error) {
  // The list is cleared on entry and again on failure, so a caller never sees keys from a partial
  // parse.
  keys->clear();
  Parser parser(text);
  if (!parser.Run(keys, error)) {
    keys->clear();
    return false;
  }
  return true;
}

// The name is written as given, without escaping.
WString FormatRegFileKey(WStringView fullName) { return u"[" + WString(fullName) + u"]\r\n"; }

// An empty name writes "@=". Plain REG_SZ data is written quoted, and REG_DWORD data of exactly 4
// bytes as dword:%08x (42 gives dword:0000002a). All else is hex: for REG_BINARY, or hex(N): with
// N in lower-case hex.
WString FormatRegFileValue(WStringView name, uint32_t type, const std::vector<uint8_t>& data) {
  WString line = name.empty() ? WString(u"@=") : EscapeQuoted(name) + u"=";
  WString text;
  if (type == Platform::REG_SZ && IsPlainString(data, &text)) {
    return line + EscapeQuoted(text) + u"\r\n";
  }
  char buffer[32];
  if (type == Platform::REG_DWORD && data.size() == 4) {
    uint32_t number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                      static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
    return line + Ascii(buffer) + u"\r\n";
  }
  if (type == Platform::REG_BINARY) {
    line += u"hex:";
  } else {
    std::snprintf(buffer, sizeof buffer, "hex(%x):", type);
    line += Ascii(buffer);
  }
  // Each "xx," must leave room for the continuation backslash within 80 columns.
  constexpr size_t kLastColumn = 79;
  WString out;
  for (size_t i = 0; i < data.size(); ++i) {
    // Before adding "xx,", a line that would pass column 79 is ended with a backslash; for
    // example, 77 + 3 = 80 wraps. Continuation lines start with two spaces.
    if (line.size() + 3 > kLastColumn) {
      out += line + u"\\\r\n";
      line = u"  ";
    }
    // Every byte but the last gets a comma.
    std::snprintf(buffer, sizeof buffer, i + 1 < data.size() ? "%02x," : "%02x", data[i]);
    line += Ascii(buffer);
  }
  return out + line + u"\r\n";
}

// The mark FF FE comes first, then each unit low byte first, which is the form DecodeRegFileText
// reads back as UTF-16LE.
std::string EncodeUtf16LeWithBom(WStringView text) {
  std::string out;
  out.reserve(2 + text.size() * 2);
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace Kestrane::Tools
