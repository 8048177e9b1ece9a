// The emulated PC: every facility backed by one machine folder.
#pragma once

#include <memory>
#include <string>

#include "platform/emulated/backends.h"
#include "platform/emulated/machine.h"
#include "platform/inet_cache.h"
#include "platform/platform.h"
#include "platform/security_center.h"
#include "platform/services.h"
#include "platform/usb.h"
#include "platform/zones.h"

namespace Kestrane::Platform {

class EmulatedPlatform final : public Platform {
 public:
  Registry& registry() override { return *registry_; }
  Files& files() override { return *files_; }
  Environment& environment() override { return *environment_; }
  Processes& processes() override { return *processes_; }
  Clock& clock() override { return *clock_; }
  DebugOutput& debugOutput() override { return *debug_; }
  Dialogs& dialogs() override { return *dialogs_; }
  SystemInfo& systemInfo() override { return *systemInfo_; }
  ScsiDevices& scsiDevices() override { return *scsiDevices_; }
  Modules& modules() override { return *modules_; }
  Certificates& certificates() override { return *certificates_; }
  Usb& usb() override { return *usb_; }
  Network& network() override { return *network_; }
  HttpTransport& httpTransport() override { return *httpTransport_; }
  Zones& zones() override { return *zones_; }
  Services& services() override { return *services_; }
  SecurityCenter& securityCenter() override { return *securityCenter_; }
  InetCache& inetCache() override { return *inetCache_; }

  const Machine& machine() const { return *machine_; }
  void SetDialogs(std::unique_ptr<Dialogs> dialogs) override { dialogs_ = std::move(dialogs); }

 private:
  friend std::unique_ptr<EmulatedPlatform> CreateEmulatedPlatform(std::shared_ptr<Machine>,
                                                                  ProcessKind, const std::string&,
                                                                  std::string*);
  EmulatedPlatform() = default;

  std::shared_ptr<Machine> machine_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Environment> environment_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<DebugOutput> debug_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<SystemInfo> systemInfo_;
  std::unique_ptr<ScsiDevices> scsiDevices_;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<Certificates> certificates_;
  std::unique_ptr<Usb> usb_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<HttpTransport> httpTransport_;
  std::unique_ptr<Zones> zones_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<SecurityCenter> securityCenter_;
  std::unique_ptr<InetCache> inetCache_;
};

// For a program started by the emulated PC: reports its whole 32-bit exit
// code to the platform that started it (a host status keeps 8 bits) and
// answers what main should return.
int ReportExitCode(uint32_t code);

}  // namespace Kestrane::Platform
