#include "engine/hosts_text.h"

namespace Kestrane::Assistant {

namespace {

void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text->size());
  size_t at = 0;
  for (size_t hit; (hit = text->find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(*text, at, hit - at);
    out.append(to);
  }
  out.append(*text, at, std::string::npos);
  text->swap(out);
}

}  // namespace

std::string BuildHostLinePattern(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  return "\\n[\\s\\d\\.]+" + escaped + "\\s*(\\n|#.+\\s\\n)";
}

std::string HostsTextFromFile(std::string_view bytes, bool* hadCrLf) {
  std::string text(bytes);
  *hadCrLf = text.find("\r\n") != std::string::npos;
  if (*hadCrLf) ReplaceAll(&text, "\r\n", "\n");
  return "\n" + text + "\n";
}

std::string HostsFileFromText(std::string_view text, bool crLf) {
  std::string bytes(text);
  if (bytes.size() > 1) {
    if (bytes.front() == '\n') bytes.erase(0, 1);
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  }
  if (crLf) ReplaceAll(&bytes, "\n", "\r\n");
  return bytes;
}

}  // namespace Kestrane::Assistant
