// The application object: start-up, single running instance, command line,
// the main message loop, and ending or restarting the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/method_table.h"
#include "key/key_model.h"
#include "platform/processes.h"
#include "platform/types.h"

namespace Kestrane::Assistant {

using Platform::WString;
using Platform::WStringView;

inline constexpr char16_t kSingleRunMutex[] = u"{DC389011-93B1-4A9F-A3F9-F437986FDCB0}";
inline constexpr char16_t kOutdatedFolder[] = u"\\Ostrel银行网上银行安全组件";
inline constexpr char16_t kSupportLibrary[] = u"VAV_EV_ERE.dll";
inline constexpr uint32_t kPageHostParamsSize = 64;

// The creation record of the page host window, field by field.
struct PageHostParams {
  uint32_t size = kPageHostParamsSize;  // anything but 64: no host is created
  uintptr_t parent = 0;
  WString title;
  bool captioned = false;
  int32_t sizingMode = 1;  // 1: the window takes the page's size; 0: resizable frame
  int32_t width = 0;
  int32_t height = 0;
  uintptr_t resourceModule = 0;
  int32_t icon = 128;
  uintptr_t menu = 0;
  void* menuProvider = nullptr;
  int32_t pageResource = 0;
  WString pageResourceName;
  WString startUrl;
  void* callHandler = nullptr;
  void* registeredMessageHandler = nullptr;
};

// The page host window as the application object owns it.
class PageHostWindow {
 public:
  virtual ~PageHostWindow() = default;
  virtual void DestroyWindow() {}
};

// Steps of the start-up routine that other parts of the program provide.
struct StartupHooks {
  // Binds the key-assist library: 0 bound, 1 not bound.
  std::function<int32_t()> bindKeyAssist;
  // The key model loads its support library by name and remembers the name.
  std::function<void(WStringView library)> recordSupportLibrary;
  // Gives the key presence watcher its device-change listener.
  std::function<void()> startKeyWatcher;
  // Creates the page host; null when it could not be created.
  std::function<std::unique_ptr<PageHostWindow>(const PageHostParams&)> createPageHost;
};

class CAssistantApp {
 public:
  enum class Outcome { Ran, HostNotCreated, SecondInstance, BadCommandLine };

  CAssistantApp();
  ~CAssistantApp();
  CAssistantApp(const CAssistantApp&) = delete;
  CAssistantApp& operator=(const CAssistantApp&) = delete;

  // The one application object of the process, null before it is built.
  static CAssistantApp* Current();

  void SetHooks(StartupHooks hooks) { hooks_ = std::move(hooks); }

  // The start-up routine; returns when the program ends. `commandLine` is the
  // program's full command line.
  Outcome InitInstance(WStringView commandLine);

  // The program's file name without extension.
  const WString& ApplicationName() const { return applicationName_; }
  int32_t StartupCommand() const { return startupCommand_; }
  bool Running() const { return running_.load(); }
  const PageHostParams& HostParams() const { return hostParams_; }
  const MethodTable& Methods() const { return methods_; }
  // The key-model registry ("TN_1") and its model.
  Model::KeyModels& KeyModels() { return keyModels_; }
  // The single command-line argument, when the program was started with one.
  bool HasStartupArgument() const { return hasArgument_; }
  const WString& StartupArgument() const { return startupArgument_; }
  // Binds the key-assist library again (check_dll): 0 bound, 1 not.
  int32_t BindKeyAssist();
  PageHostWindow* Host() const { return host_.get(); }

  // Close the single-run mutex, post the quit message to the calling thread
  // and clear the running flag; RestartSelf first starts the program's own
  // file again.
  void ShutDown();
  void RestartSelf();

 private:
  void RemoveOutdatedFolder();
  bool ReadCommandLine(WStringView commandLine);
  void FillHostParams();
  void RunMessageLoop();

  StartupHooks hooks_;
  MethodTable methods_;
  Model::KeyModels keyModels_;
  WString applicationName_;
  bool hasArgument_ = false;
  WString startupArgument_;
  int32_t startupCommand_ = 0;
  std::atomic<bool> running_{false};
  std::unique_ptr<Platform::MutexHandle> mutex_;
  std::atomic<bool> mutexHeld_{false};
  PageHostParams hostParams_;
  std::unique_ptr<PageHostWindow> host_;
};

// The result of the last key-assist library binding: 0 bound, 1 not.
extern std::atomic<int32_t> KeyLibraryState;

// ShutDown and RestartSelf of the running application object.
void ShutDown();
void RestartSelf();

}  // namespace Kestrane::Assistant
