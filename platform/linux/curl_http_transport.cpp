// The HTTP transport on libcurl. Each connection object has a multi handle
// of its own, whose connection cache keeps the one live connection that its
// requests reuse; a request is driven by its caller's thread until the
// headers, or the next chunk of the body, is there. Body chunks are kept only
// until the caller reads them.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "platform/linux/proxy_script.h"
#include "platform/network.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

// More than this many bytes of response headers is refused, as the
// platform's client does; a hostile server cannot make us hold megabytes.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The body pauses once this much waits for the reader.
constexpr size_t kMaxPendingBytes = 1 << 20;
constexpr long kMaxRedirects = 10;

// Blanks at both ends and the line break at the end: what surrounds the text
// of a header line or of a list item.
std::string_view TrimLine(std::string_view s) {
  return TrimStart(TrimEnd(s, kBlanksAndLineBreaks));
}

// Runs curl_global_init at most once per process, however many transports are built; the transport
// constructor calls it before any multi or easy handle exists.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Sockets are close-on-exec, so no started program inherits a connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  // Only SOCK_CLOEXEC is added; the family, type and protocol are the ones libcurl chose. A failed
  // ::socket returns -1, which libcurl reads as a bad socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Bytes the request target may not carry as they are.
std::string EscapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The range test runs before strchr because strchr would find the string's terminator for a
    // zero byte. '%' and '?' pass unchanged, so escapes already in the path and a query string
    // stay as they are.
    bool plain = c > 0x20 && c < 0x7F && !std::strchr("\"<>\\^`{|}#", c);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // Each other byte becomes %XX in upper-case hex. For example "a b" gives "a%20b", and the
      // UTF-8 bytes C3 A9 give "%C3%A9".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Case-sensitive glob in which '*' matches any run, empty or not, dots included; callers lower
// both sides first. For example "*.lan" matches "box.lan" but not "lan", because the dot is still
// needed.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Items are cut at any one of the separator characters, then trimmed, and empty items are dropped.
// The views point into `s`, so `s` must outlive the result.
std::vector<std::string_view> SplitList(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The `<=` lets the text after the last separator count as an item. An empty `s` runs once,
  // yields an empty item and returns an empty vector.
  while (i <= s.size()) {
    size_t j = s.find_first_of(separators, i);
    if (j == std::string_view::npos) j = s.size();
    auto item = TrimLine(s.substr(i, j - i));
    if (!item.empty()) out.push_back(item);
    i = j + 1;
  }
  return out;
}

