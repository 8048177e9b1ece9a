#include "engine/ecma_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace Kestrane::Assistant {

namespace {

// ECMAScript's meaning in PCRE2's terms:
// - \u and \x take exactly four and two hex digits, and are plain letters
//   otherwise (PCRE2_ALT_BSUX);
// - "[]" matches nothing and "[^]" any character (PCRE2_ALLOW_EMPTY_CLASS);
// - a back-reference to a group that has not matched matches the empty
//   text (PCRE2_MATCH_UNSET_BACKREF);
// - "$" matches only at the very end, never before a final line end
//   (PCRE2_DOLLAR_ENDONLY); "^" only at the start, as without multiline;
// - "." stops at CR and at LF: the newline convention is "any of CR, LF
//   and CR LF" (set in the compile context);
// - bytes, never UTF-8, and \d, \s, \w of the "C" locale, even if a
//   pattern asks for UTF or Unicode properties.
constexpr uint32_t kCompileOptions = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;

// Long enough for any pattern a configuration entry makes; the compiler
// refuses longer ones rather than spend time on them.
constexpr PCRE2_SIZE kMaxPatternLength = 64 * 1024;
// Groups inside groups: deeper patterns are refused when compiled.
constexpr uint32_t kMaxNesting = 250;

// The machine-code matcher's own stack: grows to this size, then the search
// fails with PCRE2_ERROR_JIT_STACKLIMIT.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 4 * 1024 * 1024;

struct CodeFree {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct CompileContextFree {
  void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct JitStackFree {
  void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
};

// The interpreter's steps in the running search or walk.
struct StepBudget {
  uint64_t steps = 0;
  uint64_t max = 0;
};

int CountStep(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<StepBudget*>(data);
  // A negative answer ends the whole search with that error.
  return ++budget->steps > budget->max ? PCRE2_ERROR_MATCHLIMIT : 0;
}

}  // namespace

struct EcmaRegex::Impl {
  StepBudget budget;
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data;
  std::unique_ptr<pcre2_match_context, MatchContextFree> context;
  std::unique_ptr<pcre2_jit_stack, JitStackFree> jitStack;
};

EcmaRegex::EcmaRegex(std::string_view pattern, bool ignoreCase)
    : EcmaRegex(pattern, ignoreCase, Limits{}) {}

EcmaRegex::EcmaRegex(std::string_view pattern, bool ignoreCase, const Limits& limits)
    : impl_(std::make_unique<Impl>()) {
  std::unique_ptr<pcre2_compile_context, CompileContextFree> cc(
      pcre2_compile_context_create(nullptr));
  if (!cc) {
    error_ = "out of memory";
    return;
  }
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_ANYCRLF);
  pcre2_set_max_pattern_length(cc.get(), kMaxPatternLength);
  pcre2_set_parens_nest_limit(cc.get(), kMaxNesting);
  int code = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = kCompileOptions | (ignoreCase ? PCRE2_CASELESS : 0);
  auto compile = [&](uint32_t extra) {
    impl_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    options | extra, &code, &offset, cc.get()));
  };
  compile(0);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    error_ = std::string(reinterpret_cast<const char*>(message)) + " at offset " +
             std::to_string(offset);
    return;
  }
  jitted_ = limits.machineCode && pcre2_jit_compile(impl_->code.get(), PCRE2_JIT_COMPLETE) == 0;
  if (!jitted_) {
    // The interpreter counts its steps through a callout before every item;
    // runs are not made possessive, so that the way back over a long run is
    // counted too. Neither changes what matches.
    compile(PCRE2_AUTO_CALLOUT | PCRE2_NO_AUTO_POSSESS);
    if (!impl_->code) {
      error_ = "out of memory";
      return;
    }
    impl_->budget.max = limits.interpreterSteps;
  }
  impl_->data.reset(pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
  impl_->context.reset(pcre2_match_context_create(nullptr));
  if (!impl_->data || !impl_->context) {
    impl_->code.reset();
    error_ = "out of memory";
    return;
  }
  pcre2_set_match_limit(impl_->context.get(), limits.match);
  pcre2_set_heap_limit(impl_->context.get(), limits.heapKib);
  pcre2_set_depth_limit(impl_->context.get(), limits.depth);
  if (!jitted_) pcre2_set_callout(impl_->context.get(), &CountStep, &impl_->budget);
  if (jitted_) {
    impl_->jitStack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
    // Without a stack of its own the matcher keeps to a small one on the
    // thread's stack; searches that need more fail, they do not crash.
    if (impl_->jitStack)
      pcre2_jit_stack_assign(impl_->context.get(), nullptr, impl_->jitStack.get());
  }
}

EcmaRegex::~EcmaRegex() = default;

void EcmaRegex::StartBudget() const { impl_->budget.steps = 0; }

bool EcmaRegex::valid() const { return impl_->code != nullptr; }

EcmaRegex::Outcome EcmaRegex::Run(std::string_view text, size_t from, uint32_t options,
                                  Span* found) const {
  if (!valid()) return Outcome::Failed;
  int rc = pcre2_match(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       from, options, impl_->data.get(), impl_->context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NotFound;
  if (rc < 0) return Outcome::Failed;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(impl_->data.get());
  // \K can put a match's start after its end; no ECMAScript pattern does.
  if (ovector[0] > ovector[1] || ovector[1] > text.size()) return Outcome::Failed;
  found->begin = ovector[0];
  found->end = ovector[1];
  return Outcome::Found;
}

EcmaRegex::Outcome EcmaRegex::Search(std::string_view text, size_t from, Span* found) const {
  if (from > text.size()) return Outcome::NotFound;
  StartBudget();
  return Run(text, from, 0, found);
}

EcmaRegex::Outcome EcmaRegex::FindAll(std::string_view text, std::vector<Span>* found) const {
  found->clear();
  StartBudget();
  size_t from = 0;
  bool lastEmpty = false;
  for (;;) {
    Span m;
    Outcome o;
    if (lastEmpty) {
      // After an empty match, first a non-empty one at the same place; else
      // the search moves on by one character.
      o = Run(text, from, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, &m);
      if (o == Outcome::Failed) return o;
      if (o == Outcome::NotFound) {
        if (from >= text.size()) return Outcome::Found;
        o = Run(text, from + 1, 0, &m);
      }
    } else {
      o = Run(text, from, 0, &m);
    }
    if (o == Outcome::Failed) return o;
    if (o == Outcome::NotFound) return found->empty() ? Outcome::NotFound : Outcome::Found;
    found->push_back(m);
    lastEmpty = m.begin == m.end;
    from = m.end;
  }
}

EcmaRegex::Outcome EcmaRegex::ReplaceAll(std::string_view text, std::string_view with,
                                         std::string* out) const {
  std::vector<Span> spans;
  Outcome o = FindAll(text, &spans);
  if (o == Outcome::Failed) return o;
  out->clear();
  out->reserve(text.size());
  size_t at = 0;
  for (const Span& s : spans) {
    out->append(text.substr(at, s.begin - at));
    out->append(with);
    at = s.end;
  }
  out->append(text.substr(at));
  return o;
}

}  // namespace Kestrane::Assistant
