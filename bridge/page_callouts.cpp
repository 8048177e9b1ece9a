#include "bridge/page_connection.h"
#include "platform/text.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

int32_t PageObject::InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                                 ScriptValue* result) {
  auto conn = conn_.lock();
  if (!conn) return E_POINTER_RESULT;
  json request;
  if (name == u"call" && args.size() == 2 && args[0].isObject() &&
      args[0].objectValue().get() == this) {
    // The delivery of an asynchronous call's answer: callback.call(callback, answer).
    request = json{{"op", "deliver"}, {"ref", ref_}, {"value", Tagged(args[1])}};
  } else {
    json a = json::array();
    for (const auto& v : args) a.push_back(Tagged(v));
    request =
        json{{"op", "invoke"}, {"ref", ref_}, {"name", Platform::WideToUtf8(name)}, {"args", a}};
  }
  return conn->Callout(std::move(request), result);
}

int32_t PageObject::PutMember(WStringView name, const ScriptValue& value) {
  auto conn = conn_.lock();
  if (!conn) return E_POINTER_RESULT;
  return conn->Callout(json{{"op", "put"},
                            {"ref", ref_},
                            {"name", Platform::WideToUtf8(name)},
                            {"value", Tagged(value)}},
                       nullptr);
}

PageObject::~PageObject() {
  if (auto conn = conn_.lock()) conn->ReleaseObject(ref_);
}

void PageConnection::ReleaseObject(int64_t ref) {
  std::lock_guard g(lock_);
  auto it = objects_.find(ref);
  if (it != objects_.end() && it->second.expired()) objects_.erase(it);
  // A notice without id: the page answers nothing.
  if (!closed_ && !owner_.empty()) {
    stream_.push_back(json{{"op", "release"}, {"ref", ref}});
    cv_.notify_all();
  }
}

ScriptObjectRef PageConnection::Resolve(int64_t ref) {
  if (ref <= 0) return nullptr;
  std::lock_guard g(lock_);
  auto& slot = objects_[ref];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<PageObject>(weak_from_this(), ref);
  slot = made;
  return made;
}

int32_t PageConnection::Callout(json request, ScriptValue* result) {
  if (MessageLoop::CurrentQueue() != ui_) {
    int32_t status = E_FAIL_RESULT;
    if (!MessageLoop::Send(ui_, [&] { status = Callout(std::move(request), result); }))
      return E_FAIL_RESULT;
    return status;
  }
  auto pc = std::make_shared<PendingCall>();
  {
    std::lock_guard g(lock_);
    // No document connected: nothing can run it, and nothing is kept.
    if (closed_ || owner_.empty()) return E_POINTER_RESULT;
    pc->id = ++nextId_;
    request["id"] = pc->id;
    pc->request = request;
    pending_[pc->id] = pc;
    if (!open_.empty()) {
      auto& conv = open_.back();
      std::lock_guard c(conv->m);
      conv->calls.push_back(std::move(request));
      conv->cv.notify_all();
    } else {
      pc->onStream = true;
      stream_.push_back(std::move(request));
      cv_.notify_all();
    }
  }
  // Messages sent to this thread are served meanwhile: a callc that the page
  // makes while it runs this call-out is answered.
  MessageLoop::ServeSentUntil(
      [&] {
        std::lock_guard g(lock_);
        return pc->done;
      },
      std::chrono::hours(24 * 365), std::chrono::milliseconds(200));
  json value;
  int32_t status;
  {
    std::lock_guard g(lock_);
    pending_.erase(pc->id);
    status = pc->done ? pc->status : E_FAIL_RESULT;
    value = pc->value;
  }
  if (result) {
    *result = ScriptValue();
    std::string error;
    if (status >= 0 && !value.is_null() &&
        !JsonToValue(
            value, [this](int64_t ref) { return Resolve(ref); }, result, &error))
      *result = ScriptValue();
  }
  return status;
}

}  // namespace Kestrane::UI
