// Writes registry values of the machine in $TAVREL_MACHINE one by one and
// acknowledges each on standard output once SetValue has returned, for the
// tests that kill writers at random points.
//   registry_writer NAME FIRST LAST
// Writes the DWORD values NAME-FIRST .. NAME-(LAST-1) (value i holds i) below
// HKLM\SOFTWARE\CrashSafety, printing "i\n" after each. Exit code 0: all
// written; 1: the machine could not be opened or a write failed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/emulated/emulated_platform.h"
#include "platform/registry.h"
#include "platform/text.h"

using namespace Kestrane::Platform;

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const char* folder = std::getenv("TAVREL_MACHINE");
  if (!folder || !*folder) return 1;
  std::string error;
  std::shared_ptr<Machine> machine = Machine::Open(folder, &error);
  if (!machine) return 1;
  auto platform = CreateEmulatedPlatform(machine, ProcessKind::Native, "registry_writer", &error);
  if (!platform) return 1;
  std::unique_ptr<RegistryKey> key;
  if (platform->registry()
          .Root(Hive::LocalMachine)
          ->CreateSubKey(u"SOFTWARE\\CrashSafety", KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key,
                         nullptr) != ERROR_SUCCESS)
    return 1;
  const std::string name = argv[1];
  const long first = std::atol(argv[2]), last = std::atol(argv[3]);
  for (long i = first; i < last; ++i) {
    const uint32_t value = static_cast<uint32_t>(i);
    if (key->SetValue(Utf8ToWide(name + "-" + std::to_string(i)), REG_DWORD,
                      reinterpret_cast<const uint8_t*>(&value), sizeof value) != ERROR_SUCCESS)
      return 1;
    // write(2), not stdio: what is acknowledged is in the pipe before the
    // next write starts, whenever the kill comes.
    const std::string ack = std::to_string(i) + "\n";
    if (write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
  return 0;
}
