#include "tools/tavrelctl/net_command.h"

#include "platform/types.h"

namespace Kestrane::Tools {

namespace {

constexpr const char* kUsage =
    "usage: tavrelctl net off | on | show\n"
    "       tavrelctl net map bank|public|HOST[:PORT] 127.0.0.1:PORT\n"
    "       tavrelctl net unmap bank|public|HOST[:PORT]\n";

std::string Describe(const Platform::NetworkMapEntry& e) {
  std::string key = e.host + (e.port ? ":" + std::to_string(e.port) : "");
  if (e.host == Platform::kBankHost) key += " (" + std::string(Platform::kBankAlias) + ")";
  if (e.host == Platform::kPublicHost) key += " (" + std::string(Platform::kPublicAlias) + ")";
  return key + " -> " + e.address + ":" + std::to_string(e.toPort);
}

}  // namespace

int RunNetCommand(Platform::Network& network, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err) {
  const std::string verb = args.empty() ? "" : args[0];
  const size_t operands = args.empty() ? 0 : args.size() - 1;
  auto fail = [&](const std::string& what, int32_t e) {
    err << "tavrelctl: " << what << " (error " << e << ")\n";
    return 1;
  };
  if ((verb == "off" || verb == "on") && operands == 0) {
    if (int32_t e = network.SetConnected(verb == "on")) return fail("cannot change the cable", e);
    out << (verb == "on" ? "cable plugged in\n" : "cable pulled\n");
    return 0;
  }
  if (verb == "map" && operands == 2) {
    int32_t e = network.Map(args[1], args[2]);
    if (e == Platform::ERROR_INVALID_PARAMETER) {
      err << "tavrelctl: net map takes bank, public or HOST[:PORT], then 127.0.0.1:PORT (loopback "
             "only)\n";
      return 1;
    }
    if (e) return fail("cannot change the map", e);
    return 0;
  }
  if (verb == "unmap" && operands == 1) {
    int32_t e = network.Unmap(args[1]);
    if (e == Platform::ERROR_FILE_NOT_FOUND) {
      err << "tavrelctl: " << args[1] << " is not in the map\n";
      return 1;
    }
    if (e) return fail("cannot change the map", e);
    return 0;
  }
  if (verb == "show" && operands == 0) {
    std::vector<Platform::NetworkMapEntry> map;
    if (int32_t e = network.GetMap(&map)) return fail("cannot read the map", e);
    out << "cable: " << (network.IsConnected() ? "plugged in" : "pulled") << "\n";
    for (const auto& e : map) out << Describe(e) << "\n";
    return 0;
  }
  err << kUsage;
  return 1;
}

}  // namespace Kestrane::Tools
