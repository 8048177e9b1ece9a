/*
 * Decides how far the network reaches and runs network work under a time limit.
 * UpdateInternetState asks the platform whether a connection exists. It then probes the public
 * site and, only if that fails, the configuration server; each probe runs ProbeUrl on a detached
 * thread through RunBounded, and the answer is stored in the atomic InternetState. RunBounded
 * shares a reference-counted BoundedState with its thread and counts live threads in g_running, so
 * WaitForBoundedWork can hold shutdown until abandoned work has ended. CheckUrlReachable and
 * ResolveHost are separate lookups over the platform network object.
 */
#include "net/connectivity.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "net/http.h"
#include "platform/debug_output.h"
#include "platform/dns_query.h"
#include "platform/network.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::Network {

using namespace Platform;

// UpdateInternetState writes it with one atomic store, so a reader on another thread always sees
// one whole value.
std::atomic<int32_t> InternetState{INTERNET_STATE_NONE};

const char16_t kPublicSiteUrl[] = u"http://www.baidu.com/";
const char16_t kConfigServerUrl[] = u"http://download.bank.example/download/vlrb_itemV3.xml";

namespace {

// The only connection kind IsSystemConnected reports; a connected system sets just this bit in
// flags.
constexpr uint32_t INTERNET_CONNECTION_LAN = 0x02;
// InternetCheckConnection waits as long as a connection attempt of the
// system's HTTP stack would.
constexpr uint32_t kReachabilityTimeoutMs = 20000;

Platform::Network& Net() { return Platform::Platform::Current().network(); }

// What a bounded run shares with its thread; the thread keeps it alive after
// an abandoned wait has returned.
struct BoundedState {
  std::mutex mutex;
  std::condition_variable done;
  // finished and exitCode are written together under mutex by the thread, and the waiter reads
  // them under the same lock, so it never sees finished without the code that goes with it.
  bool finished = false;
  int32_t exitCode = -1;
  // Its token goes to the body; the waiter signals it only when it gives up.
  std::stop_source stop;
};

// The URL is copied into the lambda because the thread may outlive this call after a timeout.
// Success needs both a wait that ended in time and ProbeUrl's 1; a timeout or a failed thread
// start leaves exitCode at 0, which counts as no answer.
bool ProbeBounded(const char16_t* url, uint32_t timeoutMs) {
  int32_t exitCode = 0;
  const uint32_t wait = RunBounded(
      [u = WString(url)](std::stop_token stop) { return static_cast<int32_t>(ProbeUrl(u, stop)); },
      timeoutMs, &exitCode);
  return wait == WAIT_OBJECT_0 && exitCode == 1;
}

// inet_addr: one to four parts separated by dots, each decimal, octal (a
// leading 0) or hexadecimal (0x); the last part fills the remaining bytes.
// INADDR_NONE (255.255.255.255 itself included) is no address.
std::optional<uint32_t> InetAddr(std::string_view text) {
  uint64_t parts[4];
  int count = 0;
  size_t i = 0;
  for (;;) {
    // A fifth part, an empty string or text ending right after a dot fails here; for example
    // "1.2." comes back round with i at the end.
    if (count == 4 || i >= text.size()) return std::nullopt;
    int base = 10;
    if (text[i] == '0') {
      base = 8;
      // A lone leading 0 stays octal, and that 0 is then read as a digit; "0x" skips the prefix so
      // the hex digits start after it.
      if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) base = 16, i += 2;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
      const char c = text[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
      // Any character that is not a digit in this base ends the part; 99 marks non-hex characters
      // so they end every base. Example: "08" stops at '8' in octal, then fails the dot test.
      if (d >= base) break;
      v = v * base + d;
      // Checking after each digit keeps v within 32 bits plus one digit, so the 64-bit accumulator
      // cannot wrap.
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Only "0x" with no digits after it ends here, because an octal part always has its leading 0
    // counted.
    if (!digits && base != 8) return std::nullopt;
    parts[count++] = v;
    if (i == text.size()) break;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  uint64_t addr = 0;
  for (int k = 0; k < count - 1; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    addr |= parts[k] << (8 * (3 - k));
  }
  // Worked: "10.1" gives parts 10 and 1 with count 2, so the last part may fill 24 bits (lastMax
  // 0xFFFFFF) and the address is 0x0A000001, which Dotted prints as 10.0.0.1.
  const uint64_t lastMax = count == 1 ? 0xFFFFFFFFull : (1ull << (8 * (5 - count))) - 1;
  if (parts[count - 1] > lastMax) return std::nullopt;
  addr |= parts[count - 1];
  if (addr == 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(addr);
}

// Highest byte first, the same order InetAddr builds, so a parsed "0x7f.1" prints as 127.0.0.1.
std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsSystemConnected(uint32_t* flags) {
  const bool connected = Net().IsConnected();
  if (flags) *flags = connected ? INTERNET_CONNECTION_LAN : 0;
  return connected;
}

// If stop was already requested, the stop_callback runs Cancel at once in its constructor, so
// HttpGet's Attach sees the cancel and the transfer never starts. The callback is unregistered on
// return, before cancel goes out of scope.
uint32_t ProbeUrl(WStringView url, std::stop_token stop) {
  TransferCancel cancel;
  std::stop_callback onStop(stop, [&cancel] { cancel.Cancel(); });
  std::string body;
  return HttpGet(url, &body, &cancel) >= 0 ? 1 : 0;
}

namespace {

// Bounded work still running, abandoned or not: the program waits for it
// before it takes its platform and HTTP agent down.
std::mutex g_runningMutex;
// g_running goes up before a thread starts and down once when it ends or fails to start; the
// decrement that reaches zero notifies g_runningDone.
std::condition_variable g_runningDone;
int g_running = 0;

}  // namespace

bool WaitForBoundedWork(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_runningMutex);
  // The predicate is checked first, so this returns true at once when nothing runs, and spurious
  // wakeups are ignored.
  return g_runningDone.wait_for(lock, limit, [] { return g_running == 0; });
}

uint32_t RunBounded(std::function<int32_t(std::stop_token)> body, uint32_t timeoutMs,
                    int32_t* exitCode) {
  // Shared so that whichever of the waiter and the thread finishes last frees it; an abandoned
  // thread still writes into a live state.
  auto state = std::make_shared<BoundedState>();
  {
    std::lock_guard lock(g_runningMutex);
    // Counted before the thread exists, so WaitForBoundedWork cannot see zero between creation and
    // the thread's start.
    ++g_running;
  }
  try {
    std::thread([state, body = std::move(body)]() mutable {
      int32_t code = -1;
      try {
        // An exception from the body counts as -1, the same as no answer.
        code = body(state->stop.get_token());
      } catch (...) {
        code = -1;
      }
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->exitCode = code;
        state->done.notify_all();
      }
      std::lock_guard lock(g_runningMutex);
      if (--g_running == 0) g_runningDone.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      // std::thread throws std::system_error when no thread can be created; the count taken above
      // is given back here.
      std::lock_guard lock(g_runningMutex);
      if (--g_running == 0) g_runningDone.notify_all();
    }
    Platform::Platform::Current().debugOutput().Write(u"create thread failed.\r\n");
    return WAIT_FAILED;
  }
  std::unique_lock lock(state->mutex);
  // INFINITE waits without a limit. Otherwise wait_for returns the predicate's value at the
  // deadline, so a finish that lands right at the limit still counts.
  const bool finished = timeoutMs == INFINITE
                            ? (state->done.wait(lock, [&] { return state->finished; }), true)
                            : state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                   [&] { return state->finished; });
  // exitCode must be non-null when the work ends in time; it is left untouched on WAIT_TIMEOUT and
  // WAIT_FAILED.
  if (!finished) {
    // Abandoned: the work is told to stop, and what it answers later is
    // dropped with the state.
    lock.unlock();
    // The state lock was released first because request_stop runs stop callbacks, such as a
    // transfer cancel, on this thread, and the worker needs that mutex to record its end.
    state->stop.request_stop();
    return WAIT_TIMEOUT;
  }
  *exitCode = state->exitCode;
  return WAIT_OBJECT_0;
}

bool ProbePublicSite(uint32_t timeoutMs) { return ProbeBounded(kPublicSiteUrl, timeoutMs); }

bool ProbeConfigServer(uint32_t timeoutMs) { return ProbeBounded(kConfigServerUrl, timeoutMs); }

// The probes run one after another, so the worst case takes publicMs plus serverMs.
int32_t UpdateInternetState(uint32_t publicMs, uint32_t serverMs) {
  int32_t state = INTERNET_STATE_NONE;
  if (!IsSystemConnected(nullptr))
    state = INTERNET_STATE_NONE;
  else if (ProbePublicSite(publicMs))
    state = INTERNET_STATE_PUBLIC;
  else if (ProbeConfigServer(serverMs))
    state = INTERNET_STATE_BANK_SERVER;
  InternetState = state;
  return state;
}

bool CheckUrlReachable(WStringView url) {
  UrlComponents parts;
  // With 2048 per part, CrackUrl refuses a host, path or query of 2048 characters or more, since
  // each needs room for a terminating zero.
  parts.hostCapacity = parts.pathCapacity = parts.extraCapacity = 2048;
  if (CrackUrl(url, &parts) != ERROR_SUCCESS || parts.host.empty()) return false;
  return Net().CheckConnection(WideToUtf8(parts.host), parts.port, kReachabilityTimeoutMs) ==
         ERROR_SUCCESS;
}

std::vector<std::string> ResolveHost(const std::string& name) {
  std::vector<std::string> found;
  Platform::Network& net = Net();
  size_t i = 0;
  while (i < name.size() && !IsLetter(name[i])) ++i;
  bool entry = false;
  if (i < name.size()) {
    entry = net.ResolveName(name, &found) == ERROR_SUCCESS;
  } else if (auto addr = InetAddr(name)) {
    std::string official;
    entry = net.ResolveAddress(Dotted(*addr), &official, &found) == ERROR_SUCCESS;
  }
  // When neither lookup answered, any partial results are cleared and the direct A query supplies
  // at most its first record.
  if (!entry) {
    found.clear();
    std::vector<std::string> records;
    if (DnsQueryA(net, name, &records) == ERROR_SUCCESS && !records.empty())
      found.push_back(records.front());
  }
  return found;
}

}  // namespace Kestrane::Network
