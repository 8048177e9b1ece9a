#include "bridge/headless_host.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include "bridge/async_call.h"
#include "bridge/callc_handler.h"
#include "bridge/method_routes.h"
#include "bridge/routes_key.h"
#include "bridge/script_json.h"
#include "platform/bounded_json.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::UI {

using json = nlohmann::ordered_json;
using InJson = nlohmann::json;
using Platform::MessageLoop;

namespace {

json ArgsToJson(const std::vector<ScriptValue>& args) {
  json a = json::array();
  for (const auto& v : args) a.push_back(SessionValueToJson(v));
  return a;
}

// Script arrays hold at most 2^32 - 1 elements; this page makes room for
// far fewer, so a stray index cannot take all memory.
constexpr size_t kMaxArrayElements = size_t(1) << 20;

// An element index as a script array reads its member names: decimal digits
// without a leading zero.
bool ArrayIndex(WStringView name, size_t* index) {
  if (name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == u'0')) return false;
  size_t n = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + size_t(c - u'0');
  }
  *index = n;
  return true;
}

json PlainJson(const ScriptValue& v, int depth) {
  switch (v.type()) {
    case VT_EMPTY:
      return nullptr;
    case VT_I4:
    case VT_INT:
      return v.intValue();
    case VT_UI4:
      return v.uintValue();
    case VT_R8:
      if (!std::isfinite(v.doubleValue())) return nullptr;
      return v.doubleValue();
    case VT_BSTR:
      return Platform::WideToUtf8(v.stringValue());
    case VT_BOOL:
      if (v.boolBits() == -1 || v.boolBits() == 0) return v.boolBits() != 0;
      return v.boolBits();
    case VT_DISPATCH: {
      const ScriptObjectRef& o = v.objectValue();
      if (!o) return nullptr;
      if (auto* made = dynamic_cast<const JsonScriptObject*>(o.get()))
        return depth > 0 ? made->ToJson(depth - 1) : json(nullptr);
      return json{{"ref", o->Handle()}};
    }
  }
  return nullptr;
}

// The callback of one asynchronous input line: its "call" member reports the
// delivery of the answer.
class SessionCallback final : public ScriptObject {
 public:
  SessionCallback(int64_t seq, HeadlessHost::EventSink sink) : seq_(seq), sink_(std::move(sink)) {}
  int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue* result) override {
    if (name != u"call") return DISP_E_UNKNOWNNAME;
    // call(thisObject, answer)
    sink_(json{{"event", "deliver"},
               {"seq", seq_},
               {"value", SessionValueToJson(args.size() > 1 ? args[1] : ScriptValue())}});
    if (result) *result = ScriptValue();
    return S_OK_RESULT;
  }
  int64_t Handle() const override { return seq_; }

 private:
  int64_t seq_;
  HeadlessHost::EventSink sink_;
};

bool HexAt(const std::string& s, size_t at, unsigned* value) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int d = Platform::HexDigitValue(s[i]);
    if (d < 0) return false;
    v = v * 16 + unsigned(d);
  }
  *value = v;
  return true;
}

// A line whose text is not valid UTF-8, or that escapes half a surrogate
// pair, still runs: the bad bytes and the lone halves become U+FFFD, as
// they would in the page's own strings.
std::string RepairText(const std::string& text) {
  const std::string s = Platform::WideToUtf8(Platform::Utf8ToWide(text));
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    unsigned u = 0, low = 0;
    if (s[i + 1] != 'u' || !HexAt(s, i + 2, &u) || u < 0xD800 || u > 0xDFFF) {
      out.append(s, i, 2);  // any other escape, kept whole
      ++i;
      continue;
    }
    if (u <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        HexAt(s, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(s, i, 12);
      i += 11;
      continue;
    }
    out += "\\ufffd";
    i += 5;
  }
  return out;
}

const char* AnswerWord(int answer) {
  switch (answer) {
    case Platform::IDOK:
      return "ok";
    case Platform::IDYES:
      return "yes";
    case Platform::IDNO:
      return "no";
    default:
      return "cancel";
  }
}

