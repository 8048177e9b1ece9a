// The USB tree as a back end sees it at one moment, and the Usb facility
// answering the platform's calls from such snapshots. The emulated PC builds
// its trees from a document, the host's from sysfs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace Kestrane::Platform {

struct UsbTreeHub;

// What sits on a port.
struct UsbTreeConnection {
  UsbDeviceDescriptor descriptor{};
  uint32_t status = DeviceConnected;
  uint8_t speed = UsbHighSpeed;
  uint16_t address = 0;
  uint8_t configuration = 1;
  std::unique_ptr<UsbTreeHub> hub;  // a hub plugged here
  // Queries of this port that fail (a misbehaving device or driver).
  bool exFails = false, plainFails = false, nameFails = false;
};

struct UsbTreeHub {
  WString name;  // opened as "\\.\" + name
  uint8_t ports = 4;
  bool busPowered = false;
  bool openFails = false, nodeInfoFails = false;
  bool legacy = false;                                // a driver without the EX query
  std::map<uint32_t, UsbTreeConnection> connections;  // by port, 1 up
};

struct UsbTreeController {
  int hcd = -1;                      // "\\.\HCD<n>"; -1: reachable only through its interface
  WString interfacePath;             // empty: not among the present interfaces
  std::optional<WString> driverKey;  // none: the query fails
  UsbTreeHub rootHub;
};

struct UsbTree {
  std::vector<UsbTreeController> controllers;
};

// Where the snapshots come from.
class UsbTreeSource {
 public:
  virtual ~UsbTreeSource() = default;
  // The tree now; null when it cannot be read (then no device exists).
  virtual std::shared_ptr<const UsbTree> Snapshot() = 0;
  virtual int32_t Watch(Usb::ChangeCallback onChange, std::unique_ptr<UsbWatch>* watch) = 0;
};

// Each open device keeps the snapshot it was opened in.
std::unique_ptr<Usb> CreateTreeUsb(std::unique_ptr<UsbTreeSource> source);

// Hub names as the platform forms them.
WString UsbRootHubName(int controller);
WString UsbHubName(uint16_t vendor, uint16_t product, const std::string& location);
WString UsbControllerDriverKey(int instance);

}  // namespace Kestrane::Platform
