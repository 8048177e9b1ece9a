// The emulated PC's network: the real one behind a cable that can be pulled
// and a map that sends chosen hosts to loopback servers. Both live in a small
// document of the machine folder, shared by every program on the machine.
#include "platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/bounded_json.h"
#include "platform/emulated/backends.h"
#include "platform/linux/unique_fd.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

using Fd = UniqueFd;

bool IsDottedIpv4(std::string_view s) {
  in_addr a{};
  return !s.empty() && s.size() < 16 && ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// Only the length and the character set are checked. Labels, dots and hyphens are not checked for
// position, so "..a" passes.
bool ValidHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ParsePort(std::string_view s, uint16_t* port) {
  // A limit of five digits keeps v at most 99999 before the range check. Signs and blanks fail as
  // non-digits, "0" and "65536" are refused, and "080" gives 80.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// "HOST", "HOST:PORT", "bank", "public:8080" -> host (lower case) and port (0 = any).
bool ParseKey(std::string_view key, std::string* host, uint16_t* port) {
  *port = 0;
  std::string_view name = key;
  // The last colon splits the key, so "Bank:443" gives "bank" and 443. A key whose text after the
  // last colon is not a valid port fails as a whole instead of being taken as a host name.
  if (auto colon = key.rfind(':'); colon != std::string_view::npos) {
    if (!ParsePort(key.substr(colon + 1), port)) return false;
    name = key.substr(0, colon);
  }
  std::string h = AsciiLower(name);
  // The aliases are compared after lowering, so they match in any case. The replacement host must
  // then still pass ValidHostName.
  if (h == kBankAlias) h = std::string(kBankHost);
  if (h == kPublicAlias) h = std::string(kPublicHost);
  if (!ValidHostName(h)) return false;
  *host = h;
  return true;
}

// Only loopback targets: the map exists to reach local test servers, never to
// send the machine's traffic somewhere else on the real network.
bool ParseTarget(std::string_view target, std::string* address, uint16_t* port) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string a(target.substr(0, colon));
  if (!ParsePort(target.substr(colon + 1), port)) return false;
  in_addr in{};
  if (::inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
  if ((ntohl(in.s_addr) >> 24) != 127) return false;
  *address = a;
  return true;
}

// The defaults are the state used whenever the document is missing or unreadable: cable in, empty
// map.
struct State {
  bool connected = true;
  std::vector<NetworkMapEntry> map;
};

// The field names here are the ones ParseState reads back, so a written document survives a reload
// entry for entry.
nlohmann::json ToJson(const State& s) {
  nlohmann::json map = nlohmann::json::array();
  for (const auto& e : s.map) {
    map.push_back(
        {{"host", e.host}, {"port", e.port}, {"address", e.address}, {"to_port", e.toPort}});
  }
  return {{"connected", s.connected}, {"map", map}};
}

// Port-specific entries before any-port ones, so the first match wins.
void SortMap(std::vector<NetworkMapEntry>* map) {
  // Entries are grouped by host in ascending order. Within a host, port-specific entries come
  // first in ascending port order and the any-port entry comes last, so {0, 443, 80} becomes 80,
  // 443, 0. The stable sort keeps the relative order of equal entries.
  std::stable_sort(
      map->begin(), map->end(), [](const NetworkMapEntry& a, const NetworkMapEntry& b) {
        if (a.host != b.host) return a.host < b.host;
        return (a.port != 0) > (b.port != 0) || (a.port != 0 && b.port != 0 && a.port < b.port);
      });
}

// The read fails once more than limit bytes have arrived, so an oversized file counts as
// unreadable, like a missing one. EINTR reads are retried.
bool ReadWholeFile(const std::string& path, size_t limit, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[8192];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
  return true;
}

// A document that cannot be read or understood counts as the fresh state
// (cable in, no map); the next change replaces it whole.
State ParseState(const std::string& text) {
  State s;
  auto doc = ParseBoundedJson(text);
  // A document that fails to parse or is not an object yields the defaults. A valid object missing
  // "connected" keeps the cable in while its map is still read.
  if (doc.is_discarded() || !doc.is_object()) return s;
  if (auto it = doc.find("connected"); it != doc.end() && it->is_boolean())
    s.connected = it->get<bool>();
  auto it = doc.find("map");
  if (it == doc.end() || !it->is_array()) return s;
  // Bad entries are dropped one by one and the rest are kept. A missing or non-integer port reads
  // as -1 and is dropped. Port 0 (any port) is kept, while to_port must be 1 to 65535.
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    NetworkMapEntry m;
    auto str = [&](const char* k) {
      return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : "";
    };
    auto num = [&](const char* k) -> int64_t {
      return e.contains(k) && e[k].is_number_integer() ? e[k].get<int64_t>() : -1;
    };
    m.host = AsciiLower(str("host"));
    m.address = str("address");
    int64_t port = num("port"), toPort = num("to_port");
    if (!ValidHostName(m.host) || !IsDottedIpv4(m.address) || port < 0 || port > 65535 ||
        toPort <= 0 || toPort > 65535) {
      continue;
    }
    m.port = static_cast<uint16_t>(port);
    m.toPort = static_cast<uint16_t>(toPort);
    s.map.push_back(std::move(m));
  }
  // A hand-edited document may list entries in any order, so the order FindMapped and GetMap rely
  // on is rebuilt here.
  SortMap(&s.map);
  return s;
}

// name (lower case) -> dotted IPv4, first line wins, as the platform's
// resolver reads the file.
struct HostsFile {
  // Find is a linear scan. ParseHosts keeps names unique, so the first match is the only one.
  std::vector<std::pair<std::string, std::string>> entries;  // in file order

  const std::string* Find(const std::string& name) const {
    for (const auto& [n, a] : entries) {
      if (n == name) return &a;
    }
    return nullptr;
  }
};

HostsFile ParseHosts(const std::string& text) {
  HostsFile h;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Skipping one past the newline also works for a last line without one, because pos then
    // passes the size and the loop stops.
    pos = end + 1;
    // Everything from the first '#' is a comment, including a '#' inside a token.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    // A line needs an address and at least one name. The first token must be dotted IPv4, so IPv6
    // lines are skipped.
    if (tokens.size() < 2 || !IsDottedIpv4(tokens[0])) continue;
    for (size_t t = 1; t < tokens.size(); ++t) {
      std::string name = AsciiLower(tokens[t]);
      if (!ValidHostName(name)) continue;
      bool seen = false;
      for (const auto& e : h.entries) seen = seen || e.first == name;
      if (!seen) h.entries.emplace_back(name, std::string(tokens[0]));
    }
  }
  return h;
}

