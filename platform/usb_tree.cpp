/*
 * Answers the Usb facility's calls from snapshots of a UsbTree that a UsbTreeSource supplies. Open
 * takes a fresh snapshot and resolves a path to a controller, by HCD number or interface path, or
 * to a hub found by name anywhere in the tree. The TreeDevice it returns holds that snapshot
 * through a shared pointer, so later changes of the source never reach an open device. TreeDevice
 * writes the platform's packed records into the caller's buffer, filling name records through
 * WriteName.
 */
#include "platform/usb_tree.h"

#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

// Writes a name record: `headerSize` bytes of fixed fields before the name,
// the whole record's size in the length field at `lengthAt`, then as much of
// the name and its terminating zero as fits.
void WriteName(uint8_t* out, uint32_t outSize, uint32_t lengthAt, uint32_t nameAt, WStringView name,
               uint32_t* returned) {
  // The reported size always counts the whole name and its zero, even when the buffer cuts it
  // short: for "AB" after a 4-byte header it is 4 + 3 * 2 = 10.
  const uint32_t actual = nameAt + uint32_t(name.size() + 1) * 2;
  std::memcpy(out + lengthAt, &actual, 4);
  WString text(name);
  text.push_back(u'\0');
  // The callers first check outSize against the record's size, so at least one code unit fits and
  // the subtraction cannot wrap. With outSize 8, nameAt 4 and "AB", fit is 2: the name arrives
  // without its zero, `*returned` is 8 and the length field says 10.
  const uint32_t fit = std::min<uint32_t>(uint32_t(text.size()), (outSize - nameAt) / 2);
  std::memcpy(out + nameAt, text.data(), fit * 2);
  *returned = nameAt + fit * 2;
}

// Exactly one of controller_ and hub_ is set; both point into tree_, which keeps them alive.
class TreeDevice final : public UsbDevice {
 public:
  TreeDevice(std::shared_ptr<const UsbTree> tree, const UsbTreeController* controller,
             const UsbTreeHub* hub)
      : tree_(std::move(tree)), controller_(controller), hub_(hub) {}

  int32_t IoControl(uint32_t code, const void* in, uint32_t inSize, void* outPtr, uint32_t outSize,
                    uint32_t* returned) override {
    if (!returned || (outSize > 0 && !outPtr) || (inSize > 0 && !in))
      return ERROR_INVALID_PARAMETER;
    *returned = 0;
    auto* out = static_cast<uint8_t*>(outPtr);
    // Routing by controller_ first matters: the root-hub-name and node-information codes share one
    // number.
    if (controller_) return Controller(code, out, outSize, returned);
    // Every hub query but the node information names a port first.
    if (code == IOCTL_USB_GET_NODE_INFORMATION) return NodeInformation(out, outSize, returned);
    if (code != IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX &&
        code != IOCTL_USB_GET_NODE_CONNECTION_INFORMATION &&
        code != IOCTL_USB_GET_NODE_CONNECTION_NAME)
      return ERROR_INVALID_FUNCTION;
    if (inSize < 4) return ERROR_INVALID_PARAMETER;
    uint32_t port = 0;
    std::memcpy(&port, in, 4);
    // Ports run from 1 to the hub's port count. A port in range but absent from the map reads as
    // empty.
    if (port == 0 || port > hub_->ports) return ERROR_INVALID_PARAMETER;
    auto it = hub_->connections.find(port);
    const UsbTreeConnection* c = it == hub_->connections.end() ? nullptr : &it->second;
    if (code == IOCTL_USB_GET_NODE_CONNECTION_NAME) {
      if (outSize < sizeof(UsbConnectionNameRecord)) return ERROR_INSUFFICIENT_BUFFER;
      if (c && c->nameFails) return ERROR_GEN_FAILURE;
      std::memcpy(out, &port, 4);
      // A port without a hub gets an empty name: actualLength 10 and a lone zero.
      WriteName(out, outSize, 4, 8, c && c->hub ? WStringView(c->hub->name) : WStringView(),
                returned);
      return ERROR_SUCCESS;
    }
    const bool ex = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX;
    if (outSize < sizeof(UsbConnectionInformation)) return ERROR_INSUFFICIENT_BUFFER;
    // A legacy hub refuses the EX query before any per-port failure flag is looked at.
    if (ex && hub_->legacy) return ERROR_INVALID_FUNCTION;
    if (c && (ex ? c->exFails : c->plainFails)) return ERROR_GEN_FAILURE;
    // Zeroed, so an empty port reports status NoDeviceConnected and an all-zero descriptor.
    UsbConnectionInformation info{};
    info.connectionIndex = port;
    if (c) {
      info.deviceDescriptor = c->descriptor;
      info.currentConfigurationValue = c->configuration;
      // The plain record carries a low-speed flag here: 1 for low speed, 0 for any other.
      info.speed = ex ? c->speed : uint8_t(c->speed == UsbLowSpeed);
      info.deviceIsHub = c->hub != nullptr;
      info.deviceAddress = c->address;
      info.connectionStatus = c->status;
    }
    std::memcpy(out, &info, sizeof info);
    *returned = sizeof info;
    return ERROR_SUCCESS;
  }

