// Usb facility: the USB stack as the program queries it. Host controllers are
// opened by number ("\\.\HCD0") or by their device-interface path, hubs by
// name ("\\.\" + name); each open device answers the USB control codes with
// the platform's records, byte for byte. Device-change broadcasts come
// through a watch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

// Control codes of the USB stack.
constexpr uint32_t IOCTL_GET_HCD_DRIVERKEY_NAME = 0x220424;
// Sent to a host controller.
constexpr uint32_t IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;
// The same number, sent to a hub.
constexpr uint32_t IOCTL_USB_GET_NODE_INFORMATION = 0x220408;
constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = 0x22040C;
constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_NAME = 0x220414;
constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = 0x220448;

// Device-interface class of USB host controllers.
inline constexpr char16_t kGuidDevinterfaceUsbHostController[] =
    u"{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}";
// Device-interface class of USB hubs (the last part of a hub's name).
inline constexpr char16_t kGuidDevinterfaceUsbHub[] = u"{F18A0E88-C30C-11D0-8815-00A0C906BED8}";

// The records, packed as the platform lays them out.
#pragma pack(push, 1)
// USB_HCD_DRIVERKEY_NAME and USB_ROOT_HUB_NAME: the whole record's size in
// bytes, then the name up to its terminating zero.
struct UsbNameRecord {
  uint32_t actualLength;
  char16_t name[1];
};
// USB_NODE_CONNECTION_NAME: the port number goes in, the name comes out.
struct UsbConnectionNameRecord {
  uint32_t connectionIndex;
  uint32_t actualLength;
  char16_t nodeName[1];
};
struct UsbDeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};
struct UsbHubDescriptor {
  uint8_t bDescriptorLength;
  uint8_t bDescriptorType;
  uint8_t bNumberOfPorts;
  uint16_t wHubCharacteristics;
  uint8_t bPowerOnToPowerGood;
  uint8_t bHubControlCurrent;
  uint8_t bRemoveAndPowerMask[64];
};
// USB_NODE_INFORMATION for a hub.
struct UsbNodeInformation {
  uint32_t nodeType;  // 0 hub, 1 composite parent
  UsbHubDescriptor hubDescriptor;
  uint8_t hubIsBusPowered;
};
struct UsbPipeInfo {
  uint8_t endpointDescriptor[7];
  uint32_t scheduleOffset;
};
// USB_NODE_CONNECTION_INFORMATION(_EX), without its pipe list: the port
// number goes in, the rest comes out. The plain record has a low-speed flag
// where the EX record has the speed.
struct UsbConnectionInformation {
  uint32_t connectionIndex;
  UsbDeviceDescriptor deviceDescriptor;
  uint8_t currentConfigurationValue;
  uint8_t speed;
  uint8_t deviceIsHub;
  uint16_t deviceAddress;
  uint32_t numberOfOpenPipes;
  uint32_t connectionStatus;
};
#pragma pack(pop)
static_assert(sizeof(UsbNameRecord) == 6);
static_assert(sizeof(UsbConnectionNameRecord) == 10);
static_assert(sizeof(UsbDeviceDescriptor) == 18);
static_assert(sizeof(UsbNodeInformation) == 76);
static_assert(sizeof(UsbPipeInfo) == 11);
static_assert(sizeof(UsbConnectionInformation) == 35);

enum UsbConnectionStatus : uint32_t {
  NoDeviceConnected = 0,
  DeviceConnected = 1,
  DeviceFailedEnumeration = 2,
  DeviceGeneralFailure = 3,
  DeviceCausedOvercurrent = 4,
  DeviceNotEnoughPower = 5,
  DeviceNotEnoughBandwidth = 6,
  DeviceHubNestedTooDeeply = 7,
  DeviceInLegacyHub = 8,
};

enum UsbDeviceSpeed : uint8_t {
  UsbLowSpeed = 0,
  UsbFullSpeed = 1,
  UsbHighSpeed = 2,
  UsbSuperSpeed = 3
};

// wParam of the device-change broadcast.
constexpr uintptr_t DBT_DEVNODES_CHANGED = 0x0007;
constexpr uintptr_t DBT_DEVICEARRIVAL = 0x8000;
constexpr uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// An opened controller or hub.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // DeviceIoControl, buffered: `in` and `out` may be the same buffer; the
  // input is read before anything is written. `*returned` gets the bytes
  // written. A Win32 error number.
  virtual int32_t IoControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                            uint32_t outSize, uint32_t* returned) = 0;
};

// Broadcasts stop when the watch is destroyed. The watch keeps nothing of
// the facility, so it may outlive it.
class UsbWatch {
 public:
  virtual ~UsbWatch() = default;
};

class Usb {
 public:
  virtual ~Usb() = default;

  // CreateFileW (GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING) of a
  // controller or hub; error 2 when there is no such device.
  virtual int32_t Open(WStringView path, std::unique_ptr<UsbDevice>* device) = 0;

  // SetupDiGetClassDevsW with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE and each
  // interface's detail: the device paths of the present interfaces of a
  // class, in the platform's order.
  virtual int32_t EnumerateInterfaces(WStringView classGuid, std::vector<WString>* paths) = 0;

  // The device-change broadcasts (wParam, lParam), called on a thread of
  // the watch, one per change of the device tree.
  using ChangeCallback = std::function<void(uintptr_t wParam, intptr_t lParam)>;
  virtual int32_t Watch(ChangeCallback onChange, std::unique_ptr<UsbWatch>* watch) = 0;
};

// The host's real devices from sysfs under `sysfsRoot` ("/sys"), read-only;
// changes are noticed within about a second.
std::unique_ptr<Usb> CreateHostUsb(const std::string& sysfsRoot);

}  // namespace Kestrane::Platform
