// The HTTP client over the platform's transport.
#include "net/http.h"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/app_options.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::Network {

using namespace Kestrane::Platform;

// ---- cancellation ----

void TransferCancel::Cancel() {
  // The wake runs under our lock, so it never outlives the wait it ends.
  std::lock_guard lock(mutex_);
  // The flag is set first so that an Attach coming later still sees the cancel when no request is
  // attached yet.
  cancelled_ = true;
  if (request_) request_->Cancel();
  if (wake_) wake_();
}

bool TransferCancel::IsCancelled() const { return cancelled_; }

// Called once the request exists. A cancel that came earlier aborts the request here, and the
// false result tells Start to stop before Send.
bool TransferCancel::Attach(HttpRequest* request) {
  std::lock_guard lock(mutex_);
  request_ = request;
  if (cancelled_ && request_) request_->Cancel();
  return !cancelled_;
}

// Must run before the request handle is closed, so a later Cancel never reaches a destroyed
// request.
void TransferCancel::Detach() {
  std::lock_guard lock(mutex_);
  request_ = nullptr;
}

// Because Cancel calls the wake under this mutex, clearing the wake here blocks until a running
// wake has returned.
void TransferCancel::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

// ---- handles ----

int32_t CWinHttpSession::Open(HttpTransport& transport, WStringView userAgent) {
  // A second Open on an open session is refused; the existing handle is kept.
  if (handle_) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
  return transport.Open(userAgent, &handle_);
}

int32_t CWinHttpSession::Close() {
  handle_.reset();
  return ERROR_SUCCESS;
}

int32_t CWinHttpSession::SetProxy(const HttpProxyInfo& proxy) {
  if (!handle_) return ERROR_INVALID_HANDLE;
  return handle_->SetProxy(proxy);
}

int32_t CWinHttpSession::GetProxyForUrl(WStringView url, WStringView scriptUrl,
                                        HttpProxyInfo* out) {
  if (!handle_) return ERROR_INVALID_HANDLE;
  return handle_->GetProxyForUrl(url, scriptUrl, out);
}

int32_t CWinHttpConnect::Connect(CWinHttpSession& session, WStringView host, uint16_t port) {
  if (!session.handle()) return ERROR_INVALID_HANDLE;
  // The old connection is released before connecting, so a failed Connect leaves this object
  // closed instead of still on the previous host.
  handle_.reset();
  return session.handle()->Connect(host, port, &handle_);
}

int32_t CWinHttpConnect::Close() {
  handle_.reset();
  return ERROR_SUCCESS;
}

int32_t CWinHttpRequest::Open(CWinHttpConnect& connection, std::string_view verb, WStringView path,
                              uint32_t flags) {
  // Without a connection no request is opened; Start ignores this result, and Send then reports
  // ERROR_INVALID_HANDLE.
  if (!connection.handle()) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  handle_.reset();
  return connection.handle()->OpenRequest(verb, path, flags, &handle_);
}

int32_t CWinHttpRequest::Close() {
  handle_.reset();
  return ERROR_SUCCESS;
}

int32_t CWinHttpRequest::SetProxy(const HttpProxyInfo& proxy) {
  return handle_ ? handle_->SetProxy(proxy) : ERROR_INVALID_HANDLE;
}
int32_t CWinHttpRequest::QuerySecurityFlags(uint32_t* flags) {
  return handle_ ? handle_->QuerySecurityFlags(flags) : ERROR_INVALID_HANDLE;
}
int32_t CWinHttpRequest::SetSecurityFlags(uint32_t flags) {
  return handle_ ? handle_->SetSecurityFlags(flags) : ERROR_INVALID_HANDLE;
}
int32_t CWinHttpRequest::Send() { return handle_ ? handle_->Send() : ERROR_INVALID_HANDLE; }
int32_t CWinHttpRequest::Receive() {
  return handle_ ? handle_->ReceiveResponse() : ERROR_INVALID_HANDLE;
}
int32_t CWinHttpRequest::QueryStatusCode(uint32_t* status) {
  return handle_ ? handle_->QueryStatusCode(status) : ERROR_INVALID_HANDLE;
}

