// Takes a named mutex of the machine in $TAVREL_MACHINE, for the tests of
// mutexes seen across processes.
//   mutex_holder NAME [RELEASE_FILE]
// Exit code 10: another process holds the mutex. Exit code 0: it was taken;
// with RELEASE_FILE it is held (and RELEASE_FILE.held written) until
// RELEASE_FILE appears. Exit code 1: the machine could not be opened.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/emulated/emulated_platform.h"
#include "platform/processes.h"
#include "platform/text.h"

using namespace Kestrane::Platform;

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const char* folder = std::getenv("TAVREL_MACHINE");
  if (!folder || !*folder) return 1;
  std::string error;
  std::shared_ptr<Machine> machine = Machine::Open(folder, &error);
  if (!machine) return 1;
  auto platform = CreateEmulatedPlatform(machine, ProcessKind::Native, "mutex_holder", &error);
  if (!platform) return 1;
  std::unique_ptr<MutexHandle> mutex;
  bool exists = false;
  if (platform->processes().CreateMutex(W(argv[1]), &mutex, &exists) != ERROR_SUCCESS) return 1;
  if (exists) return 10;
  if (argc >= 3) {
    const std::string release = argv[2];
    std::ofstream(release + ".held") << getpid() << "\n";
    // Bounded, so that a failed test never leaves this behind for long.
    for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10000);
  }
  return 0;
}
