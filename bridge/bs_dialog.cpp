/*
 * Runs every page-script operation on the host's user-interface thread. Each public entry point
 * packs its arguments into a block on its own stack. OnUi either handles the block at once or
 * sends it there synchronously. OnCrossThreadMessage then casts the block back by its code and
 * calls the matching ...OnUi operation. Because the send waits, the blocks' pointers and views
 * stay valid throughout. QueryTable alone runs on the caller's thread.
 */
#include "bridge/bs_dialog.h"

#include "bridge/query_table.h"

namespace Kestrane::UI {

namespace {

// These parameter blocks hold only views and pointers into the sending frame, so a block must not
// outlive the OnUi call that carries it.
struct CallBlock {
  WStringView name;
  const std::vector<ScriptValue>* args;  // page order
  ScriptValue* result;
};
struct DeliverBlock {
  const ScriptObjectRef* callback;
  const ScriptValue* answer;
};
struct VariableBlock {
  WStringView name;
  const ScriptValue* value;  // set
  ScriptValue* result;       // get
};
struct ExecBlock {
  WStringView text;
};
struct NewObjectBlock {
  WStringView name;
  ScriptObjectRef* result;
  const IBSDialog::ObjectFiller* fill;
};

}  // namespace

int32_t CBSDialogBase::OnUi(uint32_t code, void* block) {
  // On the user-interface thread itself the operation runs directly, with no message.
  if (OnUiThread()) return OnCrossThreadMessage(code, block);
  int32_t status = E_FAIL_RESULT;
  // Sent, not posted: the block on this stack stays alive until the page ran.
  if (!Platform::MessageLoop::Send(uiThread_, [&] { status = OnCrossThreadMessage(code, block); }))
    return E_FAIL_RESULT;
  return status;
}

int32_t CBSDialogBase::OnCrossThreadMessage(uint32_t code, void* block) {
  if (!block) return E_FAIL_RESULT;
  switch (code) {
    case kCrossCallScript: {
      auto* b = static_cast<CallBlock*>(block);
      return CallOnUi(b->name, *b->args, b->result);
    }
    case kCrossDeliverAnswer: {
      auto* b = static_cast<DeliverBlock*>(block);
      // call receives the callback itself first and the answer second, so the callback runs as its
      // own this-object; the result is dropped.
      std::vector<ScriptValue> args = {ScriptValue::Object(*b->callback), *b->answer};
      ScriptValue ignored;
      return (*b->callback)->InvokeMember(u"call", args, &ignored);
    }
    case kCrossSetVariable: {
      auto* b = static_cast<VariableBlock*>(block);
      return SetVariableOnUi(b->name, *b->value);
    }
    case kCrossGetVariable: {
      auto* b = static_cast<VariableBlock*>(block);
      return GetVariableOnUi(b->name, b->result);
    }
    case kCrossExecScript:
      return ExecOnUi(static_cast<ExecBlock*>(block)->text);
    case kCrossNewObject: {
      auto* b = static_cast<NewObjectBlock*>(block);
      ScriptObjectRef made;
      // A negative status skips the filler and leaves *result untouched. Otherwise the filler runs
      // here, on the user-interface thread, before the object is handed back; a null result
      // pointer discards the object.
      int32_t status = NewObjectOnUi(b->name, &made);
      if (status < 0) return status;
      if (b->fill && *b->fill) (*b->fill)(made);
      if (b->result) *b->result = made;
      return status;
    }
    default:
      return E_FAIL_RESULT;
  }
}

int32_t CBSDialogBase::CallScript(WStringView name, const ScriptValue* args, uint32_t count,
                                  ScriptValue* result) {
  // Dispatch order to the page's order.
  std::vector<ScriptValue> pageOrder;
  pageOrder.reserve(count);
  // Reverses the array: dispatch-order {c, b, a} with count 3 becomes {a, b, c}, the page's order.
  for (uint32_t i = count; i > 0; --i) pageOrder.push_back(args[i - 1]);
  // The name is copied into a string of this frame, which the block's view points at until OnUi
  // returns.
  WString n(name);
  CallBlock block{n, &pageOrder, result};
  return OnUi(kCrossCallScript, &block);
}

int32_t CBSDialogBase::SetScriptVariable(WStringView name, const ScriptValue& value) {
  WString n(name);
  VariableBlock block{n, &value, nullptr};
  return OnUi(kCrossSetVariable, &block);
}

int32_t CBSDialogBase::GetScriptVariable(WStringView name, ScriptValue* result) {
  WString n(name);
  ScriptValue ignored;
  // A null result is replaced by a local, so GetVariableOnUi always has somewhere to write.
  VariableBlock block{n, nullptr, result ? result : &ignored};
  return OnUi(kCrossGetVariable, &block);
}

int32_t CBSDialogBase::ExecScript(WStringView text) {
  WString t(text);
  ExecBlock block{t};
  return OnUi(kCrossExecScript, &block);
}

int32_t CBSDialogBase::NewScriptObject(WStringView name, ScriptObjectRef* result,
                                       const ObjectFiller& fill) {
  WString n(name);
  NewObjectBlock block{n, result, &fill};
  return OnUi(kCrossNewObject, &block);
}

int32_t CBSDialogBase::DeliverAnswer(const ScriptObjectRef& callback, const ScriptValue& answer) {
  // A null callback fails here, before any message is sent.
  if (!callback) return E_FAIL_RESULT;
  DeliverBlock block{&callback, &answer};
  return OnUi(kCrossDeliverAnswer, &block);
}

int32_t CBSDialogBase::QueryTable(const ScriptValue& command, const ScriptValue& a1,
                                  const ScriptValue& a2, const ScriptValue& a3,
                                  ScriptValue* result) {
  return QueryHandler(this, command, a1, a2, a3, result);
}

}  // namespace Kestrane::UI