bool Bypassed(const std::string& bypass, const std::string& host) {
  for (auto item : SplitList(bypass, "; ,\t")) {
    std::string pattern = AsciiLower(item);
    // "<local>" bypasses only hosts whose name has no dot.
    if (pattern == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (auto scheme = pattern.find("://"); scheme != std::string::npos)
      pattern.erase(0, scheme + 3);
    if (auto colon = pattern.rfind(':'); colon != std::string::npos) pattern.erase(colon);
    if (WildcardMatch(pattern, host)) return true;
  }
  return false;
}

// The proxy of a list for a scheme: "scheme=host:port" entries win over a
// plain "host:port".
std::string ProxyFor(const std::string& list, bool secure) {
  std::string plain;
  const std::string want = secure ? "https=" : "http=";
  // Prefixes are compared on a lowered copy, but the host:port is returned with its original case.
  // Entries for other schemes, such as "ftp=", are never chosen.
  for (auto item : SplitList(list, "; \t")) {
    std::string entry = AsciiLower(item);
    // The first entry for this scheme returns at once. With "http=a:1;b:2", a plain request gets
    // "a:1" and a secure one falls back to "b:2".
    if (entry.rfind(want, 0) == 0) return std::string(item.substr(want.size()));
    // Only the first plain entry is kept; an empty result means neither kind was present.
    if (entry.find('=') == std::string::npos && plain.empty()) plain = std::string(item);
  }
  return plain;
}

// Turns a libcurl result into the platform's error codes. Any code not listed, including the write
// error raised when a callback refuses data, becomes an internal error.
int32_t MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// The multi handle of one connection; requests hold it too, so a request
// that outlives its connection object still has what it drives.
struct Multi {
  // A cache of one connection makes every request on this multi reuse the same live connection. If
  // curl_multi_init fails the handle stays null, and OpenRequest and Send report that as out of
  // memory.
  Multi() : handle(curl_multi_init()) {
    if (handle) curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  CURLM* handle;
};

// What a connection hands each request, copied per request. `network` is not owned and may be
// null; then no rules, routes or proxy rerouting apply.
struct Target {
  std::string userAgent;
  std::string host;
  uint16_t port = 0;
  HttpProxyInfo proxy;
  Network* network = nullptr;
};

// A request moves Opened, Sent, Received, and each call checks the state it needs. The easy handle
// exists only from Send on, and all transfer work runs on whichever thread calls Send,
// ReceiveResponse, QueryDataAvailable or ReadData.
class CurlRequest final : public HttpRequest {
 public:
  CurlRequest(std::shared_ptr<Multi> multi, Target target, std::string verb, std::string path,
              uint32_t flags)
      : multi_(std::move(multi)),
        target_(std::move(target)),
        verb_(std::move(verb)),
        path_(std::move(path)),
        secure_((flags & WINHTTP_FLAG_SECURE) != 0) {}

  ~CurlRequest() override {
    if (easy_) {
      // The easy handle is detached from the shared multi before being freed, but only if the add
      // succeeded. The route list is freed after the easy handle that points at it.
      if (added_) curl_multi_remove_handle(multi_->handle, easy_);
      curl_easy_cleanup(easy_);
    }
    if (connectTo_) curl_slist_free_all(connectTo_);
  }

  int32_t SetProxy(const HttpProxyInfo& proxy) override {
    // Proxy and security flags are read only by Configure during Send, so changes after Send are
    // refused.
    if (state_ != State::Opened) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    target_.proxy = proxy;
    return ERROR_SUCCESS;
  }

  int32_t QuerySecurityFlags(uint32_t* flags) override {
    *flags = securityFlags_;
    return ERROR_SUCCESS;
  }

  int32_t SetSecurityFlags(uint32_t flags) override {
    if (state_ != State::Opened) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    securityFlags_ = flags;
    return ERROR_SUCCESS;
  }

  // The state becomes Sent only once the handle is on the multi. An earlier failure returns with
  // the state still Opened.
  int32_t Send() override {
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (state_ != State::Opened) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    if (!multi_->handle) return ERROR_NOT_ENOUGH_MEMORY;
    // Without a network, default rules with no routes are used. With one, its rules must report a
    // connection.
    NetworkRules rules;
    if (target_.network) {
      if (int32_t e = target_.network->GetRules(&rules)) return e;
      if (!rules.connected) return ERROR_WINHTTP_CANNOT_CONNECT;
    }
    easy_ = curl_easy_init();
    if (!easy_) return ERROR_NOT_ENOUGH_MEMORY;
    if (int32_t e = Configure(rules)) return e;
    if (curl_multi_add_handle(multi_->handle, easy_) != CURLM_OK)
      return ERROR_WINHTTP_INTERNAL_ERROR;
    added_ = true;
    state_ = State::Sent;
    // The send is over once the server starts answering (or the transfer
    // failed): connection faults surface here.
    if (int32_t e = DriveUntil([this] { return headerStarted_ || headersComplete_; })) return e;
    return ERROR_SUCCESS;
  }

  int32_t ReceiveResponse() override {
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (state_ != State::Sent) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    // Headers count as complete at the final blank header line or at the first body byte.
    if (int32_t e = DriveUntil([this] { return headersComplete_; })) return e;
    // The transfer ended without a final header block, even though libcurl reported no error.
    if (!headersComplete_) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    state_ = State::Received;
    return ERROR_SUCCESS;
  }

  int32_t QueryStatusCode(uint32_t* status) override {
    if (state_ != State::Received) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    *status = status_;
    return ERROR_SUCCESS;
  }

  // Lookup is by lower-cased name, and the first of repeated headers wins. Only the final
  // response's headers are held, because each status line clears the list.
  int32_t QueryHeader(std::string_view name, std::string* value) override {
    if (state_ != State::Received) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    std::string want = AsciiLower(name);
    for (const auto& [n, v] : headers_) {
      if (n == want) {
        *value = v;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_WINHTTP_HEADER_NOT_FOUND;
  }

  int32_t QueryDataAvailable(uint32_t* available) override {
    *available = 0;
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (state_ != State::Received) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    // The driver's error is kept but reported only when nothing is buffered, so bytes that arrived
    // before a failure are still handed out first.
    int32_t e = DriveUntil([this] { return pendingPos_ < pending_.size(); });
    size_t left = pending_.size() - pendingPos_;
    *available = static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX));
    // Any buffered bytes answer success even if the transfer has already failed.
    if (left > 0) return ERROR_SUCCESS;
    return e;
  }

  int32_t ReadData(void* buffer, uint32_t size, uint32_t* read) override {
    *read = 0;
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (state_ != State::Received) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    // Drives only when the buffer is empty. Data that came in despite a failing drive is still
    // returned, and the error waits for the next empty call.
    if (pendingPos_ == pending_.size()) {
      if (int32_t e = DriveUntil([this] { return pendingPos_ < pending_.size(); })) {
        if (pendingPos_ == pending_.size()) return e;
      }
    }
    // At the end of the body this copies nothing and reports 0 bytes read with success.
    size_t n = std::min<size_t>(size, pending_.size() - pendingPos_);
    if (n) std::memcpy(buffer, pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    *read = static_cast<uint32_t>(n);
    if (pendingPos_ == pending_.size()) {
      // The buffer is reset before resuming, because libcurl may deliver the held chunk into
      // OnData from inside curl_easy_pause. `paused_` is cleared first so OnData can pause again.
      pending_.clear();
      pendingPos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
    }
    return ERROR_SUCCESS;
  }

  // A bound on the whole transfer, for the fetches the transport makes on its
  // own (proxy scripts), which no caller can cancel.
  void SetTotalTimeout(long ms) { totalTimeoutMs_ = ms; }

  // Callable from another thread, hence the atomic flag. The wakeup ends a curl_multi_poll wait
  // early. The progress callback then aborts the transfer, and the next driver loop returns
  // cancelled.
  void Cancel() override {
    cancelled_ = true;
    if (multi_->handle) curl_multi_wakeup(multi_->handle);
  }

 private:
  enum class State { Opened, Sent, Received };

  int32_t Configure(const NetworkRules& rules) {
    const bool defaultPort =
        target_.port == (secure_ ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    url_ = std::string(secure_ ? "https://" : "http://") + target_.host;
    if (!defaultPort) url_ += ":" + std::to_string(target_.port);
    url_ += path_.empty() || path_[0] != '/' ? "/" + EscapePath(path_) : EscapePath(path_);

    for (const auto& r : rules.routes) {
      std::string line = r.host + ":" + (r.port ? std::to_string(r.port) : "") + ":" + r.address +
                         ":" + (r.toPort ? std::to_string(r.toPort) : "");
      connectTo_ = curl_slist_append(connectTo_, line.c_str());
    }

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals for timeouts, which matters because requests are driven
    // from arbitrary threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    // Limits the first request to http and https; the redirect option below narrows redirects
    // further.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Never from a secure page to a plain one.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure_ ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!target_.userAgent.empty())
      curl_easy_setopt(e, CURLOPT_USERAGENT, target_.userAgent.c_str());
    // GET is libcurl's default; any other verb only replaces the method name.
    if (verb_ != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb_.c_str());
    // The platform's defaults: 60 s to connect, 30 s without data.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    // A transfer slower than 1 byte/s for 30 s fails as a timeout, which maps to
    // ERROR_WINHTTP_TIMEOUT.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
    // Each write callback brings at most 256 KiB. The pause test runs before appending, so up to
    // about 1 MiB + 256 KiB can be buffered.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (totalTimeoutMs_ > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, totalTimeoutMs_);

    // Any one of these three flags turns off certificate chain checks as a whole. The name check
    // is turned off separately below.
    if (securityFlags_ & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                          SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    }
    if (securityFlags_ & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);

    // An empty proxy also keeps libcurl from taking one from the environment.
    proxy_.clear();
    if (target_.proxy.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
        !Bypassed(target_.proxy.bypass, AsciiLower(target_.host))) {
      std::string p = ProxyFor(target_.proxy.proxy, secure_);
      // Any scheme on the proxy is dropped, and the proxy is always reached as a plain HTTP proxy.
      if (auto scheme = p.find("://"); scheme != std::string::npos) p.erase(0, scheme + 3);
      if (!p.empty()) {
        std::string host = p;
        uint16_t port = 80;
        if (auto colon = p.rfind(':'); colon != std::string::npos) {
          host = p.substr(0, colon);
          port = static_cast<uint16_t>(std::strtoul(p.c_str() + colon + 1, nullptr, 10));
          if (port == 0) port = 80;
        }
        NetworkEndpoint ep;
        // The network may reroute the proxy's host and port; an empty address leaves them as they
        // are.
        if (target_.network && target_.network->Route(host, port, &ep) == ERROR_SUCCESS &&
            !ep.address.empty()) {
          host = ep.address;
          port = ep.port;
        }
        proxy_ = "http://" + host + ":" + std::to_string(port);
      }
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    // Through a proxy the proxy finds the host; the machine's routes apply to
    // direct connections only.
    if (connectTo_ && proxy_.empty()) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    // Headers of the proxy's CONNECT reply are kept out of the header callback, so OnHeader sees
    // only the server's responses.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderThunk);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteThunk);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Progress must be on for the xferinfo callback, which is how Cancel stops a transfer in
    // progress.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ProgressThunk);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    return ERROR_SUCCESS;
  }

  // Runs the transfer until `ready` holds or it ended; answers the
  // transfer's error once it ended, ERROR_SUCCESS while it goes on.
  template <class Ready>
  int32_t DriveUntil(Ready ready) {
    for (;;) {
      // Cancellation is checked before readiness, so a cancelled request reports cancelled even
      // when data is ready.
      if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
      if (ready()) return ERROR_SUCCESS;
      if (done_) return result_;
      // A paused transfer makes no progress until ReadData resumes it, so looping here would only
      // spin.
      if (paused_) return ERROR_SUCCESS;  // the reader must drain first
      int running = 0;
      // This advances every handle on the multi, not only this one. A failure is recorded, and the
      // next pass returns it unless `ready` already holds.
      if (curl_multi_perform(multi_->handle, &running) != CURLM_OK) {
        Finish(ERROR_WINHTTP_INTERNAL_ERROR);
        continue;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_->handle, &queued)) {
        // Only the completion of this request's own handle ends it.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_)
          Finish(ErrorOf(msg->data.result));
      }
      if (done_ || ready() || cancelled_) continue;
      // Waits at most 1 s for socket activity or a wakeup from Cancel.
      curl_multi_poll(multi_->handle, nullptr, 0, 1000, nullptr);
    }
  }

  void Finish(int32_t result) {
    done_ = true;
    result_ = result;
  }

  // A header overflow and a cancel both abort through a callback returning 0, so the libcurl code
  // alone cannot tell them apart. Overflow is checked first, then cancellation.
  int32_t ErrorOf(CURLcode code) const {
    if (headerOverflow_) return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    if (cancelled_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    return MapCurlError(code);
  }

  // `self` is the request registered in Configure. The destructor frees the easy handle, so no
  // callback runs after the request is gone. size*count is the byte count.
  static size_t HeaderThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlRequest*>(self)->OnHeader(std::string_view(data, size * count));
  }
  static size_t WriteThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlRequest*>(self)->OnData(data, size * count);
  }
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
  static int ProgressThunk(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlRequest*>(self)->cancelled_ ? 1 : 0;
  }

  // Called once per header line, line break included. Returning fewer bytes than given aborts the
  // transfer.
  size_t OnHeader(std::string_view line) {
    if (cancelled_) return 0;
    // Send waits on this flag: the first header byte means the server is answering.
    headerStarted_ = true;
    headerBytes_ += line.size();
    // The limit covers one response's lines, counted from its status line to its blank line.
    if (headerBytes_ > kMaxHeaderBytes) {
      headerOverflow_ = true;
      return 0;
    }
    std::string_view text = TrimLine(line);
    if (text.rfind("HTTP/", 0) == 0) {
      // A new response (an interim one, or one after a redirect).
      headers_.clear();
      status_ = 0;
      auto sp = text.find(' ');
      if (sp != std::string_view::npos) {
        uint32_t v = 0;
        // Reads at most three digits after the first space: "HTTP/1.1 204 No Content" gives 204. A
        // status line without a space leaves 0.
        for (size_t i = sp + 1; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < sp + 4;
             ++i) {
          v = v * 10 + static_cast<uint32_t>(text[i] - '0');
        }
        status_ = v;
      }
      return line.size();
    }
    if (text.empty()) {
      // Interim 1xx responses and redirects carrying Location are followed by another response, so
      // their blank line does not complete the headers.
      bool interim = status_ >= 100 && status_ < 200;
      bool redirect = (status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 ||
                       status_ == 308) &&
                      HasHeader("location");
      if (!interim && !redirect) headersComplete_ = true;
      // Each response counts on its own against the limit.
      headerBytes_ = 0;
      return line.size();
    }
    auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      headers_.emplace_back(AsciiLower(TrimLine(text.substr(0, colon))),
                            std::string(TrimLine(text.substr(colon + 1))));
    }
    return line.size();
  }

  bool HasHeader(const char* name) const {
    for (const auto& h : headers_) {
      if (h.first == name) return true;
    }
    return false;
  }

  // Any body byte proves the header block is over.
  size_t OnData(const char* data, size_t n) {
    if (cancelled_) return 0;
    headersComplete_ = true;
    // Refusing with CURL_WRITEFUNC_PAUSE makes libcurl keep this chunk and deliver it again after
    // ReadData resumes.
    if (pending_.size() - pendingPos_ >= kMaxPendingBytes) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A buffer read to the end but not yet reset is emptied first, so it does not grow while a
    // reader keeps up.
    if (pendingPos_ > 0 && pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
    }
    pending_.append(data, n);
    return n;
  }

  // Shared with the connection and its other requests, so the multi outlives whichever object is
  // destroyed last.
  std::shared_ptr<Multi> multi_;
  Target target_;
  std::string verb_;
  std::string path_;
  const bool secure_;
  uint32_t securityFlags_ = 0;
  long totalTimeoutMs_ = 0;
  State state_ = State::Opened;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* connectTo_ = nullptr;
  std::string url_;
  std::string proxy_;

  // The only field written from another thread. All others are touched only by the thread driving
  // the request.
  std::atomic<bool> cancelled_{false};
  bool done_ = false;
  int32_t result_ = ERROR_SUCCESS;
  bool headerStarted_ = false;
  bool headersComplete_ = false;
  bool headerOverflow_ = false;
  size_t headerBytes_ = 0;
  uint32_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  // Unread body bytes are pending_[pendingPos_, size()).
  std::string pending_;
  size_t pendingPos_ = 0;
  bool paused_ = false;
};

// All requests opened here share one multi handle and hence its single cached connection.
class CurlConnection final : public HttpConnection {
 public:
  explicit CurlConnection(Target target)
      : multi_(std::make_shared<Multi>()), target_(std::move(target)) {}

  int32_t OpenRequest(std::string_view verb, WStringView path, uint32_t flags,
                      std::unique_ptr<HttpRequest>* out) override {
    if (!multi_->handle) return ERROR_NOT_ENOUGH_MEMORY;
    *out = std::make_unique<CurlRequest>(multi_, target_, verb.empty() ? "GET" : std::string(verb),
                                         WideToUtf8(path), flags);
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Multi> multi_;
  Target target_;
};

class CurlSession final : public HttpSession {
 public:
  CurlSession(std::string userAgent, Network* network)
      : userAgent_(std::move(userAgent)), network_(network) {}

  int32_t SetProxy(const HttpProxyInfo& proxy) override {
    proxy_ = proxy;
    return ERROR_SUCCESS;
  }

  int32_t Connect(WStringView host, uint16_t port, std::unique_ptr<HttpConnection>* out) override {
    std::string h = WideToUtf8(host);
    // Accepts 1 to 253 letters, digits, '-', '.' and '_'. IPv4 literals pass, while names with ':'
    // or '@' are refused.
    bool ok = !h.empty() && h.size() <= 253;
    for (char c : h) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_');
    }
    if (!ok) return ERROR_WINHTTP_INVALID_URL;
    Target t;
    t.userAgent = userAgent_;
    t.host = h;
    // Port 0 means 80, even for a secure request, unless the caller gives 443.
    t.port = port ? port : INTERNET_DEFAULT_HTTP_PORT;
    // The session proxy is copied now, so a later SetProxy affects only later connections.
    t.proxy = proxy_;
    t.network = network_;
    *out = std::make_unique<CurlConnection>(std::move(t));
    return ERROR_SUCCESS;
  }

  int32_t GetProxyForUrl(WStringView url, WStringView scriptUrl, HttpProxyInfo* out) override {
    if (!ProxyScriptEngineAvailable()) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    std::string script;
    if (int32_t e = FetchScript(WideToUtf8(scriptUrl), &script)) return e;
    const std::string target = WideToUtf8(url);
    std::string answer;
    // The script gets both the full URL and its lower-cased host.
    if (int32_t e = RunProxyScript(script, target, HostOf(target), network_, &answer)) return e;
    return ParseScriptAnswer(answer, out);
  }

 private:
  static std::string HostOf(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (auto colon = authority.rfind(':'); colon != std::string::npos) authority.erase(colon);
    return AsciiLower(authority);
  }

  // "PROXY a:1; PROXY b:2; DIRECT": the proxies in order, or direct when the
  // script says so first. Entries of other kinds (SOCKS) are passed over.
  static int32_t ParseScriptAnswer(const std::string& answer, HttpProxyInfo* out) {
    std::string list;
    // "PROXY a:1; SOCKS s:9; PROXY b:2; DIRECT" gives "a:1;b:2". A DIRECT after proxies only ends
    // the list.
    for (auto entry : SplitList(answer, ";")) {
      auto space = entry.find_first_of(" \t");
      std::string kind = AsciiLower(entry.substr(0, space));
      std::string_view where =
          space == std::string_view::npos ? std::string_view() : TrimLine(entry.substr(space));
      if (kind == "direct") {
        if (list.empty()) {
          *out = HttpProxyInfo{WINHTTP_ACCESS_TYPE_NO_PROXY, "", ""};
          return ERROR_SUCCESS;
        }
        break;
      }
      if ((kind == "proxy" || kind == "http") && !where.empty())
        list += (list.empty() ? "" : ";") + std::string(where);
    }
    // An answer with nothing usable, for example only SOCKS entries, counts as a bad script.
    if (list.empty()) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    *out = HttpProxyInfo{WINHTTP_ACCESS_TYPE_NAMED_PROXY, list, ""};
    return ERROR_SUCCESS;
  }

  // The script is fetched once per session, directly (never through a proxy).
  int32_t FetchScript(const std::string& scriptUrl, std::string* script) {
    // Only successful fetches are cached, keyed by the exact URL text; a failed fetch is tried
    // again next time.
    if (auto it = scripts_.find(scriptUrl); it != scripts_.end()) {
      *script = it->second;
      return ERROR_SUCCESS;
    }
    const std::string lower = AsciiLower(scriptUrl);
    // The scheme is matched without regard to case, and only http and https are accepted.
    const bool secure = lower.rfind("https://", 0) == 0;
    if (!secure && lower.rfind("http://", 0) != 0) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    const size_t start = secure ? 8 : 7;
    const size_t end = scriptUrl.find_first_of("/?#", start);
    std::string authority =
        scriptUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string path = end == std::string::npos ? "/" : scriptUrl.substr(end);
    // The fragment is never sent; a query string stays in the path.
    if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
    uint16_t port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (auto colon = authority.rfind(':'); colon != std::string::npos) {
      unsigned long v = std::strtoul(authority.c_str() + colon + 1, nullptr, 10);
      // An explicit port must be 1 to 65535; a port that does not parse reads as 0 and fails.
      if (v == 0 || v > 65535) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
      port = static_cast<uint16_t>(v);
      authority.erase(colon);
    }
    std::unique_ptr<HttpConnection> connection;
    if (Connect(Utf8ToWide(authority), port, &connection))
      return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    std::unique_ptr<HttpRequest> request;
    if (connection->OpenRequest("GET", Utf8ToWide(path),
                                secure ? uint32_t{WINHTTP_FLAG_SECURE} : 0u, &request)) {
      return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    }
    // Overrides the session proxy copied in by Connect; the network's routes still apply to this
    // direct request.
    request->SetProxy(HttpProxyInfo{WINHTTP_ACCESS_TYPE_NO_PROXY, "", ""});
    // The cast holds because Connect always builds a CurlConnection, which only opens
    // CurlRequests.
    static_cast<CurlRequest*>(request.get())->SetTotalTimeout(kScriptFetchMs);
    uint32_t status = 0;
    if (request->Send() || request->ReceiveResponse() || request->QueryStatusCode(&status) ||
        status != 200) {
      return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    }
    std::string text;
    for (;;) {
      uint32_t n = 0;
      // A reported 0 ends the body, and any error fails the fetch.
      if (request->QueryDataAvailable(&n)) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
      if (n == 0) break;
      // Caps the script at 1 MiB before reading more.
      if (text.size() + n > kMaxScriptBytes) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
      size_t old = text.size();
      text.resize(old + n);
      uint32_t read = 0;
      if (request->ReadData(text.data() + old, n, &read))
        return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
      // Shrinks to what was actually read, in case it was less than reported.
      text.resize(old + read);
    }
    scripts_[scriptUrl] = text;
    *script = std::move(text);
    return ERROR_SUCCESS;
  }

  static constexpr size_t kMaxScriptBytes = 1 << 20;
  static constexpr long kScriptFetchMs = 10000;
  std::map<std::string, std::string> scripts_;
  std::string userAgent_;
  Network* network_;
  HttpProxyInfo proxy_;
};

class CurlTransport final : public HttpTransport {
 public:
  // Runs libcurl's global setup before any session can make handles. `network` is not owned and is
  // passed on to every session.
  explicit CurlTransport(Network* network) : network_(network) { GlobalInit(); }

  int32_t Open(WStringView userAgent, std::unique_ptr<HttpSession>* out) override {
    *out = std::make_unique<CurlSession>(WideToUtf8(userAgent), network_);
    return ERROR_SUCCESS;
  }

 private:
  Network* network_;
};

}  // namespace

std::unique_ptr<HttpTransport> CreateCurlHttpTransport(Network* network) {
  return std::make_unique<CurlTransport>(network);
}

}  // namespace Kestrane::Platform
