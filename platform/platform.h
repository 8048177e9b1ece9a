// The one object through which the program reaches the OS seam. Chosen before
// anything of the system is built; tests swap in their own.
#pragma once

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

  // The platform the process uses; set once at start.
  static Platform& Current();
  static Platform* CurrentOrNull();
  static void SetCurrent(Platform* platform);
};

}  // namespace Kestrane::Platform