 private:
  int32_t Controller(uint32_t code, uint8_t* out, uint32_t outSize, uint32_t* returned) {
    if (code == IOCTL_GET_HCD_DRIVERKEY_NAME) {
      if (outSize < sizeof(UsbNameRecord)) return ERROR_INSUFFICIENT_BUFFER;
      if (!controller_->driverKey) return ERROR_GEN_FAILURE;
      WriteName(out, outSize, 0, 4, *controller_->driverKey, returned);
      return ERROR_SUCCESS;
    }
    if (code == IOCTL_USB_GET_ROOT_HUB_NAME) {
      if (outSize < sizeof(UsbNameRecord)) return ERROR_INSUFFICIENT_BUFFER;
      WriteName(out, outSize, 0, 4, controller_->rootHub.name, returned);
      return ERROR_SUCCESS;
    }
    return ERROR_INVALID_FUNCTION;
  }

  // Only the port count and bus power come from the tree. The other descriptor fields are fixed,
  // and the characteristics and power masks stay zero.
  int32_t NodeInformation(uint8_t* out, uint32_t outSize, uint32_t* returned) {
    if (outSize < sizeof(UsbNodeInformation)) return ERROR_INSUFFICIENT_BUFFER;
    if (hub_->nodeInfoFails) return ERROR_GEN_FAILURE;
    UsbNodeInformation info{};
    info.nodeType = 0;
    info.hubDescriptor.bDescriptorLength = 9;
    info.hubDescriptor.bDescriptorType = 0x29;
    info.hubDescriptor.bNumberOfPorts = hub_->ports;
    info.hubDescriptor.bPowerOnToPowerGood = 50;
    info.hubIsBusPowered = hub_->busPowered;
    std::memcpy(out, &info, sizeof info);
    *returned = sizeof info;
    return ERROR_SUCCESS;
  }

  std::shared_ptr<const UsbTree> tree_;
  const UsbTreeController* controller_;
  const UsbTreeHub* hub_;
};

// Depth-first and case-insensitive; unnamed hubs never match. The first hit wins, in port order,
// since the map is ordered.
const UsbTreeHub* FindHub(const UsbTreeHub& hub, WStringView name) {
  if (!hub.name.empty() && EqualsNoCase(hub.name, name)) return &hub;
  for (const auto& [port, c] : hub.connections)
    if (c.hub)
      if (const UsbTreeHub* found = FindHub(*c.hub, name)) return found;
  return nullptr;
}

class TreeUsb final : public Usb {
 public:
  explicit TreeUsb(std::unique_ptr<UsbTreeSource> source) : source_(std::move(source)) {}

