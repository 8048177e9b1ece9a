/*
 * Writes a value's JSON text up to a byte limit without recursion: a stack holds each open array
 * or object with its next child, so depth costs heap, not thread stack.
 */
#include "platform/bounded_json.h"

#include <vector>

namespace Kestrane::Platform {

std::string JsonPrefix(const nlohmann::json& value, size_t most) {
  using json = nlohmann::json;
  // The replace handler keeps invalid UTF-8 in strings from throwing.
  auto scalar = [](const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  struct Open {
    const json* node;
    json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Open> open;
  auto enter = [&](const json& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      open.push_back(Open{&v, v.cbegin(), true});
    } else {
      out += scalar(v);
    }
  };
  enter(value);
  // Text can pass the limit by one whole scalar or key before the loop stops.
  while (!open.empty() && out.size() <= most) {
    Open& at = open.back();
    if (at.next == at.node->cend()) {
      out += at.node->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!at.first) out += ',';
    at.first = false;
    if (at.node->is_object()) out += scalar(json(at.next.key())) + ':';
    const json& child = *at.next;
    ++at.next;
    enter(child);  // may grow `open`: `at` is not used after this
  }
  if (out.size() <= most && open.empty()) return out;
  // Example: [1,2,3] with most 4 stops at "[1,2,3" with the array still open, is cut to "[1,2" and
  // answers "[1,2...".
  size_t cut = std::min(out.size(), most);
  // Not inside a UTF-8 sequence.
  while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
    --cut;
  out.resize(cut);
  return out + "...";
}

}  // namespace Kestrane::Platform
