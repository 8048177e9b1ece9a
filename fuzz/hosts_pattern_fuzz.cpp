// Host names and hosts files as the "host" handler meets them (names come
// from the bank's server, the file from anyone with rights on the PC): the
// line pattern is built as the rule says, every name compiles or is refused,
// every search ends within its limits, its matches lie in order inside the
// text, and a file read and written back without a removal is unchanged.
//
// Input: the name, a NUL byte, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ecma_regex.h"
#include "engine/hosts_text.h"
#include "fuzz/fuzz_check.h"

using namespace Kestrane::Assistant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view name = input.substr(0, nul);
  std::string_view file =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const std::string pattern = BuildHostLinePattern(name);
  const std::string_view prefix = "\\n[\\s\\d\\.]+", suffix = "\\s*(\\n|#.+\\s\\n)";
  FUZZ_CHECK(pattern.compare(0, prefix.size(), prefix) == 0);
  FUZZ_CHECK(pattern.size() >= prefix.size() + suffix.size());
  FUZZ_CHECK(pattern.compare(pattern.size() - suffix.size(), suffix.size(), suffix) == 0);
  size_t dots = 0;
  for (char c : name) dots += c == '.';
  FUZZ_CHECK(pattern.size() == prefix.size() + name.size() + dots + suffix.size());

  bool crLf = false;
  const std::string text = HostsTextFromFile(file, &crLf);
  FUZZ_CHECK(text.size() >= 2 && text.front() == '\n' && text.back() == '\n');
  FUZZ_CHECK(crLf == (file.find("\r\n") != std::string_view::npos));
  // Without a removal the file comes back as it was, unless it mixed LF
  // alone with CR LF (those all come back as CR LF).
  bool loneLf = false;
  for (size_t i = 0; i < file.size(); ++i)
    loneLf |= file[i] == '\n' && (i == 0 || file[i - 1] != '\r');
  if (!crLf || !loneLf) FUZZ_CHECK(HostsFileFromText(text, crLf) == file);

  // Small limits: the fuzzer's time goes to inputs, not to long searches.
  EcmaRegex::Limits limits;
  limits.match = 100000;
  limits.interpreterSteps = 200000;
  for (bool machineCode : {true, false}) {
    limits.machineCode = machineCode;
    EcmaRegex line(pattern, true, limits);
    if (!line.valid()) continue;
    std::vector<EcmaRegex::Span> spans;
    EcmaRegex::Outcome o = line.FindAll(text, &spans);
    if (o == EcmaRegex::Outcome::Failed) continue;
    FUZZ_CHECK((o == EcmaRegex::Outcome::Found) == !spans.empty());
    size_t removed = 0, at = 0;
    for (const EcmaRegex::Span& s : spans) {
      FUZZ_CHECK(s.begin >= at && s.begin <= s.end && s.end <= text.size());
      removed += s.end - s.begin;
      at = s.end;
    }
    std::string repaired;
    FUZZ_CHECK(line.ReplaceAll(text, "\n", &repaired) == o);
    FUZZ_CHECK(repaired.size() == text.size() - removed + spans.size());
  }
  return 0;
}
