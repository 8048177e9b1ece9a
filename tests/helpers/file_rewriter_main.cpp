// Rewrites a file of the machine in $TAVREL_MACHINE again and again through
// the PC's WriteFile (as a hosts repair writes the hosts file), and
// acknowledges each write on standard output once it has returned, for the
// tests that kill writers at random points.
//   file_rewriter WINDOWS-PATH COUNT LINES
// Write i (from 0 to COUNT-1) writes RewriterText(i % 3, LINES); "i\n" follows
// it on standard output. Exit code 0: all written; 1: a failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace Kestrane::Platform;

// Kept in step with the copy in the crash-safety tests.
static std::string RewriterText(int which, int lines) {
  std::string text = "# hosts, version " + std::to_string(which) + "\r\n";
  for (int i = 0; i < lines; ++i)
    text += "10.0." + std::to_string(which) + "." + std::to_string(i % 250) + " host" +
            std::to_string(i) + ".example\r\n";
  return text;
}

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const char* folder = std::getenv("TAVREL_MACHINE");
  if (!folder || !*folder) return 1;
  std::string error;
  std::shared_ptr<Machine> machine = Machine::Open(folder, &error);
  if (!machine) return 1;
  auto platform = CreateEmulatedPlatform(machine, ProcessKind::Native, "file_rewriter", &error);
  if (!platform) return 1;
  const WString path = Utf8ToWide(argv[1]);
  const long count = std::atol(argv[2]);
  const int lines = std::atoi(argv[3]);
  for (long i = 0; i < count; ++i) {
    if (platform->files().WriteFile(path, RewriterText(static_cast<int>(i % 3), lines)) !=
        ERROR_SUCCESS)
      return 1;
    const std::string ack = std::to_string(i) + "\n";
    if (write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
  return 0;
}
