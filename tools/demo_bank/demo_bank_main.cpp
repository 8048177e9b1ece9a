// tavrel_demo_bank: the demo bank on loopback, until Ctrl+C or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string>

#include "tools/demo_bank/demo_bank.h"

namespace {

std::string BinDir() {
  std::error_code ec;
  return std::filesystem::canonical("/proc/self/exe", ec).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Kestrane::Tools;
  CLI::App app{"tavrel_demo_bank: the demo bank's servers on loopback"};
  DemoBankOptions options;
  options.siteDir = TAVREL_DEMO_SITE;
  options.binDir = BinDir();
  std::string setupMachine, update = "none";
  app.add_option("--port", options.httpPort, "HTTP port (default: an ephemeral one)");
  app.add_option("--ntp-port", options.ntpPort, "SNTP port, UDP (default: an ephemeral one)");
  app.add_option("--site", options.siteDir, "the site's files")->check(CLI::ExistingDirectory);
  app.add_option("--update", update, "the program update the document offers")
      ->check(CLI::IsMember({"none", "optional", "mandatory"}));
  app.add_option("--time-offset", options.timeOffsetSeconds,
                 "seconds the time server is ahead of this host's clock");
  app.add_option("--setup-machine", setupMachine,
                 "point this machine folder at the demo bank (made when missing)");
  CLI11_PARSE(app, argc, argv);
  options.update = update == "optional"    ? DemoUpdate::Optional
                   : update == "mandatory" ? DemoUpdate::Mandatory
                                           : DemoUpdate::None;

  // Ctrl+C and SIGTERM end the wait below; the servers stop in order.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  DemoBank bank(options);
  std::string error;
  if (!bank.Start(&error)) {
    std::cerr << "tavrel_demo_bank: " << error << "\n";
    return 1;
  }
  if (!setupMachine.empty() && !SetupDemoMachine(setupMachine, options.binDir, bank.httpPort(),
                                                 bank.ntpPort(), std::cout, &error)) {
    std::cerr << "tavrel_demo_bank: " << error << "\n";
    return 1;
  }
  // The lines scripts read; the address line comes last, once all is ready.
  std::cout << "demo time server at udp 127.0.0.1:" << bank.ntpPort() << "\n"
            << "demo bank at http://127.0.0.1:" << bank.httpPort() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  bank.Stop();
  std::cout << "demo bank stopped" << std::endl;
  return 0;
}
