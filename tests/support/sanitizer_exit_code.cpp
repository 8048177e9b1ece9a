// Compiled into every program that links the test support: however it was
// started (ctest, a preset, by hand), the programs it starts end with the
// sanitizers' own exit code on a report, never with the 1 our programs use
// for an error. Appended, it wins over an exit code set before.
#include <stdlib.h>

#include <string>

namespace {

bool AppendExitCode(const char* variable) {
  const char* now = ::getenv(variable);
  std::string options = now ? now : "";
  options += ":exitcode=86";
  return ::setenv(variable, options.c_str(), 1) == 0;
}

// Set before main, while the program has one thread.
[[maybe_unused]] const bool gSet =
    AppendExitCode("ASAN_OPTIONS") && AppendExitCode("UBSAN_OPTIONS");

}  // namespace
