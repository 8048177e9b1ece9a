// Regular expressions with ECMAScript's meaning, case-insensitive or not,
// run by PCRE2 (compiled to machine code when the library can) with bounded
// work: a search that would run away fails instead of taking the program's
// time. Patterns and texts are bytes; no UTF-8 decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrane::Assistant {

class EcmaRegex {
 public:
  struct Limits {
    // Backtracking steps one search may take (pcre2_set_match_limit).
    uint32_t match = 10'000'000;
    // Memory for backtracking state, in KiB (pcre2_set_heap_limit).
    uint32_t heapKib = 64 * 1024;
    // Nesting of backtracking frames (pcre2_set_depth_limit).
    uint32_t depth = 1'000'000;
    // Without machine code: pattern items the interpreter may try in one
    // search or walk, over all its starting places together. The match
    // limit counts per starting place only, so a text on which every start
    // runs far (lines of digits and blanks) would take quadratic time.
    uint64_t interpreterSteps = 50'000'000;
    // Whether machine code is used when the library has it; off only to
    // try the interpreter.
    bool machineCode = true;
  };

  enum class Outcome { Found, NotFound, Failed };
  struct Span {
    size_t begin = 0, end = 0;
    bool operator==(const Span&) const = default;
  };

  EcmaRegex(std::string_view pattern, bool ignoreCase);
  EcmaRegex(std::string_view pattern, bool ignoreCase, const Limits& limits);
  ~EcmaRegex();
  EcmaRegex(const EcmaRegex&) = delete;
  EcmaRegex& operator=(const EcmaRegex&) = delete;

  // False when the pattern does not compile; every search then fails.
  bool valid() const;
  // The compile error's text and offset, for diagnostics.
  const std::string& error() const { return error_; }
  // Whether searches run as machine code.
  bool jitted() const { return jitted_; }

  // The leftmost match at or after `from`. Failed when a limit was hit or
  // the library reported any other error.
  Outcome Search(std::string_view text, size_t from, Span* found) const;
  // Every non-overlapping match from the start, in order, as
  // std::regex_iterator walks them (after an empty match the next one may
  // not be empty at the same place).
  Outcome FindAll(std::string_view text, std::vector<Span>* found) const;
  // The text with every such match replaced by `with`.
  Outcome ReplaceAll(std::string_view text, std::string_view with, std::string* out) const;

 private:
  struct Impl;
  Outcome Run(std::string_view text, size_t from, uint32_t options, Span* found) const;
  void StartBudget() const;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  bool jitted_ = false;
};

}  // namespace Kestrane::Assistant
