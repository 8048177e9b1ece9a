// The .reg file reader on arbitrary bytes: decoding, then parsing. A refused
// file names a line inside it; an accepted one, written back as regedit
// writes and read again, gives the same keys and values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/tavrelctl/reg_file.h"

using namespace Kestrane::Tools;
using Kestrane::Platform::WString;

namespace {

WString EscapeName(const WString& name) {
  WString out = u"\"";
  for (char16_t c : name) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out + u"\"";
}

WString Write(const std::vector<RegFileKey>& keys) {
  WString text = WString(kRegFileHeader) + u"\r\n\r\n";
  for (const auto& key : keys) {
    WString full = key.key.FullName();
    text += FormatRegFileKey(key.remove ? u"-" + full : full);
    for (const auto& value : key.values) {
      if (value.remove) {
        text += (value.name.empty() ? WString(u"@") : EscapeName(value.name)) + u"=-\r\n";
      } else {
        text += FormatRegFileValue(value.name, value.type, value.data);
      }
    }
    text += u"\r\n";
  }
  return text;
}

bool SameValue(const RegFileValue& a, const RegFileValue& b) {
  return a.name == b.name && a.remove == b.remove && a.type == b.type && a.data == b.data;
}

bool SameKey(const RegFileKey& a, const RegFileKey& b) {
  return a.key.hive == b.key.hive && a.key.path == b.key.path && a.remove == b.remove &&
         std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(), SameValue);
}

// Key names that regedit's layout cannot carry: the reader takes the first
// ']' that only blanks or a comment follow as the end of the name, and trims
// blanks around the name ("[HKLM\A \]" keeps the blank, "[HKLM\A ]" not).
bool Writable(const RegFileKey& key) {
  const WString& p = key.key.path;
  if (!p.empty() && (p.back() == u' ' || p.back() == u'\t')) return false;
  for (size_t i = p.find(u']'); i != WString::npos; i = p.find(u']', i + 1)) {
    size_t next = p.find_first_not_of(u" \t", i + 1);
    if (next == WString::npos || p[next] == u';') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  WString text;
  RegFileError error;
  if (!DecodeRegFileText(bytes, &text, &error)) {
    FUZZ_CHECK(error.line == 0 && !error.message.empty());
    return 0;
  }
  // Decoded text comes back the same from the form regedit writes.
  {
    WString again;
    RegFileError unused;
    FUZZ_CHECK(DecodeRegFileText(EncodeUtf16LeWithBom(text), &again, &unused));
    FUZZ_CHECK(again == text);
  }

  std::vector<RegFileKey> keys{RegFileKey{}};  // stale content must go
  if (!ParseRegFile(text, &keys, &error)) {
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), u'\n') +
                                             std::count(text.begin(), text.end(), u'\r')) +
                         1;
    FUZZ_CHECK(keys.empty());
    FUZZ_CHECK(error.line >= 0 && static_cast<size_t>(error.line) <= lines);
    FUZZ_CHECK(!error.message.empty());
    return 0;
  }
  for (const auto& key : keys) {
    FUZZ_CHECK(key.line >= 1);
    FUZZ_CHECK(!key.remove || key.values.empty());
    for (const auto& value : key.values) FUZZ_CHECK(value.line >= key.line);
  }
  if (!std::all_of(keys.begin(), keys.end(), Writable)) return 0;

  const WString written = Write(keys);
  std::vector<RegFileKey> reread;
  FUZZ_CHECK(ParseRegFile(written, &reread, &error));
  FUZZ_CHECK(std::equal(keys.begin(), keys.end(), reread.begin(), reread.end(), SameKey));
  return 0;
}