int32_t CWinHttpRequest::QueryHeaderNumber(std::string_view name, uint64_t* value) {
  if (!handle_) return ERROR_INVALID_HANDLE;
  std::string text;
  if (int32_t e = handle_->QueryHeader(name, &text)) return e;
  // At most 19 digits always fits in 64 bits. A sign, spaces or an empty value give
  // ERROR_INVALID_DATA and leave *value unchanged; "1048576" yields 1048576.
  if (text.empty() || text.size() > 19) return ERROR_INVALID_DATA;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ERROR_INVALID_DATA;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return ERROR_SUCCESS;
}

// The count is zeroed first so *available is 0 on any failure.
int32_t CWinHttpRequest::QueryDataAvailable(uint32_t* available) {
  *available = 0;
  return handle_ ? handle_->QueryDataAvailable(available) : ERROR_INVALID_HANDLE;
}

// Likewise *read is 0 whenever the read fails.
int32_t CWinHttpRequest::ReadData(void* buffer, uint32_t size, uint32_t* read) {
  *read = 0;
  return handle_ ? handle_->ReadData(buffer, size, read) : ERROR_INVALID_HANDLE;
}

// ---- free functions ----

namespace {

// The test is strict: a length equal to the capacity leaves no room for the terminating zero, so a
// capacity of 2048 admits at most 2047 characters.
bool Fits(size_t length, size_t capacity) { return length < capacity; }

}  // namespace

int32_t CrackUrl(WStringView url, UrlComponents* out) {
  auto sep = url.find(u"://");
  // An empty scheme, as in "://h", is refused with the same error as an unknown one.
  if (sep == WStringView::npos || sep == 0) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  WString scheme(url.substr(0, sep));
  int32_t kind = 0;
  if (EqualsNoCase(scheme, u"http")) {
    kind = INTERNET_SCHEME_HTTP;
  } else if (EqualsNoCase(scheme, u"https")) {
    kind = INTERNET_SCHEME_HTTPS;
  } else {
    return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  }
  WStringView rest = url.substr(sep + 3);
  size_t authorityEnd = rest.find_first_of(u"/?#");
  if (authorityEnd == WStringView::npos) authorityEnd = rest.size();
  WStringView authority = rest.substr(0, authorityEnd);
  // Only the text after the last @ is kept, which drops any user name and password.
  if (auto at = authority.rfind(u'@'); at != WStringView::npos) authority.remove_prefix(at + 1);
  WStringView host = authority;
  uint16_t port =
      kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (auto colon = authority.rfind(u':'); colon != WStringView::npos) {
    host = authority.substr(0, colon);
    WStringView digits = authority.substr(colon + 1);
    // An empty port after the colon keeps the default. Port 0 or a port above 65535 is refused,
    // and testing v before each step stops the sum long before it could wrap.
    if (!digits.empty()) {
      uint32_t v = 0;
      for (char16_t c : digits) {
        if (c < u'0' || c > u'9' || v > 65535) return ERROR_WINHTTP_INVALID_URL;
        v = v * 10 + static_cast<uint32_t>(c - u'0');
      }
      if (v == 0 || v > 65535) return ERROR_WINHTTP_INVALID_URL;
      port = static_cast<uint16_t>(v);
    }
  }
  if (host.empty()) return ERROR_WINHTTP_INVALID_URL;
  for (char16_t c : host) {
    // Spaces, control characters and DEL in the host make the URL invalid.
    if (c <= u' ' || c == 0x7F) return ERROR_WINHTTP_INVALID_URL;
  }
  WStringView tail = rest.substr(authorityEnd);
  size_t extraStart = tail.find_first_of(u"?#");
  WStringView path = tail.substr(0, extraStart == WStringView::npos ? tail.size() : extraStart);
  WStringView extra = extraStart == WStringView::npos ? WStringView() : tail.substr(extraStart);

  // Each part must fit its buffer with the terminating zero.
  if (!Fits(scheme.size(), out->schemeCapacity) || !Fits(host.size(), out->hostCapacity) ||
      !Fits(path.size(), out->pathCapacity) || !Fits(extra.size(), out->extraCapacity)) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // Nothing in *out changes unless every check above passed.
  out->scheme = kind;
  out->schemeName = std::move(scheme);
  out->host = WString(host);
  out->port = port;
  out->path = WString(path);
  out->extra = WString(extra);
  return ERROR_SUCCESS;
}

int32_t GetIEProxyConfigForCurrentUser(Platform::Network& network, ProxySettings* out) {
  return network.GetProxySettings(out);
}