// Exact port first, then any port. With x:0 -> A and x:443 -> B, port 443 gives B and port 80
// gives A. Port 0 skips the first pass and also gives A.
const NetworkMapEntry* FindMapped(const std::vector<NetworkMapEntry>& map, const std::string& host,
                                  uint16_t port) {
  for (const auto& e : map) {
    if (e.host == host && e.port == port && port != 0) return &e;
  }
  for (const auto& e : map) {
    if (e.host == host && e.port == 0) return &e;
  }
  return nullptr;
}

// The list keeps first-seen order, so the first address stays the one callers use.
void AppendUnique(std::vector<std::string>* list, const std::string& a) {
  if (std::find(list->begin(), list->end(), a) == list->end()) list->push_back(a);
}

// Waits for fd to become readable until deadline: 1 readable, 0 time up,
// -1 error.
int PollReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The clock is checked before polling, so a timeout of 0 answers time up at once even if a
    // datagram is already queued.
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    // Rounded up, so the wait never ends a fraction of a millisecond early.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) continue;  // the loop decides with the clock whether time is up
    return 1;
  }
}

class EmulatedNetwork;

// Each send is routed through the network's current state, so map changes apply to an open socket.
// The socket holds a reference to the network and must not outlive it.
class EmulatedDatagramSocket final : public DatagramSocket {
 public:
  EmulatedDatagramSocket(EmulatedNetwork& network, int fd) : network_(network), fd_(fd) {}
  int32_t SendTo(std::string_view host, uint16_t port, const void* data, size_t size,
                 size_t* sent) override;
  int32_t ReceiveFrom(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) override;

 private:
  EmulatedNetwork& network_;
  Fd fd_;
};

// Each call re-reads the state document, and the hosts file where it needs it. Nothing is cached,
// so a change made by another program on the machine is seen at the next call.
class EmulatedNetwork final : public Network {
 public:
  EmulatedNetwork(NetworkOptions options, Registry& registry)
      : options_(std::move(options)), registry_(registry) {}

  // An unreadable or missing document counts as connected.
  bool IsConnected() override { return Load().connected; }

  int32_t SetConnected(bool connected) override {
    return Change([&](State* s) {
      s->connected = connected;
      return ERROR_SUCCESS;
    });
  }

