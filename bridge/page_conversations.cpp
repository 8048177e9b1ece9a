#include <algorithm>

#include "bridge/async_call.h"
#include "bridge/page_connection.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

bool PageConnection::ReadArgs(const json& body, size_t count, std::vector<ScriptValue>* out,
                              std::string* error) {
  if (!body.contains("args") || !body["args"].is_array() || body["args"].size() > count) {
    *error = "\"args\" is an array of at most " + std::to_string(count) + " values";
    return false;
  }
  out->assign(count, ScriptValue());
  const json& a = body["args"];
  for (size_t i = 0; i < a.size(); ++i)
    if (!JsonToValue(
            a[i], [this](int64_t ref) { return Resolve(ref); }, &(*out)[i], error))
      return false;
  return true;
}

void PageConnection::OnCallc(const std::string& page, const json& body, httplib::Response& res) {
  std::vector<ScriptValue> args;
  std::string error;
  if (!ReadArgs(body, 5, &args, &error)) return Reply(res, 400, json{{"error", error}});
  auto conv = std::make_shared<Conversation>();
  {
    std::lock_guard g(lock_);
    conv->id = ++nextId_;
    convs_[conv->id] = conv;
  }
  auto self = shared_from_this();
  // Handed over as a sent message, so a user-interface thread that waits for
  // the page (in a call-out) still serves it.
  if (!MessageLoop::SendNotify(ui_, [self, conv, args = std::move(args)]() mutable {
        self->RunCallc(conv, std::move(args));
      })) {
    std::lock_guard g(conv->m);
    conv->finished = true;
    conv->final = Tagged(ScriptValue());
  }
  Reply(res, 200, Await(conv));
}

void PageConnection::OnContinue(const std::string& page, const json& body, httplib::Response& res) {
  if (!body.contains("conv") || !body["conv"].is_number_integer() || !body.contains("results") ||
      !body["results"].is_array())
    return Reply(res, 400, json{{"error", "\"conv\" and \"results\" are needed"}});
  std::shared_ptr<Conversation> conv;
  {
    std::lock_guard g(lock_);
    auto it = convs_.find(body["conv"].get<int64_t>());
    if (it != convs_.end()) conv = it->second;
  }
  if (!conv) return Reply(res, 404, json{{"error", "no such conversation"}});
  std::string error;
  if (ApplyResults(body["results"], &error) < 0) return Reply(res, 400, json{{"error", error}});
  Reply(res, 200, Await(conv));
}

void PageConnection::OnAsync(const json& body, httplib::Response& res) {
  std::vector<ScriptValue> v;
  std::string error;
  if (!ReadArgs(body, 6, &v, &error)) return Reply(res, 400, json{{"error", error}});
  IBSDialog* host;
  {
    std::lock_guard g(lock_);
    host = host_;
  }
  if (!host) return Reply(res, 410, json{{"error", "the host is closing"}});
  const bool taken = body.value("queued", true)
                         ? AsyncCallC(host, v[0], v[1], v[2], v[3], v[4], v[5])
                         : AsyncCallD(host, v[0], v[1], v[2], v[3], v[4], v[5]);
  // A page that floods the bridge is told so; the task never runs.
  if (!taken) return Reply(res, 503, json{{"error", "too many tasks under way"}});
  Reply(res, 200, json{{"ok", true}});
}

int PageConnection::ApplyResults(const json& results, std::string* error) {
  int ignored = 0;
  bool any = false;
  for (const auto& r : results) {
    if (!r.is_object() || !r.contains("id") || !r["id"].is_number_integer()) {
      *error = "a result needs an id";
      return -1;
    }
    if (r.value("dup", false)) continue;
    if (!r.contains("status") || !r["status"].is_number_integer()) {
      *error = "a result needs a status";
      return -1;
    }
    std::lock_guard g(lock_);
    auto it = pending_.find(r["id"].get<int64_t>());
    if (it == pending_.end() || it->second->done) {
      ++ignored;  // an id we never sent, or one answered already
      continue;
    }
    const int64_t status = r["status"].get<int64_t>();
    it->second->status = static_cast<int32_t>(status);
    it->second->value = r.value("value", json{{"vt", 0}});
    it->second->done = true;
    any = true;
  }
  if (any) MessageLoop::Wake(ui_);
  return ignored;
}

json PageConnection::Await(const std::shared_ptr<Conversation>& conv) {
  // lock_ is always taken before a conversation's lock, never inside it:
  // closed_ is read on its own, and Close() wakes every conversation under
  // its lock after setting it, so no wake-up is lost.
  json answer;
  {
    std::unique_lock g(conv->m);
    conv->cv.wait(g, [&] { return !conv->calls.empty() || conv->finished || closed_.load(); });
    if (!conv->calls.empty()) {
      json calls = json::array();
      for (auto& c : conv->calls) calls.push_back(std::move(c));
      conv->calls.clear();
      return json{{"conv", conv->id}, {"calls", calls}};
    }
    answer = json{{"final", conv->finished ? conv->final : json{{"vt", 0}}}};
  }
  std::lock_guard c(lock_);
  convs_.erase(conv->id);
  return answer;
}

void PageConnection::RunCallc(const std::shared_ptr<Conversation>& conv,
                              std::vector<ScriptValue> args) {
  CBSDialog* host;
  {
    std::lock_guard g(lock_);
    host = host_;
    if (host) {
      open_.push_back(conv);
      // Call-outs offered on the event stream and not answered yet ride along:
      // the page is busy in this callc and could not read the stream.
      std::lock_guard c(conv->m);
      for (auto& [id, pc] : pending_)
        if (!pc->done && pc->onStream) conv->calls.push_back(pc->request);
    }
  }
  ScriptValue result;
  if (host && host->handler_)
    host->handler_(&result, host, args[0], args[1], args[2], args[3], args[4]);
  {
    std::lock_guard g(lock_);
    open_.erase(std::remove(open_.begin(), open_.end(), conv), open_.end());
  }
  std::lock_guard c(conv->m);
  conv->finished = true;
  conv->final = Tagged(result);
  conv->cv.notify_all();
}

}  // namespace Kestrane::UI
