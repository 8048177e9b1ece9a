#include "bridge/page_connection.h"

#include <algorithm>
#include <random>

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

namespace {

constexpr auto kOwnerGrace = std::chrono::milliseconds(5000);

std::string RandomToken() {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(hex[rd() & 15]);
  return t;
}

}  // namespace

json Tagged(const ScriptValue& v) {
  return json::parse(ValueToJson(v).dump(-1, ' ', false, json::error_handler_t::replace));
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The value of one parameter of an address's query; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  size_t at = q + 1;
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    if (target.compare(at, name.size() + 1, name + "=") == 0)
      return target.substr(at + name.size() + 1, end - at - name.size() - 1);
    at = end + 1;
  }
  return {};
}

PageConnection::PageConnection(CBSDialog* host, Platform::QueueRef ui)
    : host_(host), ui_(std::move(ui)), token_(RandomToken()) {}

bool PageConnection::Admit(const std::string& page) {
  std::unique_lock g(lock_);
  auto free = [&] {
    if (owner_.empty() || owner_ == page) return true;
    // An owner that never opened its event stream and has been quiet is gone.
    return ownerStreams_ == 0 &&
           std::chrono::steady_clock::now() - ownerSeen_ > std::chrono::seconds(3);
  };
  // Another page drives the host: a page that is being replaced (a reload, a
  // link to another page) lets go in a moment; a second tab never gets it.
  if (!cv_.wait_for(g, kOwnerGrace, [&] { return closed_ || free(); }) || closed_) return false;
  if (owner_ != page) {
    owner_ = page;
    ownerStreams_ = 0;
  }
  ownerSeen_ = std::chrono::steady_clock::now();
  return true;
}

void PageConnection::PageGone(const std::string& page) {
  std::vector<std::shared_ptr<Conversation>> convs;
  {
    std::lock_guard g(lock_);
    if (page.empty() || owner_ != page) return;
    owner_.clear();
    ownerStreams_ = 0;
    stream_.clear();
    // Whoever waits for this page's answers is released with a failure.
    for (auto& [id, pc] : pending_) {
      if (pc->done) continue;
      pc->done = true;
      pc->status = E_FAIL_RESULT;
    }
    cv_.notify_all();
  }
  MessageLoop::Wake(ui_);
}

void PageConnection::Close() {
  std::vector<std::shared_ptr<Conversation>> convs;
  {
    std::lock_guard g(lock_);
    closed_ = true;
    host_ = nullptr;
    owner_.clear();
    stream_.clear();
    for (auto& [id, pc] : pending_) {
      if (pc->done) continue;
      pc->done = true;
      pc->status = E_FAIL_RESULT;
    }
    for (auto& [id, conv] : convs_) convs.push_back(conv);
    cv_.notify_all();
  }
  for (auto& conv : convs) {
    std::lock_guard g(conv->m);
    conv->cv.notify_all();
  }
  MessageLoop::Wake(ui_);
}

void PageConnection::Stop() {
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  if (sockets_) sockets_->Stop();
  std::vector<Pumper> pumps;
  {
    std::lock_guard g(pumpLock_);
    pumps.swap(pumps_);
  }
  {
    std::lock_guard g(lock_);
    cv_.notify_all();
  }
  for (auto& p : pumps)
    if (p.thread.joinable()) p.thread.join();
}

}  // namespace Kestrane::UI
