// The one object through which the program reaches the OS seam. Chosen before
// anything of the system is built; tests swap in their own.
#pragma once

#include <memory>
#include <string>

namespace Kestrane::Platform {

class Registry;
class Files;
class Environment;
class Processes;
class Clock;
class DebugOutput;
class Dialogs;
class SystemInfo;
class ScsiDevices;
class Modules;
class Certificates;
class Usb;
class Network;
class HttpTransport;
class Zones;
class Services;
class SecurityCenter;
class InetCache;

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Registry& registry() = 0;
  virtual Files& files() = 0;
  virtual Environment& environment() = 0;
  virtual Processes& processes() = 0;
  virtual Clock& clock() = 0;
  virtual DebugOutput& debugOutput() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual SystemInfo& systemInfo() = 0;
  virtual ScsiDevices& scsiDevices() = 0;
  virtual Modules& modules() = 0;
  virtual Certificates& certificates() = 0;
  virtual Usb& usb() = 0;
  virtual Network& network() = 0;
  virtual HttpTransport& httpTransport() = 0;
  virtual Zones& zones() = 0;
  virtual Services& services() = 0;
  virtual SecurityCenter& securityCenter() = 0;
  virtual InetCache& inetCache() = 0;

  // Hosts without a person at the screen (the headless session, tests)
  // answer dialogs their own way.
  virtual void SetDialogs(std::unique_ptr<Dialogs> dialogs) = 0;

  // The platform the process uses; set once at start.
  static Platform& Current();
  static Platform* CurrentOrNull();
  static void SetCurrent(Platform* platform);

  // The platform a library loaded by some program opens for itself, since
  // its copy of the platform code is not the host program's: the machine
  // of $TAVREL_MACHINE (else the default one), seen by `programName` as the
  // assistant sees it. nullptr and a message when it does not open.
  static std::unique_ptr<Platform> OpenForLibrary(const std::string& programName,
                                                  std::string* error);
};

}  // namespace Kestrane::Platform
