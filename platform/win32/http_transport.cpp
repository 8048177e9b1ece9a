// The HTTP transport on WinHTTP, in its synchronous mode: each seam call is
// the WinHTTP call of the same name.
#include "platform/http_transport.h"

#include <atomic>
#include <string>

#include "platform/win32/backends.h"
#include "platform/win32/windows_api.h"

// After <windows.h>: it needs its types.
#include <winhttp.h>

namespace Kestrane::Platform {
namespace {

using Win32::LastError;
using Win32::Wide;

WString WideOf(std::string_view text) { return Utf8ToWide(text); }
// A null pointer gives an empty string. WinHTTP leaves proxy fields null when there is none.
std::string Utf8Of(const wchar_t* text) {
  return text ? WideToUtf8(Win32::FromWide(text)) : std::string();
}

// Owns one WinHTTP handle and closes it once on destruction. Null means no handle.
class Internet {
 public:
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// Shared by sessions and requests. Empty strings become null so WinHTTP sees no list. The wide
// copies live until WinHttpSetOption returns.
int32_t SetProxyOption(HINTERNET h, const HttpProxyInfo& proxy) {
  WString list = WideOf(proxy.proxy), bypass = WideOf(proxy.bypass);
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxy.accessType;
  info.lpszProxy = list.empty() ? nullptr : const_cast<wchar_t*>(Wide(list));
  info.lpszProxyBypass = bypass.empty() ? nullptr : const_cast<wchar_t*>(Wide(bypass));
  return ::WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &info, sizeof info) ? ERROR_SUCCESS
                                                                         : LastError();
}

// Calls may run on one thread while Cancel runs on another. The handle is therefore atomic and is
// taken with exchange, so exactly one of Cancel or the destructor closes it.
class WinHttpRequest final : public HttpRequest {
 public:
  explicit WinHttpRequest(HINTERNET request) : request_(request) {}
  ~WinHttpRequest() override {
    if (HINTERNET h = request_.exchange(nullptr)) ::WinHttpCloseHandle(h);
  }
  WinHttpRequest(const WinHttpRequest&) = delete;
  WinHttpRequest& operator=(const WinHttpRequest&) = delete;

  int32_t SetProxy(const HttpProxyInfo& proxy) override {
    return Call([&](HINTERNET h) { return SetProxyOption(h, proxy); });
  }
  int32_t QuerySecurityFlags(uint32_t* flags) override {
    return Call([&](HINTERNET h) -> int32_t {
      DWORD value = 0, size = sizeof value;
      if (!::WinHttpQueryOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &value, &size))
        return LastError();
      *flags = value;
      return ERROR_SUCCESS;
    });
  }
  int32_t SetSecurityFlags(uint32_t flags) override {
    return Call([&](HINTERNET h) -> int32_t {
      DWORD value = flags;
      return ::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &value, sizeof value)
                 ? ERROR_SUCCESS
                 : LastError();
    });
  }
  int32_t Send() override {
    return Call([](HINTERNET h) -> int32_t {
      return ::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                  0, 0)
                 ? ERROR_SUCCESS
                 : LastError();
    });
  }
  int32_t ReceiveResponse() override {
    return Call([](HINTERNET h) -> int32_t {
      return ::WinHttpReceiveResponse(h, nullptr) ? ERROR_SUCCESS : LastError();
    });
  }
  int32_t QueryStatusCode(uint32_t* status) override {
    return Call([&](HINTERNET h) -> int32_t {
      DWORD value = 0, size = sizeof value;
      if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                                 WINHTTP_NO_HEADER_INDEX))
        return LastError();
      *status = value;
      return ERROR_SUCCESS;
    });
  }
  int32_t QueryHeader(std::string_view name, std::string* value) override {
    return Call([&](HINTERNET h) -> int32_t {
      WString n = WideOf(name);
      DWORD size = 0, index = 0;
      ::WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, Wide(n), nullptr, &size, &index);
      DWORD e = ::GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return e ? static_cast<int32_t>(e) : ERROR_GEN_FAILURE;
      // Bytes become characters, plus one slot for the zero. index is reset so the second query
      // reads the same first occurrence of the header.
      std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
      index = 0;
      if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, Wide(n), buffer.data(), &size, &index))
        return LastError();
      // After success, size is the text's length in bytes without the zero.
      buffer.resize(size / sizeof(wchar_t));
      // WinHTTP widened the header's bytes one for one.
      value->clear();
      // Keeps each character's low byte, which rebuilds the header's raw bytes.
      for (wchar_t c : buffer) value->push_back(static_cast<char>(c & 0xFF));
      return ERROR_SUCCESS;
    });
  }
  int32_t QueryDataAvailable(uint32_t* available) override {
    *available = 0;
    return Call([&](HINTERNET h) -> int32_t {
      DWORD n = 0;
      if (!::WinHttpQueryDataAvailable(h, &n)) return LastError();
      *available = n;
      return ERROR_SUCCESS;
    });
  }
  int32_t ReadData(void* buffer, uint32_t size, uint32_t* read) override {
    *read = 0;
    return Call([&](HINTERNET h) -> int32_t {
      DWORD n = 0;
      if (!::WinHttpReadData(h, buffer, size, &n)) return LastError();
      *read = n;
      return ERROR_SUCCESS;
    });
  }

  // Closing the handle ends the call that waits on it; the handle is then
  // gone for every later call.
  void Cancel() override {
    cancelled_ = true;
    if (HINTERNET h = request_.exchange(nullptr)) ::WinHttpCloseHandle(h);
  }

 private:
  template <typename F>
  int32_t Call(F f) {
    // Returns the cancellation error if Cancel came first. If Cancel closes the handle while f is
    // using it, f's failure is reported as a cancellation, but a success is kept.
    HINTERNET h = request_.load();
    if (cancelled_ || !h) return ERROR_WINHTTP_OPERATION_CANCELLED;
    int32_t rc = f(h);
    return cancelled_ && rc != ERROR_SUCCESS ? ERROR_WINHTTP_OPERATION_CANCELLED : rc;
  }

  std::atomic<HINTERNET> request_;
  std::atomic<bool> cancelled_{false};
};

