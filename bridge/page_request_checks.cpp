#include <algorithm>
#include <cctype>

#include "bridge/page_connection.h"
#include "platform/text.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

namespace {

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

}  // namespace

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
    const std::string origin = Platform::AsciiLower(req.get_header_value("Origin"));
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

}  // namespace Kestrane::UI
