/*
 * Resolves a host name to IPv4 address strings. The network's host map is tried first, and the
 * first exact lower-case match answers alone. Otherwise a fresh resolver state per call sends an A
 * query with res_nquery. The reply is parsed with the ns_* functions, and resolver and parse
 * failures become DNS-style error codes.
 */
#include "platform/dns_query.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

#include "platform/network.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

constexpr int32_t kNameError = 9003;      // DNS_ERROR_RCODE_NAME_ERROR
constexpr int32_t kNoRecords = 9501;      // DNS_INFO_NO_RECORDS
constexpr int32_t kTimeout = 1460;        // ERROR_TIMEOUT
constexpr int32_t kServerFailure = 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE

// The resolver state of one query: res_ninit reads the system's resolver
// configuration, res_nclose frees it.
class Resolver {
 public:
  // The state is zeroed before res_ninit. `ok_` records whether setup succeeded, so the destructor
  // calls res_nclose only on an initialised state.
  Resolver() { std::memset(&state_, 0, sizeof state_), ok_ = res_ninit(&state_) == 0; }
  ~Resolver() {
    if (ok_) res_nclose(&state_);
  }
  bool ok() const { return ok_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ok_ = false;
};

}  // namespace

int32_t DnsQueryA(Network& network, std::string_view name, std::vector<std::string>* addresses) {
  addresses->clear();
  // Fails at once when the network reports no connection, before the name is checked.
  if (!network.IsConnected()) return ERROR_INTERNET_DISCONNECTED;
  if (name.empty() || name.size() > 253 || name.find('\0') != std::string_view::npos)
    return ERROR_INVALID_NAME;
  std::vector<NetworkMapEntry> map;
  // If the map cannot be read, the lookup falls through to DNS.
  if (network.GetMap(&map) == ERROR_SUCCESS) {
    const std::string host = AsciiLower(name);
    for (const auto& e : map) {
      if (e.host == host) {
        addresses->push_back(e.address);
        return ERROR_SUCCESS;
      }
    }
  }
  Resolver resolver;
  // A resolver that could not read its configuration is reported as a timeout.
  if (!resolver.ok()) return kTimeout;
  unsigned char answer[NS_PACKETSZ * 4];
  // The name is copied only to get a terminated string; unlike the map lookup, it is sent with its
  // case unchanged.
  const std::string query(name);
  int len = res_nquery(resolver.get(), query.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
  if (len < 0) {
    switch (resolver.get()->res_h_errno) {
      case HOST_NOT_FOUND:
        return kNameError;
      case NO_DATA:
        return kNoRecords;
      case TRY_AGAIN:
        return kTimeout;
      default:
        return kServerFailure;
    }
  }
  ns_msg msg;
  if (ns_initparse(answer, len, &msg) != 0) return kServerFailure;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    // A record that fails to parse stops the walk, keeping the addresses found so far.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
    // Only IN-class A records with 4-byte data are used; CNAMEs and other records are skipped.
    if (ns_rr_type(rr) != ns_t_a || ns_rr_class(rr) != ns_c_in || ns_rr_rdlen(rr) != 4) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text)) addresses->push_back(text);
  }
  // An answer without any usable A record reports no records.
  return addresses->empty() ? kNoRecords : ERROR_SUCCESS;
}

}  // namespace Kestrane::Platform
