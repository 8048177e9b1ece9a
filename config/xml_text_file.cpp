// Reading and writing the document's text files: UTF-8, UTF-16 of either
// byte order and the ANSI code page, converted to and from the UTF-8 text
// the document works on. Code pages other than UTF go through iconv.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>

#include "config/xml_document.h"
#include "config/xml_report.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::Config {

namespace {

using Platform::AsciiStartsWithNoCase;
using Platform::WString;

constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kUtf16Le = "UTF-16LE";
constexpr std::string_view kUtf16Be = "UTF-16BE";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsUtf8Name(std::string_view e) {
  return AsciiStartsWithNoCase(e, "UTF-8") ? e.size() == 5
                                           : (AsciiStartsWithNoCase(e, "UTF8") && e.size() == 4);
}

// Multi-byte encodings whose bytes cannot stand in an 8-bit text.
bool IsWideName(std::string_view e) {
  return AsciiStartsWithNoCase(e, "UTF-16") || AsciiStartsWithNoCase(e, "UTF16") ||
         AsciiStartsWithNoCase(e, "UTF-32") || AsciiStartsWithNoCase(e, "UTF32") ||
         AsciiStartsWithNoCase(e, "UCS");
}

// Invalid sequences in UTF-8 text, each bad byte counted once.
size_t InvalidUtf8(std::string_view s) {
  size_t bad = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = Platform::Utf8SequenceLength(s, i);
    if (len) {
      i += len;
    } else {
      ++bad, ++i;
    }
  }
  return bad;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Iconv {
 public:
  Iconv(std::string_view to, std::string_view from)
      : cd_(iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// A code page iconv knows and that can stand in an 8-bit text.
bool IsUsableCodePage(std::string_view e) {
  if (e.empty() || IsUtf8Name(e) || IsWideName(e)) return false;
  return Iconv(kUtf8, e).ok();
}

struct Conversion {
  std::string out;
  size_t losses = 0;     // characters that could not be converted
  size_t truncated = 0;  // bytes of an incomplete character at the end
};

// Converts with iconv. A sequence that cannot be converted becomes
// `replacement` (one input byte, or one UTF-8 character when converting
// from UTF-8, is skipped); an incomplete character at the end is dropped.
bool Convert(std::string_view to, std::string_view from, std::string_view in,
             std::string_view replacement, Conversion* c) {
  Iconv cd(to, from);
  if (!cd.ok()) return false;
  const bool fromUtf8 = IsUtf8Name(from);
  c->out.clear();
  c->out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t used = 0;
  for (;;) {
    char* dst = c->out.data() + used;
    size_t dstLeft = c->out.size() - used;
    const size_t r = iconv(cd.get(), &src, &srcLeft, &dst, &dstLeft);
    used = dst - c->out.data();
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      c->out.resize(c->out.size() * 2);
    } else if (errno == EILSEQ) {
      ++c->losses;
      size_t skip = 1;
      if (fromUtf8) {
        const std::string_view rest(src, srcLeft);
        skip = std::max<size_t>(1, Platform::Utf8SequenceLength(rest, 0));
      }
      src += skip;
      srcLeft -= skip;
      if (c->out.size() - used < replacement.size()) c->out.resize(c->out.size() * 2);
      std::memcpy(c->out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    } else if (errno == EINVAL) {
      c->truncated = srcLeft;
      srcLeft = 0;
    } else {
      return false;
    }
  }
  // Back to the initial shift state, for the code pages that have one.
  if (c->out.size() - used < 32) c->out.resize(used + 32);
  char* dst = c->out.data() + used;
  size_t dstLeft = c->out.size() - used;
  iconv(cd.get(), nullptr, nullptr, &dst, &dstLeft);
  used = dst - c->out.data();
  c->out.resize(used);
  return true;
}

// Windows message texts of the errors a file operation answers.
std::string SystemMessage(int32_t error) {
  switch (error) {
    case 2:
      return "The system cannot find the file specified.\r\n";
    case 3:
      return "The system cannot find the path specified.\r\n";
    case 5:
      return "Access is denied.\r\n";
    case 8:
      return "Not enough memory resources are available to process this command.\r\n";
    case 13:
      return "The data is invalid.\r\n";
    case 19:
      return "The media is write protected.\r\n";
    case 21:
      return "The device is not ready.\r\n";
    case 32:
      return "The process cannot access the file because it is being used by another process.\r\n";
    case 80:
      return "The file exists.\r\n";
    case 87:
      return "The parameter is incorrect.\r\n";
    case 112:
      return "There is not enough space on the disk.\r\n";
    case 123:
      return "The filename, directory name, or volume label syntax is incorrect.\r\n";
    case 206:
      return "The filename or extension is too long.\r\n";
    case 1011:
      return "The configuration registry key could not be opened.\r\n";
    default:
      return {};
  }
}

void FileError(std::string* report, int32_t error) {
  std::string msg = SystemMessage(error);
  msg = msg.substr(0, msg.find_first_of("\r\n"));
  if (msg.size() > 100) msg.resize(100);
  AddResult(report, "file_error", "msg", msg, "n", error);
}

// UTF-16 without a byte-order mark: most high bytes of the first characters
// are zero, on one side only.
uint32_t GuessUtf16(std::string_view bytes) {
  const size_t pairs = std::min<size_t>(bytes.size(), 1024) / 2;
  if (pairs == 0) return 0;
  size_t evenZeros = 0, oddZeros = 0;
  for (size_t i = 0; i < pairs; ++i) {
    evenZeros += bytes[2 * i] == 0;
    oddZeros += bytes[2 * i + 1] == 0;
  }
  if (oddZeros * 2 >= pairs && evenZeros * 4 <= oddZeros) return XML_DOC_UTF16LE_FILE;
  if (evenZeros * 2 >= pairs && oddZeros * 4 <= evenZeros) return XML_DOC_UTF16BE_FILE;
  return 0;
}

void ReadUtf16(std::string_view bytes, bool bigEndian, std::string* text, std::string* report) {
  const std::string_view encoding = bigEndian ? kUtf16Be : kUtf16Le;
  if (bigEndian) AddResult(report, "endian_swap");
  WString units;
  units.reserve(bytes.size() / 2);
  size_t nulls = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned char a = bytes[i], b = bytes[i + 1];
    const char16_t u = bigEndian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
    if (u == 0) {
      ++nulls;
    } else {
      units.push_back(u);
    }
  }
  if (nulls) AddResult(report, "nulls_removed", {}, {}, "count", static_cast<int64_t>(nulls));
  size_t lone = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      ++lone;
    }
  }
  *text = Platform::WideToUtf8(units);
  AddResult(report, "converted_from", "encoding", encoding, "length",
            static_cast<int64_t>(bytes.size() & ~size_t(1)));
  if (lone) {
    AddResult(report, "conversion_loss", "encoding", encoding, "length",
              static_cast<int64_t>(lone));
  }
  if (bytes.size() % 2) AddResult(report, "truncation_error", "encoding", encoding, "length", 1);
}

}  // namespace