// A session line is read whole before it is parsed: longer ones are
// refused, so that input without newlines cannot take all memory.
constexpr size_t kMaxLine = size_t(16) << 20;

struct InputLine {
  std::string text;
  bool tooLong = false;
};

class Session {
 public:
  Session(std::istream& in, std::ostream& out, Platform::Platform& platform)
      : in_(in), out_(out), platform_(platform), host_([this](const json& e) { Emit(e); }) {}

  int Run() {
    main_ = MessageLoop::CurrentQueue();
    Platform::DialogsOptions dialogs = Platform::DialogsOptionsFromEnvironment();
    dialogs.scriptedOnly = true;
    dialogs.observer = [this](const Platform::DialogRequest& r, int answer) {
      Emit(json{{"event", "dialog"},
                {"kind", r.kind},
                {"text", Platform::WideToUtf8(r.text)},
                {"title", Platform::WideToUtf8(r.title)},
                {"instruction", Platform::WideToUtf8(r.instruction)},
                {"answer", AnswerWord(answer)}});
    };
    platform_.SetDialogs(Platform::CreateDialogs(std::move(dialogs)));
    Platform::QueueRef main = main_;
    SetAsyncTaskDoneListener([main] { MessageLoop::Post(main, [] {}); });

    // Key changes are told to this session's page.
    SetKeyEventPage(&host_);
    ConnectEngineReports();
    std::thread reader([this] { ReadInput(); });
    Loop();
    SetKeyEventPage(nullptr);
    // Input still being read after a shut-down is not waited for.
    reader.detach();
    SetAsyncTaskDoneListener(nullptr);
    return 0;
  }