  // Both sides are validated before the lock is taken, so bad input never touches the document.
  int32_t Map(std::string_view key, std::string_view target) override {
    NetworkMapEntry e;
    if (!ParseKey(key, &e.host, &e.port) || !ParseTarget(target, &e.address, &e.toPort)) {
      return ERROR_INVALID_PARAMETER;
    }
    return Change([&](State* s) {
      // Mapping the same host and port again replaces the old entry. "host" and "host:80" are
      // different keys and coexist.
      std::erase_if(s->map,
                    [&](const NetworkMapEntry& m) { return m.host == e.host && m.port == e.port; });
      s->map.push_back(e);
      SortMap(&s->map);
      return ERROR_SUCCESS;
    });
  }

  // Removal needs an exact key: "host" removes only the any-port entry and leaves "host:80". When
  // nothing matches, the nonzero result makes Change skip the write.
  int32_t Unmap(std::string_view key) override {
    std::string host;
    uint16_t port = 0;
    if (!ParseKey(key, &host, &port)) return ERROR_INVALID_PARAMETER;
    return Change([&](State* s) {
      size_t n = std::erase_if(
          s->map, [&](const NetworkMapEntry& m) { return m.host == host && m.port == port; });
      return n ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  }

  // The entries come in the order SortMap gives them.
  int32_t GetMap(std::vector<NetworkMapEntry>* out) override {
    *out = Load().map;
    return ERROR_SUCCESS;
  }

  // An empty address in the result means neither the hosts file nor the map named this host, and
  // the caller must resolve it. The port passes through unless a map entry replaces it.
  int32_t Route(std::string_view host, uint16_t port, NetworkEndpoint* out) override {
    State s = Load();
    if (!s.connected) return ERROR_INTERNET_DISCONNECTED;
    *out = RouteIn(s, LoadHosts(), AsciiLower(host), port);
    return ERROR_SUCCESS;
  }

  int32_t GetRules(NetworkRules* out) override {
    State s = Load();
    HostsFile hosts = LoadHosts();
    out->connected = s.connected;
    out->routes.clear();
    // Hosts-file names first; a map entry for the address they give applies
    // to them too.
    for (const auto& [name, address] : hosts.entries) {
      for (const auto& m : s.map) {
        // RouteIn looks up a hosts-file name's map entries by its address, so these entries are
        // listed under the name as well.
        if (m.host == address) out->routes.push_back({name, m.port, m.address, m.toPort});
      }
      out->routes.push_back({name, 0, address, 0});
    }
    for (const auto& m : s.map) {
      // A map entry keyed on a hosts-file name is never reached by RouteIn, which switches to the
      // address first, so it is left out.
      if (!hosts.Find(m.host)) out->routes.push_back(m);
    }
    return ERROR_SUCCESS;
  }

  int32_t GetProxySettings(ProxySettings* out) override {
    *out = ProxySettings{};
    std::unique_ptr<RegistryKey> key;
    int32_t e = registry_.OpenKey(
        Hive::CurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
        KEY_READ, &key);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // never configured: direct
    // Any other failure to open the key is passed on unchanged.
    if (e) return e;
    uint32_t enable = 0;
    WString text;
    // The server and override lists count only while ProxyEnable is nonzero. The auto-config URL
    // is read whatever ProxyEnable holds.
    if (RegReadDword(*key, u"ProxyEnable", &enable) == ERROR_SUCCESS && enable != 0) {
      if (RegReadString(*key, u"ProxyServer", &text) == ERROR_SUCCESS)
        out->proxy = WideToUtf8(text);
      if (RegReadString(*key, u"ProxyOverride", &text) == ERROR_SUCCESS)
        out->bypass = WideToUtf8(text);
    }
    if (RegReadString(*key, u"AutoConfigURL", &text) == ERROR_SUCCESS)
      out->autoConfigUrl = WideToUtf8(text);
    return ERROR_SUCCESS;
  }

  int32_t ResolveName(std::string_view name, std::vector<std::string>* addresses) override {
    addresses->clear();
    std::string h = AsciiLower(name);
    if (h.empty()) return WSAHOST_NOT_FOUND;
    // The hosts file answers even without a network, as the platform's
    // resolver does.
    HostsFile hosts = LoadHosts();
    if (const std::string* a = hosts.Find(h)) {
      addresses->push_back(*a);
      return ERROR_SUCCESS;
    }
    State s = Load();
    if (!s.connected) return WSAHOST_NOT_FOUND;
    // A literal dotted address answers itself, but only with the cable in.
    if (IsDottedIpv4(h)) {
      addresses->push_back(h);
      return ERROR_SUCCESS;
    }
    // Map entries act as name records. Both any-port and port-specific entries for the host
    // contribute, without repeats, and a hit skips the real resolver.
    for (const auto& m : s.map) {
      if (m.host == h) AppendUnique(addresses, m.address);
    }
    if (!addresses->empty()) return ERROR_SUCCESS;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // The real resolver is asked for IPv4 only. SOCK_STREAM keeps it from returning one result per
    // socket type.
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    // EAI_NODATA (the name exists but has no IPv4 record) maps to WSANO_DATA. Every other failure
    // maps to WSAHOST_NOT_FOUND.
    if (rc != 0 || !res) return rc == EAI_NODATA ? int32_t{WSANO_DATA} : int32_t{WSAHOST_NOT_FOUND};
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) AppendUnique(addresses, buf);
    }
    ::freeaddrinfo(res);
    return addresses->empty() ? int32_t{WSAHOST_NOT_FOUND} : int32_t{ERROR_SUCCESS};
  }

