// HTTP transport facility: sessions, connections and requests at the level
// of the platform's HTTP calls (open, connect, open request, send, receive,
// status and headers, data available, read). The body streams in the chunks
// the transport receives; nothing buffers a whole response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace Kestrane::Platform {

class Network;

// Error numbers of the HTTP transport.
enum : int32_t {
  ERROR_WINHTTP_TIMEOUT = 12002,
  ERROR_WINHTTP_INTERNAL_ERROR = 12004,
  ERROR_WINHTTP_INVALID_URL = 12005,
  ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006,
  ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007,
  ERROR_WINHTTP_OPERATION_CANCELLED = 12017,
  ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018,
  ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019,
  ERROR_WINHTTP_CANNOT_CONNECT = 12029,
  ERROR_WINHTTP_CONNECTION_ERROR = 12030,
  ERROR_WINHTTP_HEADER_NOT_FOUND = 12150,
  ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152,
  ERROR_WINHTTP_REDIRECT_FAILED = 12156,
  ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166,
  ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167,
  ERROR_WINHTTP_SECURE_FAILURE = 12175,
  ERROR_WINHTTP_AUTODETECTION_FAILED = 12180,
  ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182,
};

// Access types and request flags.
enum : uint32_t {
  WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0,
  WINHTTP_ACCESS_TYPE_NO_PROXY = 1,
  WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3,
  WINHTTP_FLAG_SECURE = 0x00800000,
};

// Security flags of a request: the certificate faults it accepts.
enum : uint32_t {
  SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100,
  SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE = 0x00000200,
  SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000,
  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000,
};

constexpr uint16_t INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr uint16_t INTERNET_DEFAULT_HTTPS_PORT = 443;

struct HttpProxyInfo {
  uint32_t accessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::string proxy;   // "host:port", or "http=host:port;https=host:port"; ';' or blanks between
  std::string bypass;  // ';'-separated host patterns with '*', "<local>" for names without a dot
};

// One request. Calls are made by one thread; Cancel may come from any.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  virtual int32_t SetProxy(const HttpProxyInfo& proxy) = 0;
  virtual int32_t QuerySecurityFlags(uint32_t* flags) = 0;
  virtual int32_t SetSecurityFlags(uint32_t flags) = 0;

  // Connects (through the machine's network rules) and sends the request
  // line and headers; no body.
  virtual int32_t Send() = 0;
  // Waits until the headers of the final response arrived (redirects are
  // followed, at most 10, never from https to http).
  virtual int32_t ReceiveResponse() = 0;
  virtual int32_t QueryStatusCode(uint32_t* status) = 0;
  // The value of a header of the final response, as received; the first one
  // when it repeats. ERROR_WINHTTP_HEADER_NOT_FOUND when absent.
  virtual int32_t QueryHeader(std::string_view name, std::string* value) = 0;
  // Waits until body bytes are there or the body ended; *available is 0 at
  // the end (and on failure, which is answered too).
  virtual int32_t QueryDataAvailable(uint32_t* available) = 0;
  virtual int32_t ReadData(void* buffer, uint32_t size, uint32_t* read) = 0;

  // Stops the request promptly: the call that waits, and every later one,
  // answers ERROR_WINHTTP_OPERATION_CANCELLED.
  virtual void Cancel() = 0;
};

// One connection target (host, port); keeps at most one live connection,
// reused by its requests one after the other.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // `path` is the request target as sent (path and query). flags: 0 or
  // WINHTTP_FLAG_SECURE.
  virtual int32_t OpenRequest(std::string_view verb, WStringView path, uint32_t flags,
                              std::unique_ptr<HttpRequest>* out) = 0;
};

class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // The session's proxy; requests may override it.
  virtual int32_t SetProxy(const HttpProxyInfo& proxy) = 0;
  // Records the target; no network traffic yet.
  virtual int32_t Connect(WStringView host, uint16_t port,
                          std::unique_ptr<HttpConnection>* out) = 0;
  // The proxy a proxy script at `scriptUrl` chooses for `url`.
  virtual int32_t GetProxyForUrl(WStringView url, WStringView scriptUrl, HttpProxyInfo* out) = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual int32_t Open(WStringView userAgent, std::unique_ptr<HttpSession>* out) = 0;
};

// The libcurl transport. With `network` (which must outlive it) every
// connection follows that machine's cable, hosts file and map.
std::unique_ptr<HttpTransport> CreateCurlHttpTransport(Network* network);

}  // namespace Kestrane::Platform