 private:
  // One input line without its newline, of which at most kMaxLine bytes are
  // kept; false at the end of the input.
  bool ReadLine(InputLine* line) {
    line->text.clear();
    line->tooLong = false;
    std::streambuf* buffer = in_.rdbuf();
    if (!buffer) return false;
    bool any = false;
    for (;;) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) return any;
      any = true;
      if (c == '\n') return true;
      if (line->text.size() < kMaxLine)
        line->text.push_back(static_cast<char>(c));
      else
        line->tooLong = true;
    }
  }

  void ReadInput() {
    InputLine line;
    while (!stop_.load() && ReadLine(&line)) {
      {
        std::lock_guard guard(linesLock_);
        lines_.push_back(std::move(line));
      }
      MessageLoop::Post(main_, [] {});
    }
    {
      std::lock_guard guard(linesLock_);
      inputEnded_ = true;
    }
    MessageLoop::Post(main_, [] {});
  }

  bool PopLine(InputLine* line) {
    std::lock_guard guard(linesLock_);
    if (lines_.empty()) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

  bool InputDone() {
    std::lock_guard guard(linesLock_);
    return inputEnded_ && lines_.empty();
  }

  void Loop() {
    for (;;) {
      InputLine line;
      while (!waiting_ && !quitting_ && PopLine(&line)) {
        if (line.tooLong)
          Error(++seq_, "a line is at most " + std::to_string(kMaxLine >> 20) + " MiB");
        else
          Process(line.text);
        // What the line caused runs before the next line, as a page's next
        // event waits for the message loop; a shut-down ends the reading.
        Platform::Message msg;
        while (!quitting_ && MessageLoop::PeekMessage(&msg)) {
          if (msg.kind == Platform::Message::Kind::Quit) {
            quitting_ = true;
            stop_ = true;
          } else {
            MessageLoop::Dispatch(msg);
          }
        }
      }
      const bool ended = InputDone();
      const bool idle = PendingAsyncTasks() == 0;
      if (waiting_ && idle) {
        waiting_ = false;
        Emit(json{{"event", "waited"}});
        continue;
      }
      if (idle && (quitting_ || (ended && !waiting_))) break;
      Platform::Message msg;
      if (!MessageLoop::GetMessage(&msg)) {
        quitting_ = true;  // shut_down: finish what runs, read nothing more
        stop_ = true;
        continue;
      }
      MessageLoop::Dispatch(msg);
    }
  }

  void Emit(const json& event) {
    std::lock_guard guard(outLock_);
    out_ << event.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out_.flush();
  }

  void Error(int64_t seq, const std::string& message) {
    Emit(json{{"event", "error"}, {"seq", seq}, {"message", message}});
  }

  ScriptObjectRef Resolve(int64_t handle) {
    auto it = callbacks_.find(handle);
    return it == callbacks_.end() ? nullptr : it->second.lock();
  }

  // Arguments of a call from position `from` on: the method and four values
  // (a query: the command and three).
  template <size_t N>
  bool ReadCall(int64_t seq, const InJson& a, size_t from, ScriptValue (&v)[N],
                const char* what = "method") {
    if (a.size() <= from) {
      Error(seq, std::string("a ") + what + " name or number is needed");
      return false;
    }
    if (a.size() > from + N) {
      Error(seq, "at most " + std::to_string(N - 1) + " arguments follow the " + what);
      return false;
    }
    for (size_t i = from; i < a.size(); ++i) {
      std::string error;
      if (!JsonToValue(
              a[i], [this](int64_t h) { return Resolve(h); }, &v[i - from], &error)) {
        Error(seq, "argument " + std::to_string(i) + ": " + error);
        return false;
      }
    }
    return true;
  }

  void Process(const std::string& text) {
    const int64_t seq = ++seq_;
    if (text.find_first_not_of(" \t\r") == std::string::npos) return Error(seq, "empty line");
    InJson a = Platform::ParseBoundedJson(text);
    if (a.is_discarded()) a = Platform::ParseBoundedJson(RepairText(text));
    if (a.is_discarded()) return Error(seq, "not JSON");
    if (!a.is_array() || a.empty() || !a[0].is_string())
      return Error(seq, "a line is a JSON array that starts with a verb");
    const std::string verb = a[0].get<std::string>();
    if (verb == "callc") {
      ScriptValue v[5];
      if (!ReadCall(seq, a, 1, v)) return;
      ScriptValue result;
      CallcHandler(&result, &host_, v[0], v[1], v[2], v[3], v[4]);
      Emit(json{{"event", "result"}, {"seq", seq}, {"value", SessionValueToJson(result)}});
    } else if (verb == "asyncallc" || verb == "asyncalld") {
      ScriptValue callback;
      size_t from = 1;
      if (a.size() > 1 && a[1].is_object() && a[1].contains("callback")) {
        if (!a[1]["callback"].is_boolean()) return Error(seq, "\"callback\" is true or false");
        from = 2;
        if (a[1]["callback"].get<bool>())
          callback = MakeCallback(seq);
        else
          callback = ScriptValue::Bool(false);  // a first argument that is not a function
      } else {
        callback = MakeCallback(seq);
      }
      ScriptValue v[5];
      if (!ReadCall(seq, a, from, v)) return;
      Emit(json{{"event", "queued"}, {"seq", seq}});
      if (verb == "asyncallc")
        AsyncCallC(&host_, callback, v[0], v[1], v[2], v[3], v[4]);
      else
        AsyncCallD(&host_, callback, v[0], v[1], v[2], v[3], v[4]);
    } else if (verb == "query") {
      ScriptValue v[4];
      if (!ReadCall(seq, a, 1, v, "command")) return;
      ScriptValue result;
      const int32_t handled = host_.QueryTable(v[0], v[1], v[2], v[3], &result);
      Emit(json{{"event", "query"},
                {"seq", seq},
                {"handled", handled != 0},
                {"value", SessionValueToJson(result)}});
    } else if (verb == "define") {
      if (a.size() != 2 || !a[1].is_array())
        return Error(seq, "define takes one array of function names");
      std::set<WString> names;
      for (const auto& n : a[1]) {
        if (!n.is_string()) return Error(seq, "function names are strings");
        names.insert(Platform::Utf8ToWide(n.get<std::string>()));
      }
      host_.DefineOnly(std::move(names));
    } else if (verb == "wait") {
      waiting_ = true;
    } else {
      Error(seq, "unknown verb \"" + verb + "\"");
    }
  }

  ScriptValue MakeCallback(int64_t seq) {
    auto cb = std::make_shared<SessionCallback>(seq, [this](const json& e) { Emit(e); });
    callbacks_[seq] = cb;
    return ScriptValue::Object(cb);
  }

  std::istream& in_;
  std::ostream& out_;
  Platform::Platform& platform_;
  HeadlessHost host_;
  Platform::QueueRef main_;
  std::mutex outLock_;
  std::mutex linesLock_;
  std::deque<InputLine> lines_;
  bool inputEnded_ = false;
  std::atomic<bool> stop_{false};
  bool waiting_ = false;
  bool quitting_ = false;
  int64_t seq_ = 0;
  std::map<int64_t, std::weak_ptr<ScriptObject>> callbacks_;
};

}  // namespace