class WinHttpConnection final : public HttpConnection {
 public:
  explicit WinHttpConnection(HINTERNET connection) : connection_(connection) {}
  int32_t OpenRequest(std::string_view verb, WStringView path, uint32_t flags,
                      std::unique_ptr<HttpRequest>* out) override {
    WString v = WideOf(verb), p(path);
    HINTERNET request =
        ::WinHttpOpenRequest(connection_.get(), Wide(v), Wide(p), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, flags & WINHTTP_FLAG_SECURE);
    if (!request) return LastError();
    *out = std::make_unique<WinHttpRequest>(request);
    return ERROR_SUCCESS;
  }

 private:
  Internet connection_;
};

class WinHttpSession final : public HttpSession {
 public:
  explicit WinHttpSession(HINTERNET session) : session_(session) {}
  int32_t SetProxy(const HttpProxyInfo& proxy) override {
    return SetProxyOption(session_.get(), proxy);
  }
  int32_t Connect(WStringView host, uint16_t port, std::unique_ptr<HttpConnection>* out) override {
    WString h(host);
    HINTERNET connection = ::WinHttpConnect(session_.get(), Wide(h), port, 0);
    if (!connection) return LastError();
    *out = std::make_unique<WinHttpConnection>(connection);
    return ERROR_SUCCESS;
  }
  int32_t GetProxyForUrl(WStringView url, WStringView scriptUrl, HttpProxyInfo* out) override {
    WString u(url), s(scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = Wide(s);
    WINHTTP_PROXY_INFO info{};
    // The auto-config script at scriptUrl picks the proxy. WinHTTP allocates the returned strings,
    // so they are copied and then freed with GlobalFree.
    if (!::WinHttpGetProxyForUrl(session_.get(), Wide(u), &options, &info)) return LastError();
    out->accessType = info.dwAccessType;
    out->proxy = Utf8Of(info.lpszProxy);
    out->bypass = Utf8Of(info.lpszProxyBypass);
    if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
    return ERROR_SUCCESS;
  }

 private:
  Internet session_;
};

class WinHttpTransport final : public HttpTransport {
 public:
  int32_t Open(WStringView userAgent, std::unique_ptr<HttpSession>* out) override {
    WString agent(userAgent);
    // Opens the session in synchronous mode (flags 0) with the default proxy setting. Connections
    // and requests opened from it each own their own handles.
    HINTERNET session = ::WinHttpOpen(Wide(agent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return LastError();
    *out = std::make_unique<WinHttpSession>(session);
    return ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<HttpTransport> CreateWin32HttpTransport() {
  return std::make_unique<WinHttpTransport>();
}

}  // namespace Kestrane::Platform
