// The bridge driven without a browser: a JSON-lines session, one call per
// input line, one event per output line (results, deliveries, call-outs of
// page functions, dialogs). Input is read on its own thread while the
// calling thread pumps messages, so deliveries are never held back by input.
#pragma once

#include <functional>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "bridge/bs_dialog.h"

namespace Kestrane::Platform {
class Platform;
}

namespace Kestrane::UI {

// A page without a browser: it reports every function the program calls and
// defines either every function or only the names it was given.
class HeadlessHost final : public CBSDialogBase {
 public:
  using EventSink = std::function<void(const nlohmann::ordered_json&)>;
  explicit HeadlessHost(EventSink sink) : sink_(std::move(sink)) {}

  void DefineOnly(std::set<WString> names);

  uintptr_t GetHostWindow() override { return 0; }
  void ResizeToContent(int32_t, int32_t) override {}
  void ShowHostWindow(int) override {}

 protected:
  int32_t CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                   ScriptValue* result) override;
  int32_t SetVariableOnUi(WStringView name, const ScriptValue& value) override;
  int32_t GetVariableOnUi(WStringView name, ScriptValue* result) override;
  int32_t ExecOnUi(WStringView text) override;

 private:
  bool Defined(WStringView name) const { return allDefined_ || defined_.count(WString(name)) > 0; }
  EventSink sink_;
  bool allDefined_ = true;
  std::set<WString> defined_;
  std::map<WString, ScriptValue> variables_;
};

// Runs a session on the calling thread until the input ends and every
// queued task was delivered, or the program is shut down. The platform's
// dialogs are replaced by scripted ones (answers from TAVREL_DIALOG_ANSWERS)
// that the session reports. Answers the exit code.
int RunHeadlessSession(std::istream& in, std::ostream& out, Platform::Platform& platform);

}  // namespace Kestrane::UI
