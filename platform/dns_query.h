// DnsQuery_A for one A record: a standard query straight to the DNS servers,
// without the hosts file, on the machine's network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Kestrane::Platform {

class Network;

// The IPv4 addresses of the answer's A records, dotted, in answer order.
// ERROR_INTERNET_DISCONNECTED with the cable out; a name the network map
// sends elsewhere answers the map's address, as the map stands in for DNS;
// DNS_ERROR_RCODE_NAME_ERROR (9003) when the name does not exist, 9501
// (DNS_INFO_NO_RECORDS) when it has no A record, ERROR_TIMEOUT (1460) when no
// server answered.
int32_t DnsQueryA(Network& network, std::string_view name, std::vector<std::string>* addresses);

}  // namespace Kestrane::Platform
