// The Linux back end of the USB stack, on a sysfs tree laid out in a
// temporary folder as the kernel lays it out (this machine has no USB bus of
// its own), walked through the USB control codes as a program walks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/usb.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;

class SysfsTree {
 public:
  SysfsTree() { fs::create_directories(devices_); }

  void Attr(const std::string& device, const std::string& name, const std::string& value) {
    fs::create_directories(devices_ + "/" + device);
    std::ofstream(devices_ + "/" + device + "/" + name, std::ios::binary) << value;
  }
  // A device known by its attributes only.
  void Device(const std::string& name, const char* vid, const char* pid, const char* cls = "00",
              int maxchild = 0) {
    Attr(name, "idVendor", std::string(vid) + "\n");
    Attr(name, "idProduct", std::string(pid) + "\n");
    Attr(name, "bDeviceClass", std::string(cls) + "\n");
    Attr(name, "speed", "480\n");
    Attr(name, "devnum", std::to_string(++devnum_) + "\n");
    if (maxchild) Attr(name, "maxchild", std::to_string(maxchild) + "\n");
  }
  void Remove(const std::string& name) { fs::remove_all(devices_ + "/" + name); }
  const std::string& root() const { return dir_.path(); }

 private:
  Testing::TempDir dir_;
  std::string devices_ = dir_.path() + "/bus/usb/devices";
  int devnum_ = 1;
};

// A name the control code answers: a buffer far larger than any name here.
WString ReadName(UsbDevice& device, uint32_t code, const uint32_t* port, size_t nameAt) {
  std::vector<uint8_t> buf(1024, 0);
  if (port) std::memcpy(buf.data(), port, 4);
  uint32_t returned = 0;
  if (device.IoControl(code, buf.data(), uint32_t(buf.size()), buf.data(), uint32_t(buf.size()),
                       &returned) != 0)
    return WString();
  WString name;
  for (size_t i = nameAt; i + 1 < std::min<size_t>(returned, buf.size()); i += 2) {
    char16_t c;
    std::memcpy(&c, buf.data() + i, 2);
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

void WalkHub(Usb& usb, const WString& name, int depth, std::vector<uint32_t>* ids) {
  std::unique_ptr<UsbDevice> hub;
  // The bus allows five hubs below the root hub: deeper is a fault of the tree.
  if (name.empty() || depth > 6 || usb.Open(u"\\\\.\\" + name, &hub) != 0 || !hub) return;
  UsbNodeInformation info{};
  uint32_t returned = 0;
  if (hub->IoControl(IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, &info, sizeof info,
                     &returned) != 0)
    return;
  for (uint32_t port = 1; port <= info.hubDescriptor.bNumberOfPorts; ++port) {
    uint8_t buf[sizeof(UsbConnectionInformation) + 30 * sizeof(UsbPipeInfo)] = {};
    std::memcpy(buf, &port, 4);
    if (hub->IoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, buf, sizeof buf, buf,
                       sizeof buf, &returned) != 0)
      continue;
    UsbConnectionInformation c;
    std::memcpy(&c, buf, sizeof c);
    if (c.deviceIsHub)
      WalkHub(usb, ReadName(*hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, &port, 8), depth + 1, ids);
    else if (c.connectionStatus != NoDeviceConnected)
      ids->push_back(uint32_t(c.deviceDescriptor.idVendor) << 16 | c.deviceDescriptor.idProduct);
  }
}

// The vendor and product ids of the devices, controller by controller (by
// number), hub by hub, port by port.
std::vector<uint32_t> ScanUsbDevices(Usb& usb) {
  std::vector<uint32_t> ids;
  for (int n = 0; n <= 9; ++n) {
    std::unique_ptr<UsbDevice> hc;
    if (usb.Open(u"\\\\.\\HCD" + W(std::to_string(n)), &hc) == 0 && hc)
      WalkHub(usb, ReadName(*hc, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 4), 0, &ids);
  }
  return ids;
}

TEST(HostUsb, BusesAreControllersAndPortsFollowTheKernelsNames) {
  SysfsTree sys;
  sys.Device("usb2", "1d6b", "0003", "09", 2);
  sys.Device("usb1", "1d6b", "0002", "09", 4);
  // The raw device descriptor wins over the attributes.
  sys.Device("1-2", "ffff", "ffff");
  const unsigned char raw[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x1A,
                                 0x2F, 0x05, 0x03, 0x00, 0x01, 1, 2, 3,  1};
  sys.Attr("1-2", "descriptors", std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  sys.Device("1-3", "05e3", "0610", "09", 4);
  sys.Device("1-3.4", "046d", "c077");
  sys.Device("2-1", "abcd", "0001");
  // Interfaces and other entries of the folder are no devices.
  sys.Attr("1-2:1.0", "bInterfaceClass", "08\n");
  sys.Attr("1-2:1.0", "idVendor", "dead\n");
  // A port beyond the hub's count is not asked.
  sys.Device("2-3", "abcd", "0003");

  auto usb = CreateHostUsb(sys.root());
  EXPECT_EQ(ScanUsbDevices(*usb), (std::vector<uint32_t>{0x2F1A0305, 0x046DC077, 0xABCD0001}));
  std::vector<WString> paths;
  ASSERT_EQ(usb->EnumerateInterfaces(kGuidDevinterfaceUsbHostController, &paths), 0);
  EXPECT_EQ(paths.size(), 2u);
  std::unique_ptr<UsbDevice> hc;
  EXPECT_EQ(usb->Open(u"\\\\.\\HCD1", &hc), 0);
  EXPECT_EQ(usb->Open(u"\\\\.\\HCD2", &hc), ERROR_FILE_NOT_FOUND);

  sys.Remove("1-3");
  sys.Remove("1-3.4");
  EXPECT_EQ(ScanUsbDevices(*usb), (std::vector<uint32_t>{0x2F1A0305, 0xABCD0001}));
}

TEST(HostUsb, NoUsbBusMeansNoDevices) {
  Testing::TempDir empty;
  auto usb = CreateHostUsb(empty.path());
  EXPECT_TRUE(ScanUsbDevices(*usb).empty());
}

TEST(HostUsb, DevicesComingAndGoingAreBroadcast) {
  SysfsTree sys;
  sys.Device("usb1", "1d6b", "0002", "09", 4);
  auto usb = CreateHostUsb(sys.root());
  std::atomic<int> changes{0};
  std::unique_ptr<UsbWatch> watch;
  ASSERT_EQ(usb->Watch([&](uintptr_t, intptr_t) { ++changes; }, &watch), 0);
  sys.Device("1-1", "2f1a", "0305");
  ASSERT_TRUE(Testing::WaitFor([&] { return changes.load() >= 1; }));
  sys.Remove("1-1");
  ASSERT_TRUE(Testing::WaitFor([&] { return changes.load() >= 2; }));
  watch.reset();
  EXPECT_EQ(changes.load(), 2);
}

}  // namespace
}  // namespace Kestrane::Platform
