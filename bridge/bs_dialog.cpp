#include "bridge/bs_dialog.h"

namespace Kestrane::UI {

int32_t CBSDialogBase::OnUi(const std::function<int32_t()>& op) {
  if (OnUiThread()) return op();
  int32_t status = E_FAIL_RESULT;
  // Sent, not posted: the caller's arguments stay alive until the page ran.
  if (!Platform::MessageLoop::Send(uiThread_, [&] { status = op(); })) return E_FAIL_RESULT;
  return status;
}

int32_t CBSDialogBase::CallScript(WStringView name, const ScriptValue* args, uint32_t count, ScriptValue* result) {
  // Dispatch order to the page's order.
  std::vector<ScriptValue> pageOrder;
  pageOrder.reserve(count);
  for (uint32_t i = count; i > 0; --i) pageOrder.push_back(args[i - 1]);
  WString n(name);
  return OnUi([&] { return CallOnUi(n, pageOrder, result); });
}

int32_t CBSDialogBase::SetScriptVariable(WStringView name, const ScriptValue& value) {
  WString n(name);
  return OnUi([&] { return SetVariableOnUi(n, value); });
}

int32_t CBSDialogBase::GetScriptVariable(WStringView name, ScriptValue* result) {
  WString n(name);
  return OnUi([&] { return GetVariableOnUi(n, result); });
}

int32_t CBSDialogBase::ExecScript(WStringView text) {
  WString t(text);
  return OnUi([&] { return ExecOnUi(t); });
}

int32_t CBSDialogBase::DeliverAnswer(const ScriptObjectRef& callback, const ScriptValue& answer) {
  if (!callback) return E_FAIL_RESULT;
  return OnUi([&] {
    std::vector<ScriptValue> args = {ScriptValue::Object(callback), answer};
    ScriptValue ignored;
    return callback->InvokeMember(u"call", args, &ignored);
  });
}

}  // namespace Kestrane::UI
