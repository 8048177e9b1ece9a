// Time synchronisation: a minimal SNTP client that asks the time servers in
// turn and sets the machine's clock (UTC) from the first plausible answer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrane::System {

inline constexpr uint16_t kSntpPort = 123;
inline constexpr size_t kSntpMessageSize = 48;
// The receive buffer, and how long one server may take to answer.
inline constexpr size_t kSntpReplyBufferSize = 1024;
inline constexpr uint32_t kSntpReplyTimeoutMs = 1200;
// The earliest year an answer may give: a clock set before the program
// existed is a server's fault, not the time.
inline constexpr int kFirstPlausibleYear = 2013;

using SntpTime = std::chrono::system_clock::time_point;

// The request: leap indicator 0, version 3, mode 3 (client); nothing else.
std::array<uint8_t, kSntpMessageSize> SntpRequest();

// Reads a server's reply: leap indicator not 3 (alarm), version 3, mode 4
// (server), stratum 1 to 14, nonzero transmit seconds, and a whole message.
// The transmit seconds are read with the era rule of RFC 4330 (top bit clear:
// the era that began 2036-02-07 06:28:16 UTC), so they cover 1968 to 2104;
// a year before kFirstPlausibleYear is refused. The fraction is not used.
bool ReadSntpReply(const uint8_t* data, size_t size, SntpTime* time);

// Asks the servers in order (an empty name is skipped after its failed send)
// and sets the clock from the first accepted answer: 0 when the clock was
// set; -1 when no server gave an accepted answer, when no socket could be
// made, or when the clock refused to be set.
int32_t SyncTime(const std::array<std::string, 4>& servers);

}  // namespace Kestrane::System
