// The HTTP client: handle classes over the platform's HTTP transport, the
// agent that keeps one session and one connection and turns URLs into
// requests, and the program's one agent with HttpGet and HttpDownload.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http_transport.h"
#include "platform/network.h"
#include "platform/types.h"

namespace Kestrane::Platform {
class Files;
}

namespace Kestrane::Network {

using HRESULT = int32_t;
using Platform::WString;
using Platform::WStringView;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);

using Platform::HResultFromWin32;

// Stops one transfer from another thread: a bounded wait that gives up calls
// Cancel, and the transfer ends promptly (also while it still waits for the
// agent); the agent then drops the connection that transfer used.
class TransferCancel {
 public:
  void Cancel();
  bool IsCancelled() const;

 private:
  friend class CWinHttpAgent;
  // The request being served, so that Cancel reaches it; null between
  // requests. Answers false when the transfer is already cancelled.
  bool Attach(Platform::HttpRequest* request);
  void Detach();
  void SetWake(std::function<void()> wake);

  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  Platform::HttpRequest* request_ = nullptr;
  std::function<void()> wake_;
};

// Owns one handle of the transport; null when closed.
class CWinHttp {
 public:
  CWinHttp() = default;
  CWinHttp(const CWinHttp&) = delete;
  CWinHttp& operator=(const CWinHttp&) = delete;
  virtual ~CWinHttp() = default;

 protected:
  static int32_t LastError(int32_t e) { return e; }
};

class CWinHttpSession : public CWinHttp {
 public:
  ~CWinHttpSession() override { Close(); }
  int32_t Open(Platform::HttpTransport& transport, WStringView userAgent);
  int32_t Close();
  bool IsOpen() const { return handle_ != nullptr; }
  bool IsAsync() const { return async_; }
  // WINHTTP_OPTION_PROXY on the session.
  int32_t SetProxy(const Platform::HttpProxyInfo& proxy);
  int32_t GetProxyForUrl(WStringView url, WStringView scriptUrl, Platform::HttpProxyInfo* out);
  Platform::HttpSession* handle() const { return handle_.get(); }

 private:
  std::unique_ptr<Platform::HttpSession> handle_;
  bool async_ = false;
};

class CWinHttpConnect : public CWinHttp {
 public:
  ~CWinHttpConnect() override { Close(); }
  int32_t Connect(CWinHttpSession& session, WStringView host, uint16_t port);
  int32_t Close();
  bool IsOpen() const { return handle_ != nullptr; }
  Platform::HttpConnection* handle() const { return handle_.get(); }

 private:
  std::unique_ptr<Platform::HttpConnection> handle_;
};

class CWinHttpRequest : public CWinHttp {
 public:
  ~CWinHttpRequest() override { Close(); }
  // A null connection fails with ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, as an
  // open on a null handle does.
  int32_t Open(CWinHttpConnect& connection, std::string_view verb, WStringView path,
               uint32_t flags);
  int32_t Close();
  bool IsOpen() const { return handle_ != nullptr; }

  int32_t SetProxy(const Platform::HttpProxyInfo& proxy);
  int32_t QuerySecurityFlags(uint32_t* flags);
  int32_t SetSecurityFlags(uint32_t flags);
  int32_t Send();
  int32_t Receive();
  int32_t QueryStatusCode(uint32_t* status);
  // A header as a number (decimal, 64 bits); ERROR_WINHTTP_HEADER_NOT_FOUND
  // when absent, ERROR_INVALID_DATA when not a number.
  int32_t QueryHeaderNumber(std::string_view name, uint64_t* value);
  int32_t QueryDataAvailable(uint32_t* available);
  int32_t ReadData(void* buffer, uint32_t size, uint32_t* read);
  Platform::HttpRequest* handle() const { return handle_.get(); }

 private:
  std::unique_ptr<Platform::HttpRequest> handle_;
};

// INTERNET_SCHEME_*.
enum : int32_t { INTERNET_SCHEME_HTTP = 1, INTERNET_SCHEME_HTTPS = 2 };

// The parts of a URL, cut into buffers of the given sizes (in characters,
// the terminating zero included): a part that does not fit fails the whole
// crack with ERROR_INSUFFICIENT_BUFFER.
struct UrlComponents {
  size_t schemeCapacity = 10, hostCapacity = 100, pathCapacity = 512, extraCapacity = 512;
  int32_t scheme = 0;
  WString schemeName;
  WString host;
  uint16_t port = 0;
  WString path;   // "/" when the URL has none
  WString extra;  // query and fragment
};
// WinHttpCrackUrl: http and https only; ERROR_WINHTTP_INVALID_URL for text
// that is not such a URL, ERROR_WINHTTP_UNRECOGNIZED_SCHEME for other schemes.
int32_t CrackUrl(WStringView url, UrlComponents* out);

// WinHttpGetIEProxyConfigForCurrentUser.
int32_t GetIEProxyConfigForCurrentUser(Platform::Network& network, Platform::ProxySettings* out);

enum class HttpEventKind : int32_t {
  Failed = 0,     // first: the result code, second: expected length
  HttpError = 1,  // first: the status code
  Progress = 2,   // first: bytes written so far, second: expected length
  Finished = 3,   // first: bytes written, second: expected length
};

