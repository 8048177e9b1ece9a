// The host's real USB devices, read from sysfs: each bus is a controller
// (HCD numbers by bus number), "usbN" its root hub, "N-P.P..." the device
// on each port. Changes are noticed by looking at the device list once a
// second.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/usb.h"
#include "platform/usb_tree.h"

namespace Kestrane::Platform {

namespace {

// Bounds the recursion in FillHub: a hub found this many levels down is listed, but its ports are
// not read.
constexpr int kMaxDepth = 16;

// Reads the file in 4096-byte chunks until end of file or until at least `limit` bytes are held,
// so one read may overshoot the limit. EINTR is retried. Only a failed open returns false; a read
// error keeps what was read so far.
bool ReadText(const std::string& path, std::string* out, size_t limit = 4096) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, size_t(n));
    if (out->size() >= limit) break;
  }
  ::close(fd);
  return true;
}

// Parses the file's text in `base` and falls back when the file is unreadable, has no leading
// digits, or overflows. For example, idVendor "046d" read in base 16 gives 0x46d.
long ReadNumber(const std::string& path, int base, long fallback) {
  std::string s;
  if (!ReadText(path, &s)) return fallback;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, base);
  return end == s.c_str() || errno ? fallback : v;
}

// sysfs gives the speed in Mb/s. For example, "480" maps to high speed, "1.5" to low speed and
// "5000" to super speed. A missing file counts as full speed.
uint8_t SpeedOf(const std::string& dir) {
  std::string s;
  if (!ReadText(dir + "/speed", &s)) return UsbFullSpeed;
  const double mbps = std::atof(s.c_str());
  if (mbps >= 5000) return UsbSuperSpeed;
  if (mbps >= 480) return UsbHighSpeed;
  if (mbps >= 12) return UsbFullSpeed;
  return UsbLowSpeed;
}

