/*
 * Finds one key's value in INI text held in memory. Lines are split on newlines and trimmed,
 * comments are skipped, and each section header switches matching on or off until the first
 * matching key returns its value.
 */
#include "keyassist/common/ini_file.h"

#include <algorithm>

#include "platform/text.h"

namespace Kestrane::KeyAssist {

namespace {

// Lines of a Windows .ini file may end in CR LF.
std::string_view Trim(std::string_view s) {
  return Platform::Trim(s, Platform::kBlanksAndLineBreaks);
}

using Platform::AsciiEqualsNoCase;

std::string Cut(std::string_view value, size_t capacity) {
  if (capacity == 0) return std::string();
  // With capacity 4, "abcdef" gives "abc", one byte being kept for the terminator a buffer would
  // need.
  return std::string(value.substr(0, std::min(value.size(), capacity - 1)));
}

}  // namespace

std::string ProfileString(std::string_view content, std::string_view section, std::string_view key,
                          std::string_view fallback, size_t capacity) {
  bool inSection = false;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = Trim(content.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without a closing bracket takes the rest of the line as its name.
      std::string_view name =
          close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
      inSection = AsciiEqualsNoCase(Trim(name), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!AsciiEqualsNoCase(Trim(line.substr(0, eq)), key)) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // Only a matching pair is removed: 'x' gives x, while a value opening with one quote sign and
    // closing with the other stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return Cut(value, capacity);
  }
  return Cut(fallback, capacity);
}

}  // namespace Kestrane::KeyAssist
