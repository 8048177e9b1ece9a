// A machine, the application object and a page host that records what the
// program calls in the page, for tests of the bridge in process.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/assistant_app.h"
#include "app/settings.h"
#include "bridge/bs_dialog.h"
#include "bridge/callc_handler.h"
#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::UI::Testing {

// One call that reached the host's user-interface handler: the function name as UTF-8, the
// arguments, and the thread it ran on. Tests compare ranOn with their own thread to check that
// call-outs asked for by workers ran on the thread that owns the host.
struct CallRecord {
  std::string fn;
  std::vector<ScriptValue> args;  // page order
  std::thread::id ranOn;
};

// The thread that asked for a call-out, and whether it had COM initialised.
struct Asker {
  std::string fn;
  // Whether COM was initialised on the asking thread when it asked, as Platform::ComInitialized
  // reported it at that moment.
  bool com = false;
  std::thread::id thread;
};

// Runs script operations on its user-interface thread like every host; it
// records each call-out and which thread asked for it.
class RecordingHost final : public CBSDialogBase {
 public:
  // The host has no window: its handle is 0 and resizing does nothing. Only the show commands are
  // kept, in the order they were given.
  uintptr_t GetHostWindow() override { return 0; }
  void ResizeToContent(int32_t, int32_t) override {}
  void ShowHostWindow(int command) override { shown.push_back(command); }

  int32_t CallScript(WStringView name, const ScriptValue* args, uint32_t count,
                     ScriptValue* result) override {
    {
      // The asker is recorded in its own scope so lock_ is released before the base class runs.
      // The base may reach CallOnUi, which takes the same non-recursive mutex.
      std::lock_guard g(lock_);
      askers_.push_back(
          {Platform::WideToUtf8(name), Platform::ComInitialized(), std::this_thread::get_id()});
    }
    return CBSDialogBase::CallScript(name, args, count, result);
  }

  // Calls and Askers return copies taken under the lock, so a test reads a consistent list while
  // other threads may still be appending to it.
  std::vector<CallRecord> Calls() {
    std::lock_guard g(lock_);
    return calls_;
  }
  std::vector<Asker> Askers() {
    std::lock_guard g(lock_);
    return askers_;
  }
  std::set<std::string> defined;  // empty: every function is defined
  // Each command passed to ShowHostWindow, in call order; for example, minimize_window leaves {6}.
  std::vector<int> shown;

 protected:
  // Every call is recorded before the defined check, so refused calls are listed too. With defined
  // = {"a"}, a call to "b" is recorded and answers DISP_E_UNKNOWNNAME.
  int32_t CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                   ScriptValue* result) override {
    std::lock_guard g(lock_);
    calls_.push_back({Platform::WideToUtf8(name), args, std::this_thread::get_id()});
    if (!defined.empty() && !defined.count(Platform::WideToUtf8(name))) return DISP_E_UNKNOWNNAME;
    return S_OK_RESULT;
  }
  int32_t SetVariableOnUi(WStringView, const ScriptValue&) override { return S_OK_RESULT; }
  // Reading a variable always fails as an unknown name; setting one and running script text always
  // succeed and change nothing.
  int32_t GetVariableOnUi(WStringView, ScriptValue*) override { return DISP_E_UNKNOWNNAME; }
  int32_t ExecOnUi(WStringView) override { return S_OK_RESULT; }

 private:
  std::mutex lock_;
  std::vector<CallRecord> calls_;
  std::vector<Asker> askers_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The machine is made current and its programs installed before anything reads the platform. The
  // dialogs are replaced before the application exists, and the settings use the name the new
  // application reports, so all three must come in this order.
  BridgeTest() {
    machine_.MakeCurrent();
    machine_.InstallPrograms();
    Platform::DialogsOptions quiet;
    // scriptedOnly keeps every dialog from showing; the observer records each request under
    // dialogLock_, because requests may come from threads other than the test's.
    quiet.scriptedOnly = true;
    quiet.observer = [this](const Platform::DialogRequest& r, int) {
      std::lock_guard g(dialogLock_);
      dialogs_.push_back(r);
    };
    machine_.platform().SetDialogs(Platform::CreateDialogs(quiet));
    app_ = std::make_unique<Assistant::CAssistantApp>();
    Assistant::SetSettings(u"Kestrane", app_->ApplicationName());
    host_ = std::make_unique<RecordingHost>();
  }

  ScriptValue Call(const ScriptValue& method, const ScriptValue& a1 = {},
                   const ScriptValue& a2 = {}, const ScriptValue& a3 = {},
                   const ScriptValue& a4 = {}) {
    // The result starts as a non-empty string, so an isEmpty() result shows that the handler
    // cleared it rather than left it untouched.
    ScriptValue result = ScriptValue::String(u"not cleared");
    CallcHandler(&result, host_.get(), method, a1, a2, a3, a4);
    return result;
  }
  static ScriptValue S(const char16_t* s) { return ScriptValue::String(s); }
  static ScriptValue I(int32_t i) { return ScriptValue::Int(i); }

  std::vector<Platform::DialogRequest> Dialogs() {
    std::lock_guard g(dialogLock_);
    return dialogs_;
  }
  // The whole debug.log in the machine's folder is read again on each call, so a test sees
  // everything written up to that point.
  std::string DebugLog() {
    return Kestrane::Testing::ReadHostFile(machine_.folder() + "/debug.log");
  }

  Kestrane::Testing::TestMachine machine_;
  std::unique_ptr<Assistant::CAssistantApp> app_;
  std::unique_ptr<RecordingHost> host_;
  std::mutex dialogLock_;
  std::vector<Platform::DialogRequest> dialogs_;
};

}  // namespace Kestrane::UI::Testing