// The request-making agent: one session, at most one open connection.
class CWinHttpAgent {
 public:
  // Nonzero to go on.
  using Callback = int (*)(void* context, HttpEventKind kind, int64_t first, int64_t second);

  // Uses the current platform's transport and network.
  explicit CWinHttpAgent(WStringView userAgent);
  // `network` gives the proxy settings (none when null); `files` maps the
  // Windows paths of downloads (host paths when null).
  CWinHttpAgent(WStringView userAgent, Platform::HttpTransport& transport,
                Platform::Network* network, Platform::Files* files);
  CWinHttpAgent(const CWinHttpAgent&) = delete;
  CWinHttpAgent& operator=(const CWinHttpAgent&) = delete;
  virtual ~CWinHttpAgent();

  // 0 when the session opened, else its HResult; every transfer of an
  // agent without a session answers it.
  HRESULT SessionResult() const { return sessionResult_; }

  WString ResolveUrl(WStringView url);
  // `query` is narrow text appended after '?' when not empty.
  HRESULT Get(WStringView url, std::string_view query, std::string* body,
              TransferCancel* cancel = nullptr);
  HRESULT Download(WStringView url, WStringView filePath, Callback callback, void* context,
                   TransferCancel* cancel = nullptr);

  // A body Get keeps in memory is refused beyond this many bytes (E_OUTOFMEMORY).
  void SetBodyLimit(uint64_t bytes) { bodyLimit_ = bytes; }

  // For tests and diagnostics.
  const WString& connectedHost() const { return host_; }
  uint16_t connectedPort() const { return port_; }
  const WString& basePath() const { return basePath_; }
  uint32_t requestFlags() const { return requestFlags_; }
  const WString& autoConfigUrl() const { return autoConfigUrl_; }

 protected:
  virtual void OnSessionOpened(CWinHttpSession& session) {}
  virtual void OnConnected(CWinHttpConnect& connection) {}
  virtual void OnRequestCreated(CWinHttpRequest& request) {}
  virtual bool AcceptStatus(CWinHttpRequest& request, uint32_t status) { return true; }

 private:
  class TransferLock;
  void Init(WStringView userAgent);
  HRESULT Start(WStringView url, std::string_view query, CWinHttpRequest& request, uint32_t* status,
                TransferCancel* cancel);
  HRESULT WriteBody(CWinHttpRequest& request, WStringView filePath, Callback callback,
                    void* context, TransferCancel* cancel);
  void DropConnection();

  uint32_t requestFlags_ = 0;
  WString autoConfigUrl_;
  CWinHttpSession session_;
  CWinHttpConnect connection_;
  WString host_;
  WString basePath_;
  uint16_t port_ = 0;

  Platform::HttpTransport* transport_ = nullptr;
  Platform::Network* network_ = nullptr;
  Platform::Files* files_ = nullptr;
  HRESULT sessionResult_ = 0;
  uint64_t bodyLimit_ = 64ull << 20;
  // One transfer at a time.
  std::mutex busyMutex_;
  std::condition_variable busyCv_;
  bool busy_ = false;
};

class AssistantHttp : public CWinHttpAgent {
 public:
  AssistantHttp();
  AssistantHttp(Platform::HttpTransport& transport, Platform::Network* network,
                Platform::Files* files);
  void SetRelaxCertificates(int32_t on) { relaxCertificates_ = on; }
  int32_t relaxCertificates() const { return relaxCertificates_; }

 protected:
  void OnRequestCreated(CWinHttpRequest& request) override;

 private:
  // Written by each program-level call, read by the transfer it starts.
  std::atomic<int32_t> relaxCertificates_{0};
};

// The program's one agent, made on first use on the current platform.
AssistantHttp& TheAssistantHttp();
// Replaces it (start-up after the platform is chosen; tests with their own
// machine). Must not be called while a transfer runs.
void SetAssistantHttp(std::unique_ptr<AssistantHttp> agent);

// What a download's progress function is told.
struct DownloadProgress {
  const char16_t* url = nullptr;
  const char16_t* filePath = nullptr;
  int64_t bytesReceived = 0;
  int64_t totalLength = 0;  // 0 when the response announced none
  int32_t percent = 0;      // 0 when the length is unknown
  uint8_t hasProgress = 0;  // 1 for progress and completion reports
  int32_t userValue = 0;
};
using DownloadProgressFn = void (*)(DownloadProgress* progress);

// The adapter between the agent's events and a progress function; `context`
// is a DownloadContext. Always answers 1.
struct DownloadContext {
  const char16_t* url = nullptr;
  const char16_t* filePath = nullptr;
  DownloadProgressFn progress = nullptr;
  int32_t userValue = 0;
};
int DownloadProgressAdapter(void* context, HttpEventKind kind, int64_t first, int64_t second);

// The whole body into memory; 0 or more is success (an empty body with 0
// after a status of 400 or more).
HRESULT HttpGet(WStringView url, std::string* body, TransferCancel* cancel = nullptr);
// The body into a file, with progress reports.
HRESULT HttpDownload(WStringView url, WStringView filePath, DownloadProgressFn progress,
                     int32_t userValue, TransferCancel* cancel = nullptr);

}  // namespace Kestrane::Network