  int32_t ResolveAddress(std::string_view dotted, std::string* name,
                         std::vector<std::string>* addresses) override {
    name->clear();
    addresses->clear();
    std::string a(dotted);
    in_addr in{};
    // The same 15-character cap and strict IPv4 parse as IsDottedIpv4 apply.
    if (a.size() >= 16 || ::inet_pton(AF_INET, a.c_str(), &in) != 1) return WSAHOST_NOT_FOUND;
    HostsFile hosts = LoadHosts();
    // The first hosts line, in file order, whose address matches gives the name. This works with
    // the cable out.
    for (const auto& [n, addr] : hosts.entries) {
      if (addr == a) {
        *name = n;
        addresses->push_back(a);
        return ERROR_SUCCESS;
      }
    }
    if (!Load().connected) return WSAHOST_NOT_FOUND;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = in;
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the lookup fail when no name exists, instead of returning the numeric
    // address as a name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
      return WSAHOST_NOT_FOUND;
    }
    *name = host;
    addresses->push_back(a);
    return ERROR_SUCCESS;
  }

  int32_t CheckConnection(std::string_view host, uint16_t port, uint32_t timeoutMs) override {
    NetworkEndpoint ep;
    // Route fails while disconnected, and that error is returned as it is.
    if (int32_t e = Route(host, port, &ep)) return e;
    std::string address = ep.address;
    // With no hosts or map entry, the name is resolved and only its first address is tried.
    if (address.empty()) {
      std::vector<std::string> list;
      if (ResolveName(host, &list) || list.empty()) return ERROR_INTERNET_NAME_NOT_RESOLVED;
      address = list.front();
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // ep.port is already the mapped port when a map entry applied.
    sin.sin_port = htons(ep.port);
    if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1)
      return ERROR_INTERNET_CANNOT_CONNECT;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return ERROR_INTERNET_CANNOT_CONNECT;
    // A loopback connect can finish at once. The descriptor closes on every return, so this only
    // probes reachability.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
      return ERROR_SUCCESS;
    if (errno != EINPROGRESS) return ERROR_INTERNET_CANNOT_CONNECT;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ERROR_INTERNET_CANNOT_CONNECT;
      pollfd p{fd.get(), POLLOUT, 0};
      // An expired poll (rc 0) fails straight away. The loop repeats only on EINTR.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return ERROR_INTERNET_CANNOT_CONNECT;
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR gives the outcome of the connect that was in progress once the socket turns
      // writable.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return ERROR_INTERNET_CANNOT_CONNECT;
      }
      return ERROR_SUCCESS;
    }
  }

  int32_t OpenDatagramSocket(std::unique_ptr<DatagramSocket>* out) override {
    out->reset();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Running out of descriptors maps to WSAEMFILE. Any other socket failure maps to WSAENETDOWN.
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? WSAEMFILE : WSAENETDOWN;
    Fd holder(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    // Binding to any address with port 0 lets the kernel pick a port, so ReceiveFrom can wait for
    // datagrams before anything is sent.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return WSAEADDRINUSE;
    *out = std::make_unique<EmulatedDatagramSocket>(*this, holder.Release());
    return ERROR_SUCCESS;
  }

 private:
  static NetworkEndpoint RouteIn(const State& s, const HostsFile& hosts, const std::string& host,
                                 uint16_t port) {
    NetworkEndpoint ep{"", port};
    std::string key = host;
    if (const std::string* a = hosts.Find(host)) {
      ep.address = *a;
      key = *a;
    }
    if (const NetworkMapEntry* m = FindMapped(s.map, key, port)) {
      ep.address = m->address;
      ep.port = m->toPort;
    }
    return ep;
  }

  State Load() {
    std::string text;
    // The 1 MiB cap means a larger document reads as the fresh state.
    if (!ReadWholeFile(options_.stateFile, 1 << 20, &text)) return State{};
    return ParseState(text);
  }

  HostsFile LoadHosts() {
    std::string text;
    // The hosts file gets a 16 MiB cap. A larger or missing file means no hosts entries.
    if (!ReadWholeFile(options_.hostsFile, 16 << 20, &text)) return HostsFile{};
    return ParseHosts(text);
  }

  // Read, change and write back under a lock file, so two programs changing
  // the map at once both land.
  template <class F>
  int32_t Change(F&& change) {
    // The lock lives in its own file, not in the state document, which WriteHostFileAtomically
    // writes anew.
    std::string lockPath = options_.stateFile + ".lock";
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    // This blocks until other writers let go. The lock ends when lock is closed on return. Load
    // elsewhere reads without it.
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return ERROR_ACCESS_DENIED;
    }
    State s = Load();
    // A nonzero result from change leaves the document unwritten.
    if (int32_t e = change(&s)) return e;
    return WriteHostFileAtomically(options_.stateFile, ToJson(s).dump(2) + "\n");
  }

  const NetworkOptions options_;
  Registry& registry_;
};

