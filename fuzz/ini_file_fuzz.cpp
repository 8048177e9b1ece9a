// INI text as the key-assist libraries read their configuration (the file
// lies on the PC, anyone with rights may change it): a value is never longer
// than its buffer, and a key written after any text is found again unless
// that text already held it.
//
// Input: one byte of buffer size, then section, key and value, then the
// text before them, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "keyassist/common/ini_file.h"

using Kestrane::KeyAssist::ProfileString;

namespace {

std::string_view Next(std::string_view* rest) {
  const size_t nul = rest->find('\0');
  std::string_view part = rest->substr(0, nul);
  *rest = nul == std::string_view::npos ? std::string_view() : rest->substr(nul + 1);
  return part;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name or value the line syntax can carry as it is: one line, no blanks
// at its ends (they are trimmed), and for names nothing the syntax reads.
bool Plain(std::string_view s, bool name) {
  if (s.empty()) return !name;
  if (Blank(s.front()) || Blank(s.back())) return false;
  if (s.find_first_of(name ? "\n\r=]\v\f" : "\n\r\v\f") != std::string_view::npos) return false;
  return !name || (s.front() != ';' && s.front() != '[');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t capacity = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view section = Next(&rest), key = Next(&rest), value = Next(&rest);
  const std::string_view before = rest;

  const std::string got = ProfileString(before, section, key, "fallback", capacity);
  FUZZ_CHECK(got.size() + 1 <= (capacity == 0 ? 1 : capacity));

  if (!Plain(section, true) || !Plain(key, true) || !Plain(value, false)) return 0;
  // The text before must not hold the key itself (the first one wins): only
  // then does the answer follow the fallback.
  if (ProfileString(before, section, key, "a", 2) == ProfileString(before, section, key, "b", 2))
    return 0;
  const std::string text = std::string(before) + "\n[" + std::string(section) + "]\n" +
                           std::string(key) + "=" + std::string(value) + "\r\n";
  std::string_view expected = value;
  if (expected.size() >= 2 && (expected.front() == '"' || expected.front() == '\'') &&
      expected.back() == expected.front())
    expected = expected.substr(1, expected.size() - 2);
  const std::string found = ProfileString(text, section, key, "fallback", 4096);
  FUZZ_CHECK(found == expected.substr(0, 4095));
  const std::string cut = ProfileString(text, section, key, "fallback", capacity);
  FUZZ_CHECK(cut == (capacity == 0 ? std::string() : found.substr(0, capacity - 1)));
  return 0;
}