// ---- the agent ----

// Holds the agent for one transfer; a cancel ends the wait for it.
class CWinHttpAgent::TransferLock {
 public:
  TransferLock(CWinHttpAgent& agent, TransferCancel* cancel) : agent_(agent), cancel_(cancel) {
    if (cancel_) {
      // The wake is registered before waiting so that a Cancel during the wait wakes this thread.
      // The wake takes busyMutex_ before notifying, so the notify cannot fall between the waiter's
      // predicate check and its sleep.
      cancel_->SetWake([this] {
        std::lock_guard lock(agent_.busyMutex_);
        agent_.busyCv_.notify_all();
      });
    }
    std::unique_lock lock(agent_.busyMutex_);
    // The wait ends when the agent is free or this transfer is cancelled. Only the first case
    // claims the agent, so a cancelled waiter leaves held() false and busy_ untouched.
    agent_.busyCv_.wait(lock, [&] { return !agent_.busy_ || (cancel_ && cancel_->IsCancelled()); });
    if (!agent_.busy_ && !(cancel_ && cancel_->IsCancelled())) {
      agent_.busy_ = true;
      held_ = true;
    }
  }
  ~TransferLock() {
    // The wake is cleared before busy_ is released. SetWake blocks while a wake runs, so no wake
    // touches this object after it is gone.
    if (cancel_) cancel_->SetWake(nullptr);
    if (held_) {
      std::lock_guard lock(agent_.busyMutex_);
      agent_.busy_ = false;
      agent_.busyCv_.notify_all();
    }
  }
  TransferLock(const TransferLock&) = delete;
  TransferLock& operator=(const TransferLock&) = delete;
  bool held() const { return held_; }

 private:
  CWinHttpAgent& agent_;
  TransferCancel* cancel_;
  bool held_ = false;
};

// Uses the current platform's transport, network and files. The other constructor takes them
// directly: a null network skips proxy setup, and null files make download paths plain UTF-8.
CWinHttpAgent::CWinHttpAgent(WStringView userAgent) {
  Platform::Platform& p = Platform::Platform::Current();
  transport_ = &p.httpTransport();
  network_ = &p.network();
  files_ = &p.files();
  Init(userAgent);
}

CWinHttpAgent::CWinHttpAgent(WStringView userAgent, HttpTransport& transport,
                             Platform::Network* network, Files* files)
    : transport_(&transport), network_(network), files_(files) {
  Init(userAgent);
}

CWinHttpAgent::~CWinHttpAgent() {
  // The connection is closed before the session it came from.
  connection_.Close();
  session_.Close();
}

void CWinHttpAgent::Init(WStringView userAgent) {
  // A failed open is kept as an HRESULT, which Get and Download return before doing anything.
  if (int32_t e = session_.Open(*transport_, userAgent)) {
    sessionResult_ = HResultFromWin32(e);
    return;
  }
  OnSessionOpened(session_);
  if (!network_) return;
  ProxySettings config;
  if (GetIEProxyConfigForCurrentUser(*network_, &config) == ERROR_SUCCESS) {
    // The auto-config script URL is kept for a per-request lookup in Start; a fixed proxy and its
    // bypass list are set once on the session.
    if (!config.autoConfigUrl.empty()) autoConfigUrl_ = Utf8ToWide(config.autoConfigUrl);
    if (!config.proxy.empty()) {
      HttpProxyInfo info;
      info.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.proxy = config.proxy;
      info.bypass = config.bypass;
      session_.SetProxy(info);
    }
  }
}