int32_t EmulatedDatagramSocket::SendTo(std::string_view host, uint16_t port, const void* data,
                                       size_t size, size_t* sent) {
  *sent = 0;
  if (host.empty()) return WSAHOST_NOT_FOUND;
  NetworkEndpoint ep;
  // Any routing failure, which is being disconnected, surfaces as WSAENETUNREACH.
  if (network_.Route(host, port, &ep)) return WSAENETUNREACH;
  std::string address = ep.address;
  if (address.empty()) {
    std::vector<std::string> list;
    // Resolution errors pass through as they are, such as WSAHOST_NOT_FOUND or WSANO_DATA.
    if (int32_t e = network_.ResolveName(host, &list)) return e;
    if (list.empty()) return WSAHOST_NOT_FOUND;
    address = list.front();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ep.port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return WSAHOST_NOT_FOUND;
  for (;;) {
    // MSG_NOSIGNAL avoids SIGPIPE. A datagram send reports its whole size or fails.
    ssize_t n =
        ::sendto(fd_.get(), data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return ERROR_SUCCESS;
    }
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE) return WSAEMSGSIZE;
    if (errno == ENETUNREACH || errno == EHOSTUNREACH) return WSAENETUNREACH;
    return WSAENETDOWN;
  }
}

int32_t EmulatedDatagramSocket::ReceiveFrom(void* buffer, size_t size, uint32_t timeoutMs,
                                            size_t* received) {
  *received = 0;
  // The cable is checked once on entry. The wait below does not look at it again.
  if (!network_.IsConnected()) return WSAENETDOWN;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int ready = PollReadable(fd_.get(), deadline);
    if (ready == 0) return WSAETIMEDOUT;
    if (ready < 0) return WSAENETDOWN;
    // MSG_TRUNC answers the datagram's real length, so a truncated one is
    // told apart from one that just fitted.
    ssize_t n = ::recv(fd_.get(), buffer, size, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      // An ICMP error or a datagram whose checksum failed: nothing to read
      // after all; wait on for the rest of the time.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
        continue;
      return WSAENETDOWN;
    }
    // Because MSG_TRUNC returns the real length, a 1500-byte datagram read into 512 bytes gives
    // received 512 and WSAEMSGSIZE. The rest of that datagram is discarded.
    if (static_cast<size_t>(n) > size) {
      *received = size;
      return WSAEMSGSIZE;
    }
    *received = static_cast<size_t>(n);
    return ERROR_SUCCESS;
  }
}

}  // namespace

// The options are copied into the network. The registry is held by reference and must outlive it.
std::unique_ptr<Network> CreateEmulatedNetwork(const NetworkOptions& options, Registry& registry) {
  return std::make_unique<EmulatedNetwork>(options, registry);
}

}  // namespace Kestrane::Platform