bool XmlDocument::ReadTextFile(Platform::WStringView path, std::string* text, std::string* report,
                               uint32_t* flags) {
  std::string bytes;
  text->clear();
  const int32_t error = Platform::Platform::Current().files().ReadFile(path, &bytes);
  if (error != Platform::ERROR_SUCCESS) {
    FileError(report, error);
    return false;
  }
  const int64_t fileLength = static_cast<int64_t>(bytes.size());
  uint32_t found = 0;
  std::string_view body(bytes);
  if (body.substr(0, 3) == kUtf8Bom) {
    found = XML_DOC_UTF8_BOM;
    body.remove_prefix(3);
  } else if (body.substr(0, 2) == "\xFF\xFE") {
    found = XML_DOC_UTF16LE_FILE;
    body.remove_prefix(2);
  } else if (body.substr(0, 2) == "\xFE\xFF") {
    found = XML_DOC_UTF16BE_FILE;
    body.remove_prefix(2);
  } else if (const uint32_t guess = GuessUtf16(body)) {
    found = guess | XML_DOC_NO_BOM;
  }
  if (found & (XML_DOC_UTF16LE_FILE | XML_DOC_UTF16BE_FILE)) {
    const bool bigEndian = found & XML_DOC_UTF16BE_FILE;
    AddResult(report, "read", "encoding", bigEndian ? kUtf16Be : kUtf16Le, "length", fileLength);
    ReadUtf16(body, bigEndian, text, report);
    if (flags) *flags = found;
    return true;
  }

  // 8-bit text: zero bytes cannot stand in it.
  std::string plain;
  plain.reserve(body.size());
  size_t nulls = 0;
  for (char c : body) {
    if (c) {
      plain += c;
    } else {
      ++nulls;
    }
  }
  std::string encoding(kUtf8);
  bool detected = false;
  if (!(found & XML_DOC_UTF8_BOM)) {
    const std::string declared = SniffEncoding(plain);
    if (IsUsableCodePage(declared)) {
      encoding = declared;
    } else if (!IsUtf8Name(declared) && !IsAscii(plain)) {
      // Nothing (usable) declared: UTF-8 when the bytes are, else the ANSI code page.
      detected = true;
      if (InvalidUtf8(plain)) {
        encoding = kAnsiCodePage;
        found |= XML_DOC_ANSI_FILE;
      }
    }
  }
  AddResult(report, "read", "encoding", encoding, "length", fileLength);
  if (nulls) AddResult(report, "nulls_removed", {}, {}, "count", static_cast<int64_t>(nulls));
  if (detected) AddResult(report, "utf8_detection", "encoding", encoding);
  if (encoding == kUtf8) {
    *text = std::move(plain);
  } else {
    Conversion c;
    if (!Convert(kUtf8, encoding, plain, kReplacement, &c)) {
      // iconv knew the name a moment ago; keep the bytes rather than lose them.
      *text = std::move(plain);
    } else {
      *text = std::move(c.out);
      AddResult(report, "converted_from", "encoding", encoding, "length",
                static_cast<int64_t>(plain.size()));
      if (c.losses) {
        AddResult(report, "conversion_loss", "encoding", encoding, "length",
                  static_cast<int64_t>(c.losses));
      }
      if (c.truncated) {
        AddResult(report, "truncation_error", "encoding", encoding, "length",
                  static_cast<int64_t>(c.truncated));
      }
    }
  }
  if (flags) *flags = found;
  return true;
}

