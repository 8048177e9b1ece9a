// Network facility: whether the machine is connected, where a connection to a
// host and port really goes, the current user's proxy settings, name
// resolution, a plain reachability test and datagram sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

// Winsock and WinINet error numbers the facility answers with.
enum : int32_t {
  WSAEMFILE = 10024,
  WSAEMSGSIZE = 10040,
  WSAEADDRINUSE = 10048,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAHOST_NOT_FOUND = 11001,
  WSANO_DATA = 11004,
  ERROR_INTERNET_NAME_NOT_RESOLVED = 12007,
  ERROR_INTERNET_CANNOT_CONNECT = 12029,
  ERROR_INTERNET_DISCONNECTED = 12163,
};

// Names that the network map accepts for the two addresses the assistant
// probes: the bank's download server and the public portal.
inline constexpr std::string_view kBankAlias = "bank";
inline constexpr std::string_view kPublicAlias = "public";
inline constexpr std::string_view kBankHost = "download.bank.example";
inline constexpr std::string_view kPublicHost = "www.baidu.com";

// One entry of the map: connections to host (any port when port is 0) go to
// address:toPort instead.
struct NetworkMapEntry {
  std::string host;  // lower case; aliases already replaced by their host
  uint16_t port = 0;
  std::string address;  // dotted IPv4
  uint16_t toPort = 0;
};

// Where a connection to a host and port goes. `address` empty means no rule
// applies: the name goes to real DNS.
struct NetworkEndpoint {
  std::string address;
  uint16_t port = 0;
};

// The current user's browser proxy settings, as the connection options of
// the browser hold them.
struct ProxySettings {
  bool autoDetect = false;
  std::string autoConfigUrl;  // empty: no proxy script
  std::string proxy;          // empty: no named proxy ("host:port" or "http=h:p;https=h:p")
  std::string bypass;         // ';'-separated patterns, "<local>" for plain names
};

// Connection-time settings read by the HTTP transport for one transfer.
struct NetworkRules {
  bool connected = true;
  // Exact routes first, in the order they must be tried: names of the hosts
  // file (toPort 0 = same port), then the map.
  std::vector<NetworkMapEntry> routes;
};

// A blocking UDP socket bound to an ephemeral local port, as the platform's
// socket classes give one. Closed when destroyed.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // sendto host:port, the host routed as a connection is (hosts file, map,
  // then DNS). `sent` is what the socket took. WSAHOST_NOT_FOUND for a name
  // nothing resolves (an empty name too), WSAENETUNREACH with the cable out.
  virtual int32_t SendTo(std::string_view host, uint16_t port, const void* data, size_t size,
                         size_t* sent) = 0;
  // recvfrom of one datagram from anyone, waiting at most timeoutMs.
  // WSAETIMEDOUT when none came in time; WSAEMSGSIZE when it was bigger than
  // the buffer (which then holds its first bytes, as Winsock truncates);
  // WSAENETDOWN with the cable out.
  virtual int32_t ReceiveFrom(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) = 0;
};

class Network {
 public:
  virtual ~Network() = default;

  // The cable: false fails every network operation of the machine.
  virtual bool IsConnected() = 0;
  virtual int32_t SetConnected(bool connected) = 0;

  // The map. `key` is "HOST", "HOST:PORT", or an alias ("bank", "public")
  // with an optional ":PORT"; target is "127.0.0.1:PORT" (loopback only).
  // ERROR_INVALID_PARAMETER for malformed text; unmapping a key that is not
  // there answers ERROR_FILE_NOT_FOUND.
  virtual int32_t Map(std::string_view key, std::string_view target) = 0;
  virtual int32_t Unmap(std::string_view key) = 0;
  virtual int32_t GetMap(std::vector<NetworkMapEntry>* out) = 0;

  // Where a connection to host:port goes: the hosts file first, then the
  // map (also for the address the hosts file gave). ERROR_INTERNET_DISCONNECTED
  // with the cable out.
  virtual int32_t Route(std::string_view host, uint16_t port, NetworkEndpoint* out) = 0;
  // Everything the transport needs to route every host it may meet during
  // one transfer (redirects included).
  virtual int32_t GetRules(NetworkRules* out) = 0;

  // As WinHttpGetIEProxyConfigForCurrentUser reads them.
  virtual int32_t GetProxySettings(ProxySettings* out) = 0;

  // gethostbyname: the hosts file, then the map (a mapped name resolves to
  // its loopback address), then real DNS. Dotted IPv4 addresses in order.
  // WSAHOST_NOT_FOUND when nothing resolves.
  virtual int32_t ResolveName(std::string_view name, std::vector<std::string>* addresses) = 0;
  // gethostbyaddr for a dotted IPv4 address: hosts file first, then real
  // reverse DNS. `name` is the official name.
  virtual int32_t ResolveAddress(std::string_view dotted, std::string* name,
                                 std::vector<std::string>* addresses) = 0;

  // A TCP connection to host:port through the routes, given up after
  // timeoutMs. ERROR_INTERNET_CANNOT_CONNECT when nothing answers.
  virtual int32_t CheckConnection(std::string_view host, uint16_t port, uint32_t timeoutMs) = 0;

  // socket(AF_INET, SOCK_DGRAM) bound to local port 0. Works with the cable
  // out, as a socket does; its sends and receives then fail.
  virtual int32_t OpenDatagramSocket(std::unique_ptr<DatagramSocket>* out) = 0;
};

}  // namespace Kestrane::Platform
