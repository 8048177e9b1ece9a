// Stands in for a program the assistant starts (the tray program, the
// browser). It takes its part from its own file name, records the start in
// the machine's state/standins.log and ends as told by the environment:
//   TAVREL_STANDIN_LINGER_MS  how long to stay running (default 0)
//   TAVREL_STANDIN_EXIT       the exit code (default 0)
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "tools/standin/standin_log.h"

namespace {

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  Kestrane::Tools::RecordStandinStart(argc, argv);
  long linger = EnvNumber("TAVREL_STANDIN_LINGER_MS", 0);
  if (linger > 0) {
    timespec ts{linger / 1000, (linger % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  return static_cast<int>(EnvNumber("TAVREL_STANDIN_EXIT", 0));
}