  int32_t Open(WStringView path, std::unique_ptr<UsbDevice>* device) override {
    if (!device) return ERROR_INVALID_PARAMETER;
    // Cleared first so that every failure leaves the caller with no device.
    device->reset();
    auto tree = source_->Snapshot();
    if (!tree) return ERROR_FILE_NOT_FOUND;
    if (StartsWithNoCase(path, u"\\\\.\\")) {
      WStringView name = path.substr(4);
      // "HCD" followed by one to three characters. "\\.\HCD12" opens the controller whose hcd is
      // 12. "HCD1x" is not all digits, so it falls through to the hub-name search. A number with
      // no controller answers not found without trying hub names, and hcd -1 never matches.
      if (StartsWithNoCase(name, u"HCD") && name.size() > 3 && name.size() <= 6) {
        int n = 0;
        bool digits = true;
        for (char16_t ch : name.substr(3)) {
          if (ch < u'0' || ch > u'9') digits = false;
          n = n * 10 + (ch - u'0');
        }
        if (digits) {
          for (const auto& c : tree->controllers)
            if (c.hcd == n) return Make(tree, &c, nullptr, device);
          return ERROR_FILE_NOT_FOUND;
        }
      }
      for (const auto& c : tree->controllers)
        if (const UsbTreeHub* hub = FindHub(c.rootHub, name)) {
          // A hub marked openFails is still found, but the open is refused.
          if (hub->openFails) return ERROR_ACCESS_DENIED;
          return Make(tree, nullptr, hub, device);
        }
    }
    // The whole path is compared, whether or not it began with "\\.\".
    for (const auto& c : tree->controllers)
      if (!c.interfacePath.empty() && EqualsNoCase(c.interfacePath, path))
        return Make(tree, &c, nullptr, device);
    return ERROR_FILE_NOT_FOUND;
  }

  int32_t EnumerateInterfaces(WStringView classGuid, std::vector<WString>* paths) override {
    if (!paths) return ERROR_INVALID_PARAMETER;
    paths->clear();
    // Any other class, hubs included, yields an empty list and success.
    if (!EqualsNoCase(classGuid, kGuidDevinterfaceUsbHostController)) return ERROR_SUCCESS;
    auto tree = source_->Snapshot();
    if (!tree) return ERROR_SUCCESS;
    for (const auto& c : tree->controllers)
      if (!c.interfacePath.empty()) paths->push_back(c.interfacePath);
    return ERROR_SUCCESS;
  }

  int32_t Watch(ChangeCallback onChange, std::unique_ptr<UsbWatch>* watch) override {
    if (!watch || !onChange) return ERROR_INVALID_PARAMETER;
    return source_->Watch(std::move(onChange), watch);
  }

 private:
  static int32_t Make(const std::shared_ptr<const UsbTree>& tree, const UsbTreeController* c,
                      const UsbTreeHub* hub, std::unique_ptr<UsbDevice>* device) {
    *device = std::make_unique<TreeDevice>(tree, c, hub);
    return ERROR_SUCCESS;
  }

  std::unique_ptr<UsbTreeSource> source_;
};

}  // namespace

std::unique_ptr<Usb> CreateTreeUsb(std::unique_ptr<UsbTreeSource> source) {
  return std::make_unique<TreeUsb>(std::move(source));
}

// For controller 0 this is "USB#ROOT_HUB30#0&0&0#" followed by the hub interface GUID in lower
// case.
WString UsbRootHubName(int controller) {
  return u"USB#ROOT_HUB30#" + W(std::to_string(controller)) + u"&0&0#" +
         AsciiLower(kGuidDevinterfaceUsbHub);
}

WString UsbHubName(uint16_t vendor, uint16_t product, const std::string& location) {
  char ids[32];
  // Four upper-case hex digits each: vendor 0x1234 and product 0xABCD give
  // "USB#VID_1234&PID_ABCD#".
  std::snprintf(ids, sizeof ids, "USB#VID_%04X&PID_%04X#", vendor, product);
  return W(ids) + W(location) + u"#" + AsciiLower(kGuidDevinterfaceUsbHub);
}

WString UsbControllerDriverKey(int instance) {
  char key[64];
  // The instance as four decimal digits: 3 gives the suffix "\0003".
  std::snprintf(key, sizeof key, "{36FC9E60-C465-11CF-8056-444553540000}\\%04d", instance);
  return W(key);
}

}  // namespace Kestrane::Platform
