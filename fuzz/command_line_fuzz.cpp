// Command-line splitting on arbitrary UTF-16LE text, and the promise of
// QuoteArgument: arguments quoted and joined split back to themselves.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/processes.h"

using Kestrane::Platform::QuoteArgument;
using Kestrane::Platform::SplitCommandLine;
using Kestrane::Platform::WString;

namespace {

WString FromUtf16Le(const uint8_t* data, size_t size) {
  WString out;
  out.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) out.push_back(char16_t(data[i] | data[i + 1] << 8));
  return out;
}

// The program name has rules of its own (no backslash escapes): quoted when
// it can be, as is otherwise. A name that holds a quote was read unquoted,
// so it has no blanks and does not start with a quote.
WString ProgramToken(const WString& name) {
  if (name.find(u'"') != WString::npos) return name;
  return u"\"" + name + u"\"";
}

WString Join(const std::vector<WString>& args) {
  WString line = ProgramToken(args[0]);
  for (size_t i = 1; i < args.size(); ++i) line += u" " + QuoteArgument(args[i]);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const WString line = FromUtf16Le(data, size);

  // Whatever was split joins and splits back the same.
  const std::vector<WString> split = SplitCommandLine(line);
  FUZZ_CHECK(split.empty() == line.empty());
  if (!split.empty()) FUZZ_CHECK(SplitCommandLine(Join(split)) == split);

  // The same text read as a list of arguments separated by U+0000, which a
  // command line cannot hold: quoting keeps every one of them whole.
  std::vector<WString> args{u"prog.exe"};
  size_t start = 0;
  for (;;) {
    size_t end = line.find(u'\0', start);
    args.push_back(line.substr(start, end == WString::npos ? WString::npos : end - start));
    if (end == WString::npos) break;
    start = end + 1;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const WString quoted = QuoteArgument(args[i]);
    const std::vector<WString> alone = SplitCommandLine(u"p " + quoted);
    FUZZ_CHECK(alone.size() == 2 && alone[1] == args[i]);
  }
  FUZZ_CHECK(SplitCommandLine(Join(args)) == args);
  return 0;
}
