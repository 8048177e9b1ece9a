// The key presence watcher: the USB tree walk, device-change broadcasts
// delivered on the user-interface thread, and the refresh that tells the
// page about keys plugged and pulled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "key/key_model.h"
#include "platform/message_loop.h"

namespace Kestrane::Platform {
class Usb;
class UsbWatch;
}  // namespace Kestrane::Platform

namespace Kestrane::Model {

// One id (idVendor << 16 | idProduct) per attached device that is not a hub,
// in the order of the walk; duplicates stay.
std::vector<uint32_t> ScanUsbDevices(Platform::Usb& usb);
// On the current platform.
std::vector<uint32_t> ScanUsbDevices();

// Whether any of `ids` is in a fresh scan; false for an empty list.
bool IsAnyKeyAttached(const std::vector<uint32_t>& ids);

// Receives the broadcast's wParam and lParam.
using DeviceChangeCallback = std::function<void(uintptr_t wParam, intptr_t lParam)>;

// Device-change broadcasts of the USB facility, handed to the callbacks in
// registration order on the thread that created the watcher.
class KeyWatcher {
 public:
  explicit KeyWatcher(Platform::Usb& usb);
  ~KeyWatcher();
  KeyWatcher(const KeyWatcher&) = delete;
  KeyWatcher& operator=(const KeyWatcher&) = delete;

  // False when the facility could not watch: no broadcasts ever come.
  bool Watching() const { return watch_ != nullptr; }
  void Add(DeviceChangeCallback callback);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Platform::UsbWatch> watch_;
};

// Creates the process-wide watcher on the current platform at the first
// call (on the calling thread, which must pump messages), then appends the
// callback.
void WatchDeviceChanges(DeviceChangeCallback callback);

// What the page is told: a key model plugged (the walk stops there) or pulled.
class KeyPresenceEvents {
 public:
  virtual ~KeyPresenceEvents() = default;
  virtual void KeyPlugged(const std::string& model) = 0;
  virtual void KeyUnplugged(const std::string& model) = 0;
};
// The process-wide receiver of RefreshKeyPresence(); may be null.
void SetKeyPresenceEvents(KeyPresenceEvents* events);

// Walks the registry in name order: a model present now and not before is
// announced and ends the walk; a model gone is announced and the walk goes on.
void RefreshKeyPresence(KeyModelRegistry& registry, KeyPresenceEvents* events);
// On the current registry and receiver.
void RefreshKeyPresence();

// The listener start-up registers: 500 ms later, RefreshKeyPresence. Each
// broadcast gets its own wait and refresh.
void KeyPresenceCallback(uintptr_t wParam, intptr_t lParam);
inline constexpr int kKeyPresenceDelayMs = 500;

}  // namespace Kestrane::Model
