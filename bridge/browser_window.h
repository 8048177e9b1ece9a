// The window of pages: Chromium in app mode with a profile folder of its own,
// started and driven over its DevTools pipe (window state, size, position).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "platform/browser.h"

namespace Kestrane::UI {

class BrowserWindow {
 public:
  struct Options {
    std::string program;     // host path of Chromium
    std::string profileDir;  // its own profile folder
    bool headless = false;   // no display: the browser runs without a window
    int32_t width = 0;       // 0: the browser's default
    int32_t height = 0;
    std::string url;
    // Given to every new document of the window before its own scripts (a
    // start page the host did not serve gets the bridge this way).
    std::string injectScript;
    // The window was closed or the browser ended; called once, from the
    // reader thread.
    std::function<void()> onClosed;
  };

  // Starts the browser and opens the page; answers a Win32 error.
  static int32_t Start(const Options& options, std::unique_ptr<BrowserWindow>* out);
  ~BrowserWindow();

  // ShowWindow: 6 minimises, 3 maximises, 9 restores.
  void Show(int command);
  // Sizes the window without moving it; not while it is minimised or
  // maximised, nor when `whenWidth` x `whenHeight` (if given) is no longer
  // the window's size.
  void Resize(int32_t width, int32_t height, int32_t whenWidth = 0, int32_t whenHeight = 0);
  // Centres the window on a screen of that size.
  void Centre(int32_t screenWidth, int32_t screenHeight);
  // Moves the window by that many pixels (a drag of the title strip).
  void MoveBy(int32_t dx, int32_t dy);
  uint32_t ProcessId() const { return browser_ ? browser_->ProcessId() : 0; }

 private:
  BrowserWindow() = default;
  // A DevTools command; answers its result, or null after `timeoutMs` or
  // an error answer.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, int timeoutMs = 5000,
                      const std::string& session = {});
  // "normal", "minimized", "maximized" or "fullscreen"; empty when unknown.
  std::string WindowState();
  // A command whose answer nobody waits for (the reader thread's own).
  void SendNoWait(const std::string& method, const nlohmann::json& params);
  void ReadLoop();
  void Closed();

  std::unique_ptr<Platform::BrowserProcess> browser_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  int64_t nextId_ = 1;
  std::map<int64_t, nlohmann::json> answers_;
  std::set<int64_t> unawaited_;
  bool ended_ = false;
  std::string targetId_;
  int64_t windowId_ = 0;
  std::function<void()> onClosed_;
  std::atomic<bool> closedReported_{false};
  std::string profileDir_;
  std::atomic<int> requestedState_{9};  // the last show command: 6, 3 or 9 (normal)
};

}  // namespace Kestrane::UI