WString CWinHttpAgent::ResolveUrl(WStringView url) {
  // Text without an http or https prefix is a path relative to the last absolute URL. It is
  // appended as is to basePath_, which holds that URL's full path, and the current connection is
  // reused.
  if (!StartsWithNoCase(url, u"http://") && !StartsWithNoCase(url, u"https://")) {
    return basePath_ + WString(url);
  }
  UrlComponents parts;
  if (CrackUrl(url, &parts) != ERROR_SUCCESS) {
    // A URL we cannot take apart must not reach the previous host with
    // someone else's path: the request that follows has no connection.
    connection_.Close();
    host_.clear();
    port_ = 0;
    return WString();
  }
  // The connection is reused only for the same host and port. Switching between http and https on
  // the same host and port keeps the connection and changes only requestFlags_.
  bool usable = connection_.IsOpen() && host_ == parts.host && port_ == parts.port;
  if (!usable) {
    connection_.Close();
    basePath_.clear();
    // On a failed connect, host_ and port_ are cleared and basePath_ stays empty, yet the path is
    // still returned; the request that follows then has no connection.
    if (connection_.Connect(session_, parts.host, parts.port) != ERROR_SUCCESS) {
      host_.clear();
      port_ = 0;
    } else {
      OnConnected(connection_);
      host_ = parts.host;
      port_ = parts.port;
      usable = true;
    }
  }
  if (usable) {
    basePath_ = parts.path;
    requestFlags_ = parts.scheme == INTERNET_SCHEME_HTTPS ? uint32_t{WINHTTP_FLAG_SECURE} : 0u;
  }
  return parts.path;
}

void CWinHttpAgent::DropConnection() {
  // The abandoned transfer's socket goes with the old handle; the agent keeps
  // its host, port and base path on a fresh one.
  connection_.Close();
  // Nothing is reconnected when no host is known. A failed reconnect clears host and port, so the
  // next absolute URL connects afresh.
  if (!host_.empty() && connection_.Connect(session_, host_, port_) != ERROR_SUCCESS) {
    host_.clear();
    port_ = 0;
  }
}

HRESULT CWinHttpAgent::Start(WStringView url, std::string_view query, CWinHttpRequest& request,
                             uint32_t* status, TransferCancel* cancel) {
  WString path = ResolveUrl(url);
  if (!query.empty()) {
    WString wide = Utf8ToWide(query);
    // The query is appended only when it converts to non-empty wide text.
    if (!wide.empty()) path += u"?" + wide;
  }
  // A failed open shows at the send.
  request.Open(connection_, "GET", path, requestFlags_);
  // The proxy is looked up per URL through the auto-config script, only when a script was
  // configured and the request opened. A failed lookup keeps the session's proxy.
  if (!autoConfigUrl_.empty() && request.IsOpen()) {
    HttpProxyInfo info;
    if (session_.GetProxyForUrl(url, autoConfigUrl_, &info) == ERROR_SUCCESS)
      request.SetProxy(info);
  }
  OnRequestCreated(request);
  // Attach comes after OnRequestCreated, so the handle it can cancel is the one that will be sent.
  if (cancel && !cancel->Attach(request.handle()))
    return HResultFromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (int32_t e = request.Send()) return HResultFromWin32(e);
  if (int32_t e = request.Receive()) return HResultFromWin32(e);
  *status = 0;
  // A status that cannot be read becomes 0.
  if (request.QueryStatusCode(status) != ERROR_SUCCESS) *status = 0;
  return S_OK;
}

