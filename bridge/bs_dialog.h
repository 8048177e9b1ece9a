// The page host interface: the window of pages and the script operations the
// program runs in the page. Every script operation runs on the host's
// user-interface thread whatever thread asks for it.
#pragma once

#include <cstdint>
#include <functional>

#include "bridge/script_value.h"
#include "platform/message_loop.h"

namespace Kestrane::UI {

class IBSDialog {
 public:
  virtual ~IBSDialog() = default;

  virtual uintptr_t GetHostWindow() = 0;
  virtual void ResizeToContent(int32_t width, int32_t height) = 0;
  // The keyword query entry: a command and three arguments. The answer is
  // moved into `result`, whose content is cleared first. 1 when the command
  // was handled, else 0; hosts without a query table handle nothing.
  virtual int32_t QueryTable(const ScriptValue& command, const ScriptValue& a1,
                             const ScriptValue& a2, const ScriptValue& a3, ScriptValue* result) {
    if (result) result->Clear();
    return 0;
  }

  // Calls a page function by name. `args` in the platform's dispatch order:
  // element 0 is the last argument. `result` may be null.
  virtual int32_t CallScript(WStringView name, const ScriptValue* args, uint32_t count,
                             ScriptValue* result) = 0;
  virtual int32_t SetScriptVariable(WStringView name, const ScriptValue& value) = 0;
  virtual int32_t GetScriptVariable(WStringView name, ScriptValue* result) = 0;
  virtual int32_t ExecScript(WStringView text) = 0;
  // Constructs an object with the page's constructor `name`; `fill` (may be
  // empty) then sets its members on the user-interface thread.
  using ObjectFiller = std::function<void(const ScriptObjectRef&)>;
  virtual int32_t NewScriptObject(WStringView name, ScriptObjectRef* result,
                                  const ObjectFiller& fill) {
    return static_cast<int32_t>(0x80004001);  // E_NOTIMPL
  }

  // Delivers the answer of an asynchronous call: the callback's own "call"
  // member with the callback as this-object and the answer as argument.
  virtual int32_t DeliverAnswer(const ScriptObjectRef& callback, const ScriptValue& answer) = 0;

  // ShowWindow on the host window (6 minimises).
  virtual void ShowHostWindow(int command) = 0;
};

// The codes of the host's cross-thread message: the operation it carries.
enum CrossThreadCode : uint32_t {
  kCrossCallScript = 1,
  kCrossDeliverAnswer = 2,
  kCrossSetVariable = 3,
  kCrossGetVariable = 4,
  kCrossExecScript = 5,
  kCrossNewObject = 6,
};

// The common part of page hosts: each operation runs directly on the
// user-interface thread and is sent there (synchronously) from any other, as
// a code and a parameter block on the sender's stack.
class CBSDialogBase : public IBSDialog {
 public:
  // The calling thread becomes the host's user-interface thread.
  CBSDialogBase() : uiThread_(Platform::MessageLoop::CurrentQueue()) {}

  int32_t CallScript(WStringView name, const ScriptValue* args, uint32_t count,
                     ScriptValue* result) override;
  int32_t SetScriptVariable(WStringView name, const ScriptValue& value) override;
  int32_t GetScriptVariable(WStringView name, ScriptValue* result) override;
  int32_t ExecScript(WStringView text) override;
  int32_t NewScriptObject(WStringView name, ScriptObjectRef* result,
                          const ObjectFiller& fill) override;
  int32_t DeliverAnswer(const ScriptObjectRef& callback, const ScriptValue& answer) override;
  // The program's query table; runs on the calling thread.
  int32_t QueryTable(const ScriptValue& command, const ScriptValue& a1, const ScriptValue& a2,
                     const ScriptValue& a3, ScriptValue* result) override;

  // The handler of the cross-thread message on the user-interface thread:
  // unpacks the block and runs the operation; a null block or an unknown
  // code answers E_FAIL.
  int32_t OnCrossThreadMessage(uint32_t code, void* block);

  const Platform::QueueRef& uiThread() const { return uiThread_; }
  bool OnUiThread() const { return Platform::MessageLoop::CurrentQueue() == uiThread_; }

 protected:
  // The operations themselves, on the user-interface thread. Arguments of
  // CallOnUi are in the page's order.
  virtual int32_t CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                           ScriptValue* result) = 0;
  virtual int32_t SetVariableOnUi(WStringView name, const ScriptValue& value) = 0;
  virtual int32_t GetVariableOnUi(WStringView name, ScriptValue* result) = 0;
  virtual int32_t ExecOnUi(WStringView text) = 0;
  virtual int32_t NewObjectOnUi(WStringView name, ScriptObjectRef* result) {
    return static_cast<int32_t>(0x80004001);  // E_NOTIMPL
  }

 private:
  int32_t OnUi(uint32_t code, void* block);
  Platform::QueueRef uiThread_;
};

}  // namespace Kestrane::UI
