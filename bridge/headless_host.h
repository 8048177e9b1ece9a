// The bridge driven without a browser: a JSON-lines session, one call per
// input line, one event per output line (results, deliveries, call-outs of
// page functions, dialogs). Input is read on its own thread while the
// calling thread pumps messages, so deliveries are never held back by input.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "bridge/bs_dialog.h"

namespace Kestrane::Platform {
class Platform;
}

namespace Kestrane::UI {

// An "Object" or "Array" of a page without a browser: members keep the order
// they were first set in, array elements their index order.
class JsonScriptObject final : public ScriptObject {
 public:
  JsonScriptObject(bool array, int64_t handle) : array_(array), handle_(handle) {}
  // Arrays: "push" appends its arguments and answers the new length.
  int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue* result) override;
  // Arrays take element indexes ("0", "1"...), growing with empty elements
  // as a script array does; objects take any name.
  int32_t PutMember(WStringView name, const ScriptValue& value) override;
  int64_t Handle() const override { return handle_; }
  bool isArray() const { return array_; }
  // Plain JSON: members by name, elements in order, strings, numbers,
  // booleans, null for empty; other objects as {"ref": N}. Objects nested
  // deeper than `depth` levels (or held in themselves) are cut off as null.
  nlohmann::ordered_json ToJson(int depth = 32) const;

 private:
  bool array_;
  int64_t handle_;
  std::vector<std::pair<WString, ScriptValue>> members_;
  std::vector<ScriptValue> elements_;
};

// A script value as the session shows it: ValueToJson's tagged value, in
// which an object made by the page host also carries its content as "v".
nlohmann::ordered_json SessionValueToJson(const ScriptValue& value);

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
  // "Object" and "Array" only: a page without a browser has no other
  // constructors.
  int32_t NewObjectOnUi(WStringView name, ScriptObjectRef* result) override;

 private:
  bool Defined(WStringView name) const { return allDefined_ || defined_.count(WString(name)) > 0; }
  EventSink sink_;
  bool allDefined_ = true;
  std::set<WString> defined_;
  std::map<WString, ScriptValue> variables_;
  int64_t lastObject_ = 0;
};

// Runs a session on the calling thread until the input ends and every
// queued task was delivered, or the program is shut down. The platform's
// dialogs are replaced by scripted ones (answers from TAVREL_DIALOG_ANSWERS)
// that the session reports. Answers the exit code.
int RunHeadlessSession(std::istream& in, std::ostream& out, Platform::Platform& platform);

}  // namespace Kestrane::UI