void HeadlessHost::DefineOnly(std::set<WString> names) {
  allDefined_ = false;
  defined_ = std::move(names);
}

int32_t HeadlessHost::CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                               ScriptValue* result) {
  sink_(json{{"event", "callout"}, {"fn", Platform::WideToUtf8(name)}, {"args", ArgsToJson(args)}});
  if (!Defined(name)) return DISP_E_UNKNOWNNAME;
  if (result) *result = ScriptValue();
  return S_OK_RESULT;
}

int32_t HeadlessHost::SetVariableOnUi(WStringView name, const ScriptValue& value) {
  variables_[WString(name)] = value;
  return S_OK_RESULT;
}

int32_t HeadlessHost::GetVariableOnUi(WStringView name, ScriptValue* result) {
  auto it = variables_.find(WString(name));
  if (it == variables_.end()) return DISP_E_UNKNOWNNAME;
  *result = it->second;
  return S_OK_RESULT;
}

int32_t HeadlessHost::ExecOnUi(WStringView) {
  return static_cast<int32_t>(0x80004001);  // E_NOTIMPL: there is no script engine here
}

int32_t HeadlessHost::NewObjectOnUi(WStringView name, ScriptObjectRef* result) {
  if (name != u"Object" && name != u"Array") return DISP_E_UNKNOWNNAME;
  *result = std::make_shared<JsonScriptObject>(name == u"Array", ++lastObject_);
  return S_OK_RESULT;
}

int32_t JsonScriptObject::InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                                       ScriptValue* result) {
  if (!array_ || name != u"push") return DISP_E_UNKNOWNNAME;
  if (elements_.size() + args.size() > kMaxArrayElements) return E_FAIL_RESULT;
  elements_.insert(elements_.end(), args.begin(), args.end());
  if (result) *result = ScriptValue::Int(static_cast<int32_t>(elements_.size()));
  return S_OK_RESULT;
}

int32_t JsonScriptObject::PutMember(WStringView name, const ScriptValue& value) {
  if (array_) {
    size_t index = 0;
    if (!ArrayIndex(name, &index) || index >= kMaxArrayElements) return DISP_E_MEMBERNOTFOUND;
    if (index >= elements_.size()) elements_.resize(index + 1);
    elements_[index] = value;
    return S_OK_RESULT;
  }
  for (auto& [n, v] : members_) {
    if (n != name) continue;
    v = value;  // a member set again keeps its place
    return S_OK_RESULT;
  }
  members_.emplace_back(WString(name), value);
  return S_OK_RESULT;
}

json JsonScriptObject::ToJson(int depth) const {
  if (array_) {
    json a = json::array();
    for (const auto& e : elements_) a.push_back(PlainJson(e, depth));
    return a;
  }
  json o = json::object();
  for (const auto& [n, v] : members_) o[Platform::WideToUtf8(n)] = PlainJson(v, depth);
  return o;
}

json SessionValueToJson(const ScriptValue& value) {
  json tagged = ValueToJson(value);
  if (value.isObject())
    if (auto* made = dynamic_cast<const JsonScriptObject*>(value.objectValue().get()))
      tagged["v"] = made->ToJson();
  return tagged;
}

int RunHeadlessSession(std::istream& in, std::ostream& out, Platform::Platform& platform) {
  Session session(in, out, platform);
  return session.Run();
}

}  // namespace Kestrane::UI
