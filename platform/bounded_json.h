// JSON from outside the program (a page, a session line, a state file) read
// with a bound on its nesting. nlohmann's parser keeps its own stack, but
// copying, comparing and serialising a value recurse once per level, so a
// document nested 200,000 deep would end the program at its first dump.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace Kestrane::Platform {

// The deepest nesting of arrays and objects accepted. The deepest real
// documents are the USB state file (a hub chain of 16 tiers is about 55
// levels) and a page's results (4 levels); 128 leaves room for both and is
// far below what the recursive walks can take on a thread's stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses as Json::parse(text, nullptr, false) does, except that a document
// nested deeper than `maxDepth` comes back discarded, as malformed text does.
template <class Json = nlohmann::json>
Json ParseBoundedJson(std::string_view text, int maxDepth = kMaxJsonDepth) {
  bool tooDeep = false;
  // The callback sees each array and object as it opens, at its depth from 0
  // (the document); refusing one keeps the parser from building what is in it.
  Json doc = Json::parse(
      text.begin(), text.end(),
      [&](int depth, nlohmann::json::parse_event_t event, Json&) {
        if ((event == nlohmann::json::parse_event_t::array_start ||
             event == nlohmann::json::parse_event_t::object_start) &&
            depth >= maxDepth) {
          tooDeep = true;
          return false;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (tooDeep) return Json(nlohmann::json::value_t::discarded);
  return doc;
}

// The start of a value's JSON text, at most `most` bytes (cut at a UTF-8
// character boundary, "..." added when cut). Walks the value with its own
// stack and stops at the limit, so any value, however deep or large, is safe.
std::string JsonPrefix(const nlohmann::json& value, size_t most = 64);

}  // namespace Kestrane::Platform
