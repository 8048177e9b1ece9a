/*
 * Finds the USB ids of attached devices and turns device-change broadcasts into presence events
 * for the key models. ScanUsbDevices runs a Walk that opens each host controller, reads its root
 * hub and descends hub by hub, collecting the ids of connected devices that are not hubs.
 * KeyWatcher hands broadcasts to its callbacks on the thread that built it. KeyPresenceCallback
 * answers each broadcast with a timed RefreshKeyPresence, which compares each model's previous
 * presence with a fresh check and tells the receiver set by SetKeyPresenceEvents.
 */
#include "key/key_watcher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/usb.h"

namespace Kestrane::Model {

using Platform::UsbConnectionInformation;
using Platform::UsbDevice;
using Platform::UsbNodeInformation;

namespace {

// Room for the record and 30 pipe entries.
constexpr uint32_t kConnectionRecordSize =
    sizeof(UsbConnectionInformation) + 30 * sizeof(Platform::UsbPipeInfo);
// The assert ties the buffer size used in ScanHub to the record layout, so a change to either
// structure shows at compile time.
static_assert(kConnectionRecordSize == 365);
// Names are short; a length beyond this is a fault of the device stack.
constexpr uint32_t kMaxNameRecord = 64 * 1024;
// The bus allows five hubs below the root hub; deeper nesting is a fault.
constexpr int kMaxHubDepth = 32;

// The wide text from `at` up to a zero or the end of what was returned.
WString NameAt(const std::vector<uint8_t>& buf, uint32_t at, uint32_t returned) {
  WString name;
  const uint32_t end = std::min<uint32_t>(returned, uint32_t(buf.size()));
  // Stepping two bytes at a time and requiring both inside `end` drops an odd trailing byte: with
  // `at` 4 and `returned` 9, bytes 4 to 5 and 6 to 7 are read and byte 8 is ignored.
  for (uint32_t i = at; i + 1 < end; i += 2) {
    char16_t ch;
    std::memcpy(&ch, buf.data() + i, 2);
    if (ch == 0) break;
    name.push_back(ch);
  }
  return name;
}

// Reads a name record in two steps: the fixed record to learn the whole
// length, then again into a buffer of that length. `port` goes into the
// first four bytes when given. Any failure gives an empty name.
WString ReadName(UsbDevice& device, uint32_t code, const uint32_t* port, uint32_t recordSize,
                 uint32_t lengthAt, uint32_t nameAt) {
  std::vector<uint8_t> buf(recordSize, 0);
  // The same buffer carries request and answer, so the port must sit in its first four bytes
  // before each call.
  if (port) std::memcpy(buf.data(), port, 4);
  uint32_t returned = 0;
  if (device.IoControl(code, buf.data(), uint32_t(buf.size()), buf.data(), uint32_t(buf.size()),
                       &returned) != 0)
    return WString();
  uint32_t actual = 0;
  std::memcpy(&actual, buf.data() + lengthAt, 4);
  // When the whole record fits in the first buffer, the name is already there and no second call
  // is made.
  if (actual > recordSize) {
    if (actual > kMaxNameRecord) return WString();
    buf.assign(actual, 0);
    if (port) std::memcpy(buf.data(), port, 4);
    if (device.IoControl(code, buf.data(), uint32_t(buf.size()), buf.data(), uint32_t(buf.size()),
                         &returned) != 0)
      return WString();
  }
  return NameAt(buf, nameAt, returned);
}

// The state of one scan: visited_ holds the driver keys of controllers already scanned and result_
// the ids found; Run hands result_ over, so each Walk serves a single Run, as ScanUsbDevices uses
// it.
class Walk {
 public:
  explicit Walk(Platform::Usb& usb) : usb_(usb) {}

  std::vector<uint32_t> Run() {
    // Controllers are tried first by the numbers 0 to 9 and then through the host-controller
    // interface class; one that does not open is skipped.
    for (int n = 0; n <= 9; ++n) {
      std::unique_ptr<UsbDevice> hc;
      if (usb_.Open(u"\\\\.\\HCD" + Platform::W(std::to_string(n)), &hc) == 0 && hc)
        ScanController(*hc);
    }
    std::vector<WString> paths;
    if (usb_.EnumerateInterfaces(Platform::kGuidDevinterfaceUsbHostController, &paths) == 0) {
      for (const auto& path : paths) {
        std::unique_ptr<UsbDevice> hc;
        if (usb_.Open(path, &hc) == 0 && hc) ScanController(*hc);
      }
    }
    return std::move(result_);
  }

 private:
  void ScanController(UsbDevice& hc) {
    const WString key = ReadName(hc, Platform::IOCTL_GET_HCD_DRIVERKEY_NAME, nullptr,
                                 sizeof(Platform::UsbNameRecord), 0, 4);
    if (key.empty()) return;
    // Found both by number and through the interface class: scanned once.
    if (std::find(visited_.begin(), visited_.end(), key) != visited_.end()) return;
    visited_.push_back(key);
    const WString root = ReadName(hc, Platform::IOCTL_USB_GET_ROOT_HUB_NAME, nullptr,
                                  sizeof(Platform::UsbNameRecord), 0, 4);
    if (!root.empty()) ScanHub(root, 0);
  }

