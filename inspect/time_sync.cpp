#include "inspect/time_sync.h"

#include <memory>

#include "platform/clock.h"
#include "platform/network.h"
#include "platform/platform.h"

namespace Kestrane::System {

namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr int64_t kNtpToUnix = 2'208'988'800;
constexpr int64_t kEraSeconds = int64_t{1} << 32;

}  // namespace

std::array<uint8_t, kSntpMessageSize> SntpRequest() {
  std::array<uint8_t, kSntpMessageSize> request{};
  request[0] = 0x1B;
  return request;
}

bool ReadSntpReply(const uint8_t* data, size_t size, SntpTime* time) {
  // A shorter answer has no transmit time to read.
  if (size < kSntpMessageSize) return false;
  const uint8_t head = data[0];
  const int leap = head >> 6, version = (head >> 3) & 7, mode = head & 7;
  const int stratum = data[1];
  const uint32_t seconds = (uint32_t{data[40]} << 24) | (uint32_t{data[41]} << 16) |
                           (uint32_t{data[42]} << 8) | uint32_t{data[43]};
  if (leap == 3 || version != 3 || mode != 4 || seconds == 0 || stratum < 1 || stratum > 14)
    return false;
  // Top bit set: 1968 to 2036 counted from 1900; clear: the next era.
  int64_t sinceNtpEpoch = seconds;
  if ((seconds & 0x8000'0000u) == 0) sinceNtpEpoch += kEraSeconds;
  const SntpTime t{std::chrono::seconds(sinceNtpEpoch - kNtpToUnix)};
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(t)};
  if (date.year() < std::chrono::year(kFirstPlausibleYear)) return false;
  *time = t;
  return true;
}

int32_t SyncTime(const std::array<std::string, 4>& servers) {
  Platform::Platform& pc = Platform::Platform::Current();
  // Every failure moves on to the next server: none is worth more than another.
  for (const std::string& server : servers) {
    // A socket of its own for each server: what an earlier server sent
    // late, or flooded it with, must not be read as this one's answer.
    std::unique_ptr<Platform::DatagramSocket> socket;
    if (pc.network().OpenDatagramSocket(&socket) || !socket) return -1;
    const auto request = SntpRequest();
    size_t sent = 0;
    if (socket->SendTo(server, kSntpPort, request.data(), request.size(), &sent) ||
        sent < request.size()) {
      continue;
    }
    uint8_t reply[kSntpReplyBufferSize];
    size_t received = 0;
    if (socket->ReceiveFrom(reply, sizeof reply, kSntpReplyTimeoutMs, &received) || received == 0) {
      continue;
    }
    SntpTime time;
    if (!ReadSntpReply(reply, received, &time)) continue;
    // A clock that refuses is a failure of the whole call, not of this
    // server: the next one would be refused as well.
    return pc.clock().SetNow(time) == 0 ? 0 : -1;
  }
  return -1;
}

}  // namespace Kestrane::System