bool XmlDocument::WriteTextFile(Platform::WStringView path, std::string_view text,
                                std::string* report, uint32_t flags) {
  std::string bytes;
  std::string encoding(kUtf8);
  if (flags & (XML_DOC_UTF16LE_FILE | XML_DOC_UTF16BE_FILE)) {
    const bool bigEndian = flags & XML_DOC_UTF16BE_FILE;
    encoding = bigEndian ? kUtf16Be : kUtf16Le;
    const WString units = Platform::Utf8ToWide(text);
    bytes.reserve(units.size() * 2 + 2);
    if (!(flags & XML_DOC_NO_BOM)) bytes += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : units) {
      const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      bytes += bigEndian ? hi : lo;
      bytes += bigEndian ? lo : hi;
    }
    AddResult(report, "converted_to", "encoding", encoding, "length",
              static_cast<int64_t>(units.size() * 2));
    if (const size_t bad = InvalidUtf8(text)) {
      AddResult(report, "conversion_loss", "encoding", encoding, "length",
                static_cast<int64_t>(bad));
    }
    if (bigEndian) AddResult(report, "endian_swap");
  } else {
    const std::string declared = SniffEncoding(text);
    if (IsUsableCodePage(declared)) {
      encoding = declared;
    } else if (!IsUtf8Name(declared) && (flags & XML_DOC_ANSI_FILE)) {
      encoding = kAnsiCodePage;
    }
    if (encoding == kUtf8) {
      if (flags & XML_DOC_UTF8_BOM) bytes = kUtf8Bom;
      bytes += text;
    } else {
      Conversion c;
      if (!Convert(encoding, kUtf8, text, "?", &c)) {
        FileError(report, Platform::ERROR_INVALID_PARAMETER);
        return false;
      }
      bytes = std::move(c.out);
      AddResult(report, "converted_to", "encoding", encoding, "length",
                static_cast<int64_t>(bytes.size()));
      if (c.losses + (c.truncated ? 1 : 0)) {
        AddResult(report, "conversion_loss", "encoding", encoding, "length",
                  static_cast<int64_t>(c.losses + (c.truncated ? 1 : 0)));
      }
    }
  }
  const int32_t error = Platform::Platform::Current().files().WriteFile(path, bytes);
  if (error != Platform::ERROR_SUCCESS) {
    FileError(report, error);
    return false;
  }
  AddResult(report, "write", "encoding", encoding, "length", static_cast<int64_t>(bytes.size()));
  return true;
}

bool XmlDocument::Load(Platform::WStringView path) {
  std::string text;
  std::string report;
  uint32_t flags = 0;
  const bool read = ReadTextFile(path, &text, &report, &flags);
  text_ = std::move(text);
  report_ = std::move(report);
  if (read) flags_ = flags;
  const bool wellFormed = Parse();
  return read && wellFormed;
}

bool XmlDocument::Save(Platform::WStringView path) {
  return WriteTextFile(path, text_, &report_, flags_);
}

}  // namespace Kestrane::Config