HRESULT CWinHttpAgent::Get(WStringView url, std::string_view query, std::string* body,
                           TransferCancel* cancel) {
  if (sessionResult_ < 0) return sessionResult_;
  TransferLock lock(*this, cancel);
  if (!lock.held()) return HResultFromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
  HRESULT hr = S_OK;
  {
    // The request lives in this block so it is detached from cancel and closed before
    // DropConnection replaces the connection.
    CWinHttpRequest request;
    uint32_t status = 0;
    hr = Start(url, query, request, &status, cancel);
    // For a status of 400 or more, or one that AcceptStatus refuses, nothing is read, *body keeps
    // its old content and the result stays S_OK.
    if (hr >= 0 && AcceptStatus(request, status) && status < 400) {
      uint64_t length = 0;
      request.QueryHeaderNumber("Content-Length", &length);
      std::string data;
      std::vector<char> chunk;
      for (;;) {
        uint32_t n = 0;
        if (int32_t e = request.QueryDataAvailable(&n)) {
          hr = HResultFromWin32(e);
          break;
        }
        if (n == 0) break;
        // The body grows up to bodyLimit_ bytes. A chunk that would pass that limit ends the read
        // with E_OUTOFMEMORY, and the partial data is discarded.
        if (data.size() + n > bodyLimit_) {
          hr = E_OUTOFMEMORY;
          break;
        }
        chunk.resize(n);
        uint32_t read = 0;
        if (int32_t e = request.ReadData(chunk.data(), n, &read)) {
          hr = HResultFromWin32(e);
          break;
        }
        data.append(chunk.data(), read);
      }
      // *body is replaced only when the whole body was read.
      if (hr >= 0) *body = std::move(data);
    }
    if (cancel) cancel->Detach();
  }
  // A cancel, even one that came after the body was complete, drops the connection and turns a
  // success into ERROR_WINHTTP_OPERATION_CANCELLED.
  if (cancel && cancel->IsCancelled()) {
    DropConnection();
    if (hr >= 0) hr = HResultFromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  return hr;
}

namespace {

// Maps the errno left by fopen, fwrite or fclose to a Win32 code; anything not listed becomes a
// write fault.
int32_t ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return 29;  // ERROR_WRITE_FAULT
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

HRESULT CWinHttpAgent::WriteBody(CWinHttpRequest& request, WStringView filePath, Callback callback,
                                 void* context, TransferCancel* cancel) {
  uint64_t header = 0;
  // 0 means no length was announced, or one too large for int64_t; only a non-zero value is
  // checked against the bytes received.
  int64_t expected = 0;
  if (request.QueryHeaderNumber("Content-Length", &header) == ERROR_SUCCESS &&
      header <= INT64_MAX) {
    expected = static_cast<int64_t>(header);
  }
  int64_t total = 0;
  HRESULT hr = S_OK;

  std::string hostPath;
  if (files_) {
    // The platform's file layer maps the path. A mapping failure skips the file but still reports
    // Failed to the callback.
    if (int32_t e = files_->MapPath(filePath, &hostPath)) hr = HResultFromWin32(e);
  } else {
    hostPath = WideToUtf8(filePath);
  }
  std::unique_ptr<std::FILE, FileCloser> file;
  if (hr >= 0) {
    // "e": close-on-exec, so a started installer never holds the file.
    file.reset(std::fopen(hostPath.c_str(), "wbe"));
    if (!file) hr = HResultFromWin32(ErrnoToWin32(errno));
  }
  if (file) {
    // A transport fault ends the body; with a length announced it shows as
    // the length check's E_FAIL, without one as the fault itself.
    int32_t broken = ERROR_SUCCESS;
    std::vector<char> chunk;
    for (;;) {
      uint32_t n = 0;
      if (int32_t e = request.QueryDataAvailable(&n)) {
        broken = e;
        break;
      }
      if (n == 0) break;
      chunk.resize(n);
      uint32_t read = 0;
      if (int32_t e = request.ReadData(chunk.data(), n, &read)) {
        broken = e;
        break;
      }
      total += read;
      // total counts bytes read before they are written; a short write ends the loop with the
      // mapped errno.
      if (read && std::fwrite(chunk.data(), 1, read, file.get()) != read) {
        hr = HResultFromWin32(ErrnoToWin32(errno));
        break;
      }
      // A callback answering 0 stops the download early; with a known length, the shortfall then
      // shows as E_FAIL.
      if (callback && callback(context, HttpEventKind::Progress, total, expected) == 0) break;
    }
    std::FILE* f = file.release();
    // The file is closed before the length check so that a write error surfacing at close is
    // reported.
    if (std::fclose(f) != 0 && hr >= 0) hr = HResultFromWin32(ErrnoToWin32(errno));
    if (hr >= 0 && expected != 0 && total != expected) hr = E_FAIL;
    if (hr >= 0 && broken) hr = HResultFromWin32(broken);
  }
  if (cancel && cancel->IsCancelled() && hr >= 0)
    hr = HResultFromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
  // The callback always gets one last event: Failed with the HRESULT as its first value, or
  // Finished with the byte count.
  if (callback) {
    if (hr < 0) {
      callback(context, HttpEventKind::Failed, hr, expected);
    } else {
      callback(context, HttpEventKind::Finished, total, expected);
    }
  }
  return hr;
}

HRESULT CWinHttpAgent::Download(WStringView url, WStringView filePath, Callback callback,
                                void* context, TransferCancel* cancel) {
  if (sessionResult_ < 0) return sessionResult_;
  TransferLock lock(*this, cancel);
  if (!lock.held()) return HResultFromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
  HRESULT hr = S_OK;
  {
    CWinHttpRequest request;
    uint32_t status = 0;
    hr = Start(url, {}, request, &status, cancel);
    if (hr >= 0) {
      // A status of 400 or more is reported as HttpError with the status as the first value; no
      // file is written and the result stays S_OK.
      if (AcceptStatus(request, status) && status < 400) {
        hr = WriteBody(request, filePath, callback, context, cancel);
      } else if (callback) {
        callback(context, HttpEventKind::HttpError, status, 0);
      }
    }
    if (cancel) cancel->Detach();
  }
  if (cancel && cancel->IsCancelled()) {
    DropConnection();
    if (hr >= 0) hr = HResultFromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  return hr;
}

// ---- the program's agent ----

AssistantHttp::AssistantHttp() : CWinHttpAgent(u"Mozilla/5.0") {}

AssistantHttp::AssistantHttp(HttpTransport& transport, Platform::Network* network, Files* files)
    : CWinHttpAgent(u"Mozilla/5.0", transport, network, files) {}

void AssistantHttp::OnRequestCreated(CWinHttpRequest& request) {
  // HttpGet and HttpDownload set relaxCertificates_ from the app option before each transfer. When
  // it is on, the current security flags are read and the four certificate-ignore flags are added;
  // a failed query leaves the flags unchanged.
  if (relaxCertificates_.load() == 0) return;
  uint32_t flags = 0;
  if (request.QuerySecurityFlags(&flags) == ERROR_SUCCESS) {
    flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
             SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    request.SetSecurityFlags(flags);
  }
}

namespace {

std::mutex g_agentMutex;
std::unique_ptr<AssistantHttp> g_agent;

}  // namespace

// Created on first use under the mutex. The reference is used after the lock is dropped, and
// concurrent transfers take turns through the agent's own busy flag.
AssistantHttp& TheAssistantHttp() {
  std::lock_guard lock(g_agentMutex);
  if (!g_agent) g_agent = std::make_unique<AssistantHttp>();
  return *g_agent;
}

// Replaces the shared agent, destroying the previous one.
void SetAssistantHttp(std::unique_ptr<AssistantHttp> agent) {
  std::lock_guard lock(g_agentMutex);
  g_agent = std::move(agent);
}

int DownloadProgressAdapter(void* context, HttpEventKind kind, int64_t first, int64_t second) {
  auto* ctx = static_cast<DownloadContext*>(context);
  if (!ctx) return 1;
  DownloadProgress p;
  p.url = ctx->url;
  p.filePath = ctx->filePath;
  p.userValue = ctx->userValue;
  p.totalLength = second;
  // Worked: 50,000,000 of 200,000,000 bytes gives 5,000,000,000 / 200,000,000 = 25 percent.
  if (kind == HttpEventKind::Progress || kind == HttpEventKind::Finished) {
    p.bytesReceived = first;
    // In 64 bits: bytes x 100 overflows 32 bits past 21 MB. No length, no
    // percent.
    p.percent = second > 0 ? static_cast<int32_t>(first * 100 / second) : 0;
    p.hasProgress = 1;
  } else {
    // For Failed the first value is an HRESULT, and for HttpError it is a status, so no byte count
    // or percent is reported.
    p.bytesReceived = 0;
    p.hasProgress = 0;
  }
  if (ctx->progress) ctx->progress(&p);
  // Always 1, so this adapter never stops a download.
  return 1;
}

HRESULT HttpGet(WStringView url, std::string* body, TransferCancel* cancel) {
  AssistantHttp& agent = TheAssistantHttp();
  // The option is read on every call, so a change applies to the next transfer on the shared
  // agent.
  agent.SetRelaxCertificates(
      Assistant::AppOptions::Get(Assistant::kOptionRelaxCertificates) != 0 ? 1 : 0);
  return agent.Get(url, {}, body, cancel);
}

HRESULT HttpDownload(WStringView url, WStringView filePath, DownloadProgressFn progress,
                     int32_t userValue, TransferCancel* cancel) {
  AssistantHttp& agent = TheAssistantHttp();
  agent.SetRelaxCertificates(
      Assistant::AppOptions::Get(Assistant::kOptionRelaxCertificates) != 0 ? 1 : 0);
  // The copies give the progress callback zero-terminated strings that stay valid for the whole
  // Download, which runs synchronously.
  WString u(url), f(filePath);
  DownloadContext context{u.c_str(), f.c_str(), progress, userValue};
  return agent.Download(url, filePath, &DownloadProgressAdapter, &context, cancel);
}

}  // namespace Kestrane::Network
