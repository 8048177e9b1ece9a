// Datagrams as the time synchronisation reads them (anyone on the network
// can answer): a reply is accepted only with the fields the client asks for,
// and the time read from it is within the plausible years and gives back
// the transmit seconds it came from.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "inspect/time_sync.h"

using namespace Kestrane::System;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SntpTime time{};
  if (!ReadSntpReply(data, size, &time)) return 0;
  FUZZ_CHECK(size >= kSntpMessageSize);
  FUZZ_CHECK((data[0] >> 6) != 3 && ((data[0] >> 3) & 7) == 3 && (data[0] & 7) == 4);
  FUZZ_CHECK(data[1] >= 1 && data[1] <= 14);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  FUZZ_CHECK(date.year() >= std::chrono::year(kFirstPlausibleYear));
  FUZZ_CHECK(date.year() <= std::chrono::year(2104));
  // Seconds since 1900 modulo 2^32 are the transmit seconds.
  constexpr int64_t kNtpToUnix = 2208988800;
  const int64_t unix = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const uint32_t seconds = static_cast<uint32_t>(unix + kNtpToUnix);
  FUZZ_CHECK(seconds == ((uint32_t{data[40]} << 24) | (uint32_t{data[41]} << 16) |
                         (uint32_t{data[42]} << 8) | uint32_t{data[43]}));
  FUZZ_CHECK(time == std::chrono::floor<std::chrono::seconds>(time));
  return 0;
}