// Names of USB devices as the kernel forms them: "usbN" or "N-P(.P)*".
bool IsDeviceName(const std::string& n) {
  // "usb1" passes, but "usb" does not. Below, "1-2.3" passes, while "1-", "-2", "1-2." and "1-.2"
  // fail, as does an interface entry like "1-2:1.0" because of its colon.
  if (n.rfind("usb", 0) == 0) return n.size() > 3 && std::all_of(n.begin() + 3, n.end(), ::isdigit);
  const size_t dash = n.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == n.size()) return false;
  if (!std::all_of(n.begin(), n.begin() + long(dash), ::isdigit)) return false;
  bool digit = false;
  // `digit` records whether the current port number has at least one digit, so every dot and the
  // end must follow a digit.
  for (size_t i = dash + 1; i < n.size(); ++i) {
    if (n[i] == '.') {
      if (!digit) return false;
      digit = false;
    } else if (std::isdigit(static_cast<unsigned char>(n[i]))) {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The sort is by text, so "usb10" comes before "usb2". Callers that need bus order sort the
// numbers again.
std::vector<std::string> DeviceNames(const std::string& devices) {
  std::vector<std::string> names;
  DIR* d = ::opendir(devices.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (IsDeviceName(e->d_name)) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class SysfsSource final : public UsbTreeSource {
 public:
  explicit SysfsSource(std::string root) : devices_(std::move(root) + "/bus/usb/devices") {}

  // Builds a new tree on each call: one controller per "usbN" root hub, ordered by bus number,
  // each filled from its root hub down.
  std::shared_ptr<const UsbTree> Snapshot() override {
    auto tree = std::make_shared<UsbTree>();
    std::vector<long> buses;
    for (const auto& n : DeviceNames(devices_))
      if (n.rfind("usb", 0) == 0) buses.push_back(std::strtol(n.c_str() + 3, nullptr, 10));
    // Sorted numerically here, because DeviceNames sorted by text.
    std::sort(buses.begin(), buses.end());
    for (size_t i = 0; i < buses.size(); ++i) {
      const std::string bus = std::to_string(buses[i]);
      UsbTreeController c;
      // Only the first ten buses in number order get an HCD index (0 to 9). Any later bus gets -1.
      c.hcd = i < 10 ? int(i) : -1;
      c.interfacePath = u"\\\\?\\SYSFS#USB" + W(bus) + u"#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
      c.driverKey = UsbControllerDriverKey(int(buses[i]));
      const std::string rootName = "usb" + bus;
      c.rootHub.name = u"USB#ROOT_HUB#" + W(rootName) + u"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
      // A root hub's ports are named from the bus, so bus 1 gives "1-1", "1-2" and so on. A hub at
      // "1-2" passes "1-2." to its own ports.
      FillHub(rootName, bus + "-", 0, &c.rootHub);
      tree->controllers.push_back(std::move(c));
    }
    return tree;
  }

  int32_t Watch(Usb::ChangeCallback onChange, std::unique_ptr<UsbWatch>* watch) override;

 private:
  void FillHub(const std::string& name, const std::string& childPrefix, int depth,
               UsbTreeHub* hub) {
    // A missing or unreadable maxchild gives zero ports, so the device is treated as having no
    // downstream connections. Larger values are clamped to 255 to fit the byte.
    const long ports = ReadNumber(devices_ + "/" + name + "/maxchild", 10, 0);
    hub->ports = uint8_t(std::clamp(ports, 0L, 255L));
    for (uint32_t p = 1; p <= hub->ports; ++p) {
      const std::string child = childPrefix + std::to_string(p);
      const std::string dir = devices_ + "/" + child;
      // Ports with no device directory stay out of `connections`.
      if (::access(dir.c_str(), F_OK) != 0) continue;
      UsbTreeConnection& c = hub->connections[p];
      UsbDeviceDescriptor& d = c.descriptor;
      std::string raw;
      // The descriptors file begins with the raw device descriptor. It is copied only when enough
      // bytes came back and byte 1 is descriptor type 1 (device). Otherwise the fields are rebuilt
      // from the separate attribute files.
      if (ReadText(dir + "/descriptors", &raw, 18) && raw.size() >= sizeof d && raw[1] == 1) {
        std::memcpy(&d, raw.data(), sizeof d);
      } else {
        d.bLength = sizeof d;
        d.bDescriptorType = 1;
        d.idVendor = uint16_t(ReadNumber(dir + "/idVendor", 16, 0));
        d.idProduct = uint16_t(ReadNumber(dir + "/idProduct", 16, 0));
        d.bDeviceClass = uint8_t(ReadNumber(dir + "/bDeviceClass", 16, 0));
        d.bcdDevice = uint16_t(ReadNumber(dir + "/bcdDevice", 16, 0));
        // With no attribute file, the device is assumed to have one configuration.
        d.bNumConfigurations = uint8_t(ReadNumber(dir + "/bNumConfigurations", 10, 1));
      }
      c.status = DeviceConnected;
      c.speed = SpeedOf(dir);
      c.address = uint16_t(ReadNumber(dir + "/devnum", 10, 0));
      c.configuration = uint8_t(ReadNumber(dir + "/bConfigurationValue", 10, 0));
      // Class 9 is the USB hub class. Such a device gets its own hub node, and its ports are read
      // one level deeper.
      if (d.bDeviceClass == 9 && depth < kMaxDepth) {
        c.hub = std::make_unique<UsbTreeHub>();
        c.hub->name = UsbHubName(d.idVendor, d.idProduct, child);
        FillHub(child, child + ".", depth + 1, c.hub.get());
      }
    }
  }

  const std::string devices_;
};

// What changes when a device comes or goes: the names, and the device
// number a new device on the same port gets.
std::string Signature(const std::string& devices) {
  std::string s;
  for (const auto& n : DeviceNames(devices)) {
    std::string num;
    // A failed read leaves `num` empty, and it still becomes part of the signature.
    ReadText(devices + "/" + n + "/devnum", &num, 32);
    s += n + ":" + num + ";";
  }
  return s;
}

class PollingWatch final : public UsbWatch {
 public:
  // The callback is called on the watch's own thread, at most once a second, whenever the
  // signature differs from the last one seen.
  PollingWatch(std::string devices, Usb::ChangeCallback onChange)
      : devices_(std::move(devices)), onChange_(std::move(onChange)) {
    // Taken before answering, so a change right after the watch began counts.
    last_ = Signature(devices_);
    thread_ = std::thread([this] { Run(); });
  }
  // Setting stop_ under the lock before notifying means Run cannot miss the wake-up. The join
  // waits for any callback already running.
  ~PollingWatch() override {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(lock_);
    // Returns true only when stop_ is set. Each one-second timeout without a stop runs one poll.
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      // The lock is released while reading sysfs and calling back, so the destructor can set stop_
      // in the meantime. last_ is touched only by this thread after construction.
      lock.unlock();
      std::string now = Signature(devices_);
      if (now != last_) {
        last_ = std::move(now);
        onChange_(DBT_DEVNODES_CHANGED, 0);
      }
      lock.lock();
    }
  }

  const std::string devices_;
  Usb::ChangeCallback onChange_;
  std::string last_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Each call starts a separate polling thread, which runs until the returned watch is destroyed.
int32_t SysfsSource::Watch(Usb::ChangeCallback onChange, std::unique_ptr<UsbWatch>* watch) {
  *watch = std::make_unique<PollingWatch>(devices_, std::move(onChange));
  return ERROR_SUCCESS;
}

}  // namespace

std::unique_ptr<Usb> CreateHostUsb(const std::string& sysfsRoot) {
  return CreateTreeUsb(std::make_unique<SysfsSource>(sysfsRoot));
}

}  // namespace Kestrane::Platform
