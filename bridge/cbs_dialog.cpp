#include "bridge/cbs_dialog.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bridge/async_call.h"
#include "bridge/browser_window.h"
#include "bridge/page_resources.h"
#include "bridge/page_shim.h"
#include "bridge/script_json.h"
#include "platform/debug_output.h"
#include "platform/message_loop.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/websocket.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Platform::MessageLoop;

namespace {

constexpr size_t kMaxBody = 1 << 20;   // bridge requests are small; anything bigger is refused
constexpr size_t kServerThreads = 24;  // event stream, nested conversations, keep-alive connections
constexpr auto kHeartbeat = std::chrono::milliseconds(1000);
constexpr auto kOwnerGrace = std::chrono::milliseconds(5000);
constexpr uint32_t WS_BORDER = 0x00800000;
constexpr uint32_t kHostFlags = 0x40001;  // DOCHOSTUIFLAG_DIALOG | DOCHOSTUIFLAG_THEME
constexpr uint32_t DOCHOSTUIFLAG_SCROLL_NO = 0x8;

std::mutex g_liveLock;
std::vector<CBSDialog*> g_live;

std::string RandomToken() {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(hex[rd() & 15]);
  return t;
}

bool SameText(const std::string& a, const std::string& b) {
  // Compares every byte whatever the first difference, so timing says nothing.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    part.erase(0, part.find_first_not_of(' '));
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// The origin (scheme://host[:port]) of an address, lower case; empty when it has none.
std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string o = url.substr(0, end);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

// A tagged value as the plain JSON the requests are built of.
json Tagged(const ScriptValue& v) {
  return json::parse(ValueToJson(v).dump(-1, ' ', false, json::error_handler_t::replace));
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

// One call-out waiting for the page's answer.
struct PendingCall {
  int64_t id = 0;
  json request;
  bool onStream = false;
  bool done = false;
  int32_t status = E_FAIL_RESULT;
  json value;
};

// One callc conversation: the call-outs to hand to the page inside it, then
// its final answer.
struct Conversation {
  int64_t id = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<json> calls;
  bool finished = false;
  json final;
};

// An object of the page (a callback), reached through call-outs.
class PageObject final : public ScriptObject {
 public:
  PageObject(std::weak_ptr<PageConnection> conn, int64_t ref) : conn_(std::move(conn)), ref_(ref) {}
  ~PageObject() override;
  int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue* result) override;
  int32_t PutMember(WStringView name, const ScriptValue& value) override;
  int64_t Handle() const override { return ref_; }

 private:
  std::weak_ptr<PageConnection> conn_;
  int64_t ref_;
};

// The state shared by the server's threads and the user-interface thread.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  PageConnection(CBSDialog* host, Platform::QueueRef ui)
      : host_(host), ui_(std::move(ui)), token_(RandomToken()) {}

  bool Listen(const std::string& admittedOrigin);
  void Stop();
  void Close();

  // A call-out on the user-interface thread: offered inside the innermost
  // open callc conversation, else on the event stream; waits (serving sent
  // messages) for the page's answer.
  int32_t Callout(json request, ScriptValue* result);
  bool HasDocument() {
    std::lock_guard g(lock_);
    return !owner_.empty() && !closed_;
  }
  ScriptObjectRef Resolve(int64_t ref);
  // The program holds the page's object no more: the page may forget it.
  void ReleaseObject(int64_t ref);

  CBSDialog* host_;
  Platform::QueueRef ui_;
  std::string token_;
  int port_ = 0;
  int wsPort_ = 0;  // the call-out stream as a WebSocket; 0 when it could not listen
  std::string origin_;
  std::string admitted_;
  std::string shim_;
  // Last reported body and screen size and window frame.
  // The page's last report of its size, taken as a whole.
  struct PageSize {
    int32_t bodyW = 0, bodyH = 0;      // the body's scroll size
    int32_t screenW = 0, screenH = 0;  // the screen's work area
    int32_t frameW = 0, frameH = 0;    // the window around the page
    int32_t outerW = 0, outerH = 0;    // the window when the page measured
  };
  PageSize Size() const {
    std::lock_guard g(sizeLock_);
    return size_;
  }
  mutable std::mutex sizeLock_;
  PageSize size_;

 private:
  bool CheckRequest(const httplib::Request& req, httplib::Response& res);
  bool Admit(const std::string& page);
  void PageGone(const std::string& page);
  void ServeResource(const httplib::Request& req, httplib::Response& res);
  void OnCallc(const std::string& page, const json& body, httplib::Response& res);
  void OnContinue(const std::string& page, const json& body, httplib::Response& res);
  void OnAsync(const json& body, httplib::Response& res);
  void OnEvents(const std::string& page, httplib::Response& res);
  // The call-out stream over a WebSocket: admission, the thread that sends the
  // call-outs, the page's results, and the end of the connection.
  int AdmitSocket(const Platform::WebSocketRequest& req);
  void SocketOpened(const std::shared_ptr<Platform::WebSocketConnection>& conn,
                    const Platform::WebSocketRequest& req);
  void SocketMessage(Platform::WebSocketConnection& conn, const std::string& text);
  void SocketClosed(Platform::WebSocketConnection& conn);
  void Pump(std::shared_ptr<Platform::WebSocketConnection> conn, std::string page,
            std::shared_ptr<std::atomic<bool>> ended);
  int ApplyResults(const json& results, std::string* error);
  json Await(const std::shared_ptr<Conversation>& conv);
  bool ReadArgs(const json& body, size_t count, std::vector<ScriptValue>* out, std::string* error);
  // On the user-interface thread.
  void RunCallc(const std::shared_ptr<Conversation>& conv, std::vector<ScriptValue> args);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::unique_ptr<Platform::WebSocketServer> sockets_;
  struct Pumper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex pumpLock_;
  std::vector<Pumper> pumps_;

  std::mutex lock_;
  std::condition_variable cv_;       // owner changes, stream events
  std::atomic<bool> closed_{false};  // written under lock_
  std::string owner_;                // the page that drives the host
  int ownerStreams_ = 0;
  std::chrono::steady_clock::time_point ownerSeen_;
  std::deque<json> stream_;  // call-outs for the event stream
  std::map<int64_t, std::shared_ptr<PendingCall>> pending_;
  std::vector<std::shared_ptr<Conversation>>
      open_;  // conversations whose handler runs, innermost last
  std::map<int64_t, std::shared_ptr<Conversation>> convs_;
  std::map<int64_t, std::weak_ptr<PageObject>> objects_;
  // Open sockets: their page and the flag that ends their pump.
  std::map<Platform::WebSocketConnection*,
           std::pair<std::string, std::shared_ptr<std::atomic<bool>>>>
      sockets_open_;
  int64_t nextId_ = 0;
};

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

bool PageConnection::Listen(const std::string& admittedOrigin) {
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_payload_max_length(kMaxBody);
  server_->set_keep_alive_max_count(100000);
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  origin_ = "http://127.0.0.1:" + std::to_string(port_);
  admitted_ = admittedOrigin;
  {
    Platform::WebSocketServer::Handlers h;
    h.admit = [this](const Platform::WebSocketRequest& r) { return AdmitSocket(r); };
    h.opened = [this](const std::shared_ptr<Platform::WebSocketConnection>& conn,
                      const Platform::WebSocketRequest& r) { SocketOpened(conn, r); };
    h.message = [this](Platform::WebSocketConnection& conn, std::string text) {
      SocketMessage(conn, text);
    };
    h.closed = [this](Platform::WebSocketConnection& conn) { SocketClosed(conn); };
    std::string error;
    // Without it the page keeps to the event stream, which is slower but the same.
    sockets_ = Platform::WebSocketServer::Listen(std::move(h), kMaxBody, &error);
    if (sockets_) wsPort_ = sockets_->port();
  }
  shim_ = PageShimScript(origin_, token_, admitted_,
                         wsPort_ ? "ws://127.0.0.1:" + std::to_string(wsPort_) : std::string());

  auto self = shared_from_this();
  PageConnection* c = this;  // the server is stopped before this goes
  server_->set_pre_routing_handler([c](const httplib::Request& req, httplib::Response& res) {
    return c->CheckRequest(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                     : httplib::Server::HandlerResponse::Handled;
  });
  server_->Get(R"(/res/.+)", [c](const httplib::Request& req, httplib::Response& res) {
    c->ServeResource(req, res);
  });
  auto page = [](const httplib::Request& req) {
    return req.has_header("X-Tavrel-Page") ? req.get_header_value("X-Tavrel-Page")
                                           : req.get_param_value("p");
  };
  auto bridge = [c, page](auto fn) {
    return [c, page, fn](const httplib::Request& req, httplib::Response& res) {
      const std::string p = page(req);
      if (p.empty() || p.size() > 64) return Reply(res, 400, json{{"error", "no page id"}});
      json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
      if (!body.is_object())
        return Reply(res, 400, json{{"error", "the body is not a JSON object"}});
      if (!c->Admit(p)) return Reply(res, 409, json{{"error", "another page drives this host"}});
      fn(p, body, res);
    };
  };
  server_->Post("/bridge/callc", bridge([c](const std::string& p, const json& b,
                                            httplib::Response& r) { c->OnCallc(p, b, r); }));
  server_->Post("/bridge/callc/continue",
                bridge([c](const std::string& p, const json& b, httplib::Response& r) {
                  c->OnContinue(p, b, r);
                }));
  server_->Post("/bridge/async", bridge([c](const std::string&, const json& b,
                                            httplib::Response& r) { c->OnAsync(b, r); }));
  server_->Post("/bridge/reply",
                bridge([c](const std::string&, const json& b, httplib::Response& r) {
                  if (!b.contains("results") || !b["results"].is_array())
                    return Reply(r, 400, json{{"error", "no results"}});
                  std::string error;
                  int ignored = c->ApplyResults(b["results"], &error);
                  if (ignored < 0) return Reply(r, 400, json{{"error", error}});
                  Reply(r, 200, json{{"ignored", ignored}});
                }));
  server_->Post("/bridge/ui", bridge([c](const std::string&, const json& b, httplib::Response& r) {
                  if (!b.contains("id") || !b["id"].is_string())
                    return Reply(r, 400, json{{"error", "no element id"}});
                  std::string id = b["id"].get<std::string>();
                  auto conn = c->shared_from_this();
                  // Synchronous, so element events run in the order the page sent them.
                  MessageLoop::Send(c->ui_, [conn, id] {
                    if (conn->host_) conn->host_->OnElementEvent(id);
                  });
                  Reply(r, 200, json{{"ok", true}});
                }));
  server_->Post("/bridge/size",
                bridge([c](const std::string&, const json& b, httplib::Response& r) {
                  auto num = [&](const char* k, double most) {
                    if (!b.contains(k) || !b[k].is_number()) return 0;
                    return static_cast<int32_t>(std::clamp(b[k].get<double>(), 0.0, most));
                  };
                  {
                    std::lock_guard g(c->sizeLock_);
                    c->size_.bodyW = num("w", 100000);
                    c->size_.bodyH = num("h", 100000);
                    c->size_.screenW = num("sw", 100000);
                    c->size_.screenH = num("sh", 100000);
                    c->size_.frameW = num("fw", 200);
                    c->size_.frameH = num("fh", 200);
                    c->size_.outerW = num("ow", 100000);
                    c->size_.outerH = num("oh", 100000);
                  }
                  auto conn = c->shared_from_this();
                  MessageLoop::Post(c->ui_, [conn] {
                    if (conn->host_) conn->host_->OnPageSize();
                  });
                  Reply(r, 200, json{{"ok", true}});
                }));
  server_->Post("/bridge/nav", bridge([c](const std::string&, const json& b, httplib::Response& r) {
                  std::string phase = b.value("phase", ""),
                              url = b.contains("url") && b["url"].is_string()
                                        ? b["url"].get<std::string>()
                                        : "";
                  if (phase == "before") {
                    Platform::Platform::Current().debugOutput().Write(u"_OnBeforeNavigate2 " +
                                                                      Platform::Utf8ToWide(url));
                  } else if (phase == "complete") {
                    auto conn = c->shared_from_this();
                    MessageLoop::Post(c->ui_, [conn, url] {
                      if (conn->host_) conn->host_->OnDocumentComplete(url);
                    });
                  } else {
                    return Reply(r, 400, json{{"error", "unknown phase"}});
                  }
                  Reply(r, 200, json{{"ok", true}});
                }));
  server_->Post("/bridge/move",
                bridge([c](const std::string&, const json& b, httplib::Response& r) {
                  auto conn = c->shared_from_this();
                  int32_t dx = b.value("dx", 0), dy = b.value("dy", 0);
                  MessageLoop::Post(c->ui_, [conn, dx, dy] {
                    if (conn->host_ && conn->host_->window_) conn->host_->window_->MoveBy(dx, dy);
                  });
                  Reply(r, 200, json{{"ok", true}});
                }));
  server_->Post("/bridge/bye", [c, page](const httplib::Request& req, httplib::Response& res) {
    c->PageGone(page(req));
    Reply(res, 200, json{{"ok", true}});
  });
  server_->Get("/bridge/events", [c, page](const httplib::Request& req, httplib::Response& res) {
    const std::string p = page(req);
    if (p.empty() || p.size() > 64) return Reply(res, 400, json{{"error", "no page id"}});
    if (!c->Admit(p)) return Reply(res, 409, json{{"error", "another page drives this host"}});
    c->OnEvents(p, res);
  });
  server_->Options(R"(/bridge/.*)",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  listener_ = std::thread([self] { self->server_->listen_after_bind(); });
  // A stop that came before the server runs would be lost, and its thread
  // never end.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

bool PageConnection::CheckRequest(const httplib::Request& req, httplib::Response& res) {
  // The loopback name and our port only: a page of another site that names
  // itself 127.0.0.1 through its own DNS gets nothing.
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  if (host != "127.0.0.1" + port && host != "localhost" + port) {
    Reply(res, 403, json{{"error", "foreign host"}});
    return false;
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    const bool ours = origin == origin_ || origin == "http://localhost" + port;
    const bool admitted = !admitted_.empty() && origin == admitted_;
    if (!ours && !admitted) {
      Reply(res, 403, json{{"error", "foreign origin"}});
      return false;
    }
    if (admitted) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Tavrel-Token, X-Tavrel-Page");
      res.set_header("Access-Control-Allow-Methods", "GET, POST");
      res.set_header("Vary", "Origin");
      if (req.method == "OPTIONS") return true;  // the preflight carries no token
    }
  }
  std::string given;
  if (req.has_header("X-Tavrel-Token"))
    given = req.get_header_value("X-Tavrel-Token");
  else if (req.has_param("t"))
    given = req.get_param_value("t");
  else if (req.path.rfind("/res/", 0) ==
           0)  // pages and their documents; bridge requests name it themselves
    given = CookieValue(req.get_header_value("Cookie"), "tavrel_" + std::to_string(port_));
  if (!SameText(given, token_)) {
    Reply(res, 403, json{{"error", "no session token"}});
    return false;
  }
  return true;
}

void PageConnection::ServeResource(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path.substr(5);  // after "/res/"
  if (req.has_param("t")) {
    // The first address carries the token: it becomes a cookie of this port
    // and the page is shown at its plain address.
    res.set_header("Set-Cookie", "tavrel_" + std::to_string(port_) + "=" + token_ +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/res/" + path, 303);
    return;
  }
  std::string type = "23", name = path;
  size_t slash = path.find('/');
  if (slash != std::string::npos) {
    type = path.substr(0, slash);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    name = path.substr(slash + 1);
    if (type != "CSS" && type != "JS" && type != "IMAGES")
      return Reply(res, 404, json{{"error", "no such resource"}});
  }
  const PageResource* r = FindPageResource(type, name);
  if (!r) return Reply(res, 404, json{{"error", "no such resource"}});
  std::string body(reinterpret_cast<const char*>(r->data), r->size);
  if (type == "23") body = InjectPageShim(body, shim_);
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, PageResourceMimeType(type, name));
}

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

namespace {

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

}  // namespace

int PageConnection::AdmitSocket(const Platform::WebSocketRequest& req) {
  // The same rules as the server's requests: our loopback name and port, our
  // page's origin (or the admitted start page's), and the token.
  const std::string port = ":" + std::to_string(wsPort_);
  if (req.host != "127.0.0.1" + port && req.host != "localhost" + port) return 403;
  if (req.hasOrigin && req.origin != origin_ &&
      req.origin != "http://localhost:" + std::to_string(port_) &&
      (admitted_.empty() || req.origin != admitted_))
    return 403;
  if (req.target.compare(0, 11, "/bridge/ws?") != 0) return 403;
  if (!SameText(QueryValue(req.target, "t"), token_)) return 403;
  const std::string page = QueryValue(req.target, "p");
  if (page.empty() || page.size() > 64) return 400;
  return Admit(page) ? 0 : 409;
}

void PageConnection::SocketOpened(const std::shared_ptr<Platform::WebSocketConnection>& conn,
                                  const Platform::WebSocketRequest& req) {
  const std::string page = QueryValue(req.target, "p");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(lock_);
    sockets_open_[conn.get()] = {page, ended};
    if (owner_ == page) ++ownerStreams_;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(pumpLock_);
  // Pumps of connections that ended are joined here, so the list stays short.
  pumps_.erase(std::remove_if(pumps_.begin(), pumps_.end(),
                              [](Pumper& p) {
                                if (!p.finished->load()) return false;
                                p.thread.join();
                                return true;
                              }),
               pumps_.end());
  pumps_.push_back(Pumper{std::thread([this, conn, page, ended, finished] {
                            Pump(conn, page, ended);
                            finished->store(true);
                          }),
                          finished});
}

void PageConnection::Pump(std::shared_ptr<Platform::WebSocketConnection> conn, std::string page,
                          std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    std::deque<json> events;
    {
      std::unique_lock g(lock_);
      cv_.wait_for(g, kHeartbeat,
                   [&] { return closed_ || owner_ != page || ended->load() || !stream_.empty(); });
      if (closed_ || owner_ != page || ended->load()) {
        g.unlock();
        conn->Close();
        return;
      }
      events.swap(stream_);
    }
    if (events.empty()) {
      if (!conn->Ping()) return;  // a page that went away is noticed here
      continue;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (!conn->SendText(events[i].dump(-1, ' ', false, json::error_handler_t::replace))) {
        // Not delivered: they go back for the next stream of this page.
        std::lock_guard g(lock_);
        for (size_t j = events.size(); j-- > i;) stream_.push_front(std::move(events[j]));
        return;
      }
    }
  }
}

void PageConnection::SocketMessage(Platform::WebSocketConnection&, const std::string& text) {
  json body = json::parse(text, nullptr, false);
  // A page that sends anything else gets nothing from it.
  if (!body.is_object()) return;
  std::string error;
  if (body.contains("results") && body["results"].is_array()) {
    ApplyResults(body["results"], &error);
  } else if (body.contains("async") && body["async"].is_object()) {
    // The page's tasks in the order it sent them: one reader per socket.
    httplib::Response ignored;
    OnAsync(body["async"], ignored);
  }
}

void PageConnection::SocketClosed(Platform::WebSocketConnection& conn) {
  std::string page;
  bool gone = false;
  {
    std::lock_guard g(lock_);
    auto it = sockets_open_.find(&conn);
    if (it == sockets_open_.end()) return;
    page = it->second.first;
    it->second.second->store(true);
    sockets_open_.erase(it);
    if (owner_ == page && --ownerStreams_ <= 0) gone = true;
    cv_.notify_all();
  }
  if (gone) PageGone(page);
}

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
  if (body.value("queued", true))
    AsyncCallC(host, v[0], v[1], v[2], v[3], v[4], v[5]);
  else
    AsyncCallD(host, v[0], v[1], v[2], v[3], v[4], v[5]);
  Reply(res, 200, json{{"ok", true}});
}

void PageConnection::OnEvents(const std::string& page, httplib::Response& res) {
  {
    std::lock_guard g(lock_);
    ++ownerStreams_;
  }
  auto self = shared_from_this();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [self, page](size_t, httplib::DataSink& sink) {
        std::deque<json> events;
        {
          std::unique_lock g(self->lock_);
          self->cv_.wait_for(g, kHeartbeat, [&] {
            return self->closed_ || self->owner_ != page || !self->stream_.empty();
          });
          if (self->closed_ || self->owner_ != page) {
            g.unlock();
            sink.done();
            return true;
          }
          events.swap(self->stream_);
        }
        std::string text;
        for (const auto& e : events)
          text += "data: " + e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
        if (text.empty()) text = ":\n\n";  // a write to a page that went away fails
        if (!sink.write(text.data(), text.size())) {
          // Not delivered: they go back for the next stream of this page.
          std::lock_guard g(self->lock_);
          for (auto it = events.rbegin(); it != events.rend(); ++it) self->stream_.push_front(*it);
          return false;
        }
        return true;
      },
      [self, page](bool) {
        bool gone = false;
        {
          std::lock_guard g(self->lock_);
          if (self->owner_ == page && --self->ownerStreams_ <= 0) gone = true;
        }
        if (gone) self->PageGone(page);
      });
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

// ---------------------------------------------------------------------------

std::unique_ptr<CBSDialog> CBSDialog::Create(const Assistant::PageHostParams& params,
                                             const PageHostEnvironment& env) {
  if (params.size != Assistant::kPageHostParamsSize) return nullptr;
  std::unique_ptr<CBSDialog> host(new CBSDialog());
  if (!host->Init(params, env)) return nullptr;
  return host;
}

bool CBSDialog::Init(const Assistant::PageHostParams& params, const PageHostEnvironment& env) {
  sizingMode_ = params.sizingMode;
  maxWidth_ = std::max(params.width, 0);
  maxHeight_ = std::max(params.height, 0);
  captioned_ = params.captioned;
  pageResource_ = params.pageResource;
  pageResourceName_ = params.pageResourceName;
  startUrl_ = params.startUrl;
  title_ = params.title;
  handler_ = reinterpret_cast<PageCallHandler>(params.callHandler);
  messageHandler_ = reinterpret_cast<RegisteredMessageHandler>(params.registeredMessageHandler);

  // What the window shows: the page resource by name, else by number, else
  // the start address.
  std::string admitted;
  std::string startAddress;
  if (!pageResourceName_.empty()) {
    firstPath_ = "/res/" + Platform::WideToUtf8(pageResourceName_);
  } else if (pageResource_ != 0) {
    firstPath_ = "/res/" + std::to_string(pageResource_);
  } else {
    startAddress = Platform::WideToUtf8(startUrl_);
    admitted = OriginOf(startAddress);
  }
  conn_ = std::make_shared<PageConnection>(this, uiThread());
  if (!conn_->Listen(admitted)) return false;
  {
    std::lock_guard g(g_liveLock);
    g_live.push_back(this);
  }

  const std::string address = PageAddress();
  if (!env.browser.empty()) {
    BrowserWindow::Options options;
    options.program = env.browser;
    options.profileDir = env.profileDir;
    options.headless = env.headless;
    options.width = maxWidth_;
    options.height = maxHeight_;
    options.url = address;
    if (firstPath_.empty()) options.injectScript = conn_->shim_;
    std::weak_ptr<PageConnection> weak = conn_;
    Platform::QueueRef ui = uiThread();
    // The window was closed: as WM_CLOSE, on the user-interface thread.
    options.onClosed = [weak, ui] {
      MessageLoop::Post(ui, [weak] {
        if (auto conn = weak.lock())
          if (conn->host_) conn->host_->CloseWindow();
      });
    };
    if (BrowserWindow::Start(options, &window_) != Platform::ERROR_SUCCESS) window_.reset();
  }
  if ((!window_ || env.headless) && env.announce) env.announce(address);
  return true;
}

CBSDialog::~CBSDialog() { DestroyWindow(); }

std::string CBSDialog::Origin() const { return conn_ ? conn_->origin_ : std::string(); }
const std::string& CBSDialog::Token() const { return conn_->token_; }
bool CBSDialog::HasDocument() const { return conn_ && conn_->HasDocument(); }
std::string CBSDialog::CurrentAddress() const { return currentAddress_; }

std::string CBSDialog::PageAddress() const {
  if (!conn_) return {};
  if (firstPath_.empty()) return Platform::WideToUtf8(startUrl_);
  return conn_->origin_ + firstPath_ + "?t=" + conn_->token_;
}

size_t CBSDialog::LiveHosts() {
  std::lock_guard g(g_liveLock);
  return g_live.size();
}

std::string CBSDialog::NormaliseAddress(std::string address) {
  size_t hash = address.rfind('#');
  if (hash != std::string::npos) address.erase(hash);
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A plain file path is shown as a file URL.
  if (address.size() > 2 && std::isalpha(static_cast<unsigned char>(address[0])) &&
      address[1] == ':') {
    std::replace(address.begin(), address.end(), '\\', '/');
    address = "file:///" + address;
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

void CBSDialog::DestroyWindow() {
  if (destroyed_) return;
  destroyed_ = true;
  conn_->Close();
  // Asynchronous calls still running may call into this host: they fail at
  // once now, and are waited for (briefly) so none outlives it.
  MessageLoop::ServeSentUntil([] { return PendingAsyncTasks() == 0; }, std::chrono::seconds(10),
                              std::chrono::milliseconds(20));
  window_.reset();
  // Server threads may be sending to this thread; keep serving them while
  // the server stops.
  std::atomic<bool> stopped{false};
  Platform::QueueRef ui = MessageLoop::CurrentQueue();
  std::thread stopper([&] {
    conn_->Stop();
    stopped = true;
    MessageLoop::Wake(ui);
  });
  MessageLoop::ServeSentUntil([&] { return stopped.load(); }, std::chrono::hours(1),
                              std::chrono::milliseconds(20));
  stopper.join();
  bool last;
  {
    std::lock_guard g(g_liveLock);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
    last = g_live.empty();
  }
  if (last) MessageLoop::PostQuit(0);
}

void CBSDialog::CloseWindow() {
  if (destroyed_) return;
  DestroyWindow();
  if (messageHandler_) messageHandler_(0x10, 0, 0);
}

uintptr_t CBSDialog::GetHostWindow() { return destroyed_ ? 0 : reinterpret_cast<uintptr_t>(this); }

uint32_t CBSDialog::WindowStyle() const {
  uint32_t style = captioned_ ? 0x90CA0088u : 0x900A0008u;
  if (sizingMode_ == 0) style |= 0x50000u;  // WS_THICKFRAME | WS_MAXIMIZEBOX
  return style;
}

void CBSDialog::ResizeToContent(int32_t width, int32_t height) {
  const PageConnection::PageSize page = conn_->Size();
  const bool fromPage = width <= 0 || height <= 0;
  if (width <= 0) width = page.bodyW;
  if (height <= 0) height = page.bodyH;
  if (WindowStyle() & WS_BORDER) height += (kHostFlags & DOCHOSTUIFLAG_SCROLL_NO) ? 28 : 20;
  if (maxWidth_ > 0) width = std::min(width, maxWidth_);
  if (maxHeight_ > 0) height = std::min(height, maxHeight_);
  lastSize_ = {width, height};
  // The browser's own frame is outside the page: the window grows by it.
  // A report the page made about a window of another size is stale: the
  // window changed since, and the page reports again.
  if (window_)
    window_->Resize(width + page.frameW, height + page.frameH, fromPage ? page.outerW : 0,
                    fromPage ? page.outerH : 0);
}

void CBSDialog::ShowHostWindow(int command) {
  lastShow_ = command;
  if (window_) window_->Show(command);
}

void CBSDialog::OnElementEvent(const std::string& id) {
  if (destroyed_) return;
  if (id == "ui_quit") {
    MessageLoop::PostQuit(0);
  } else if (id == "ui_maximize") {
    ShowHostWindow(3);
  } else if (id == "ui_restore") {
    ShowHostWindow(9);
  } else if (id == "ui_minimize") {
    ShowHostWindow(6);
  } else if (id != "ui_close" && id != "ui_menu") {
    return;  // not an element the host binds
  }
  // ui_close is the dialog's cancel action, which does nothing here; ui_menu
  // has no menu in this program.
  if (handler_) {
    ScriptValue ignored;
    handler_(&ignored, this, ScriptValue::String(u"ui_notify"),
             ScriptValue::String(Platform::Utf8ToWide(id)), {}, {}, {});
  }
}

void CBSDialog::OnDocumentComplete(const std::string& url) {
  if (destroyed_) return;
  if (sizingMode_ == 1) ResizeToContent(-1, -1);
  if (currentAddress_.empty()) {
    ++centred_;
    const PageConnection::PageSize page = conn_->Size();
    if (window_) window_->Centre(page.screenW, page.screenH);
  }
  currentAddress_ = NormaliseAddress(url);
  Platform::Platform::Current().debugOutput().Write(u"_onNavagateComplete " +
                                                    Platform::Utf8ToWide(url));
}

void CBSDialog::OnPageSize() {
  if (!destroyed_ && sizingMode_ == 1) ResizeToContent(-1, -1);
}

int32_t CBSDialog::CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                            ScriptValue* result) {
  json a = json::array();
  for (const auto& v : args) a.push_back(Tagged(v));
  return conn_->Callout(json{{"op", "call"}, {"name", Platform::WideToUtf8(name)}, {"args", a}},
                        result);
}

int32_t CBSDialog::SetVariableOnUi(WStringView name, const ScriptValue& value) {
  return conn_->Callout(
      json{{"op", "set"}, {"name", Platform::WideToUtf8(name)}, {"value", Tagged(value)}}, nullptr);
}

int32_t CBSDialog::GetVariableOnUi(WStringView name, ScriptValue* result) {
  return conn_->Callout(json{{"op", "get"}, {"name", Platform::WideToUtf8(name)}}, result);
}

int32_t CBSDialog::ExecOnUi(WStringView text) {
  return conn_->Callout(json{{"op", "exec"}, {"text", Platform::WideToUtf8(text)}}, nullptr);
}

int32_t CBSDialog::NewObjectOnUi(WStringView name, ScriptObjectRef* result) {
  ScriptValue made;
  int32_t status = conn_->Callout(json{{"op", "new"}, {"name", Platform::WideToUtf8(name)}}, &made);
  if (status < 0) return status;
  if (!made.isObject()) return DISP_E_TYPEMISMATCH;
  *result = made.objectValue();
  return status;
}

}  // namespace Kestrane::UI
