#include <algorithm>

#include "bridge/browser_window.h"
#include "bridge/page_connection.h"
#include "bridge/page_resources.h"
#include "bridge/page_shim.h"
#include "platform/bounded_json.h"
#include "platform/debug_output.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

namespace {

constexpr size_t kMaxBody = 1 << 20;   // bridge requests are small; anything bigger is refused
constexpr size_t kServerThreads = 24;  // event stream, nested conversations, keep-alive connections

}  // namespace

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
      json body = Platform::ParseBoundedJson(req.body.empty() ? std::string_view("{}") : req.body);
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
    type = Platform::AsciiUpper(std::string_view(path).substr(0, slash));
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

}  // namespace Kestrane::UI