  void ScanHub(const WString& name, int depth) {
    if (depth > kMaxHubDepth) return;
    std::unique_ptr<UsbDevice> hub;
    if (usb_.Open(u"\\\\.\\" + name, &hub) != 0 || !hub) return;
    UsbNodeInformation info{};
    uint32_t returned = 0;
    if (hub->IoControl(Platform::IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, &info,
                       sizeof info, &returned) != 0)
      return;
    const uint32_t ports = info.hubDescriptor.bNumberOfPorts;
    for (uint32_t port = 1; port <= ports; ++port) {
      uint8_t buf[kConnectionRecordSize] = {};
      std::memcpy(buf, &port, 4);
      if (hub->IoControl(Platform::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, buf, sizeof buf,
                         buf, sizeof buf, &returned) != 0) {
        // The newer query failed, so the buffer is cleared and the port rewritten before the older
        // query; a port that neither query answers is skipped.
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, &port, 4);
        if (hub->IoControl(Platform::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buf, sizeof buf,
                           buf, sizeof buf, &returned) != 0)
          continue;
      }
      UsbConnectionInformation c;
      std::memcpy(&c, buf, sizeof c);
      if (c.deviceIsHub) {
        const WString downstream = ReadName(*hub, Platform::IOCTL_USB_GET_NODE_CONNECTION_NAME,
                                            &port, sizeof(Platform::UsbConnectionNameRecord), 4, 8);
        if (!downstream.empty()) ScanHub(downstream, depth + 1);
      } else if (c.connectionStatus != Platform::NoDeviceConnected) {
        // For example, vendor 0x0A0B and product 0x0C0D give 0x0A0B0C0D; two identical devices
        // each add an entry.
        result_.push_back(uint32_t(c.deviceDescriptor.idVendor) << 16 |
                          c.deviceDescriptor.idProduct);
      }
    }
  }

  Platform::Usb& usb_;
  std::vector<WString> visited_;
  std::vector<uint32_t> result_;
};

std::atomic<KeyPresenceEvents*> g_events{nullptr};

}  // namespace

std::vector<uint32_t> ScanUsbDevices(Platform::Usb& usb) { return Walk(usb).Run(); }

std::vector<uint32_t> ScanUsbDevices() {
  return ScanUsbDevices(Platform::Platform::Current().usb());
}

bool IsAnyKeyAttached(const std::vector<uint32_t>& ids) {
  const std::vector<uint32_t> attached = ScanUsbDevices();
  for (uint32_t id : ids)
    if (std::find(attached.begin(), attached.end(), id) != attached.end()) return true;
  return false;
}

struct KeyWatcher::Shared {
  Platform::QueueRef queue;
  std::mutex lock;
  std::vector<DeviceChangeCallback> callbacks;
};

KeyWatcher::KeyWatcher(Platform::Usb& usb) : shared_(std::make_shared<Shared>()) {
  shared_->queue = Platform::MessageLoop::CurrentQueue();
  // The callbacks hold only a weak pointer, so a broadcast handled after the watcher is destroyed
  // finds nothing to lock and is dropped.
  std::weak_ptr<Shared> weak = shared_;
  auto onChange = [weak](uintptr_t wParam, intptr_t lParam) {
    auto shared = weak.lock();
    if (!shared) return;
    // The listeners run on the watcher's thread, as a window procedure does.
    Platform::MessageLoop::Post(shared->queue, [weak, wParam, lParam] {
      auto shared = weak.lock();
      if (!shared) return;
      std::vector<DeviceChangeCallback> callbacks;
      {
        std::lock_guard guard(shared->lock);
        // The list is copied under the lock and run outside it, so a callback may call Add, or
        // another thread may add, without waiting on the run.
        callbacks = shared->callbacks;
      }
      for (const auto& cb : callbacks) cb(wParam, lParam);
    });
  };
  std::unique_ptr<Platform::UsbWatch> watch;
  if (usb.Watch(onChange, &watch) == 0) watch_ = std::move(watch);
}

// watch_ is released first; posts already queued find the shared state gone once shared_ is freed,
// and do nothing.
KeyWatcher::~KeyWatcher() { watch_.reset(); }

void KeyWatcher::Add(DeviceChangeCallback callback) {
  std::lock_guard guard(shared_->lock);
  shared_->callbacks.push_back(std::move(callback));
}

void WatchDeviceChanges(DeviceChangeCallback callback) {
  // The static lock makes creation happen once even with concurrent first callers; the watcher
  // then lives until static destruction.
  static std::unique_ptr<KeyWatcher> watcher;
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (!watcher) watcher = std::make_unique<KeyWatcher>(Platform::Platform::Current().usb());
  watcher->Add(std::move(callback));
}

void SetKeyPresenceEvents(KeyPresenceEvents* events) { g_events.store(events); }

void RefreshKeyPresence(KeyModelRegistry& registry, KeyPresenceEvents* events) {
  for (const auto& [name, model] : registry.Models()) {
    if (!model) continue;
    // LoadSupport and UnloadSupport bracket the check, so the library stays loaded only for one
    // model's check.
    model->LoadSupport();
    // WasPresent is read before CheckPresence because the check overwrites LastPresent with the
    // new result.
    const bool was = model->WasPresent();
    const bool now = model->CheckPresence();
    model->UnloadSupport();
    if (now && !was) {
      // Models after this one wait for the next refresh.
      if (events) events->KeyPlugged(name);
      return;
    }
    // Unplugging does not end the walk, so several models can be reported pulled in one refresh;
    // without a receiver the state still updates.
    if (!now && was && events) events->KeyUnplugged(name);
  }
}

void RefreshKeyPresence() {
  if (KeyModelRegistry* registry = KeyModelRegistry::Current())
    RefreshKeyPresence(*registry, g_events.load());
}

// The broadcast's parameters are not looked at: any device change leads to a full refresh.
void KeyPresenceCallback(uintptr_t, intptr_t) {
  // A timer instead of sleeping keeps the pages answered meanwhile; each
  // broadcast still gets its own wait and refresh.
  Platform::MessageLoop::SetTimer(std::chrono::milliseconds(kKeyPresenceDelayMs),
                                  [] { RefreshKeyPresence(); });
}

}  // namespace Kestrane::Model
