// How far the network reaches: not at all, only to the bank's download
// server, or to the public internet; the bounded-time probes behind that
// answer, the bounded run of the configuration loader, a reachability test
// and host name resolution for the DNS checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Network {

using Platform::WString;
using Platform::WStringView;

// Values of InternetState.
enum : int32_t {
  INTERNET_STATE_NONE = 0,         // no connection, or neither probe answered
  INTERNET_STATE_BANK_SERVER = 1,  // the bank's download server answered, the public site did not
  INTERNET_STATE_PUBLIC = 2,       // the public web site answered
};

// The last answer of a connectivity check; 0 until the first one.
extern std::atomic<int32_t> InternetState;

// The probed addresses: a large public portal's home page, and the item
// document on the bank's download server (also the default "ConfigUrl").
extern const char16_t kPublicSiteUrl[];
extern const char16_t kConfigServerUrl[];

// InternetGetConnectedState. `flags`, when given, gets the connection kind.
bool IsSystemConnected(uint32_t* flags);

// The body of a probe thread: 1 when HttpGet of the URL answers 0 or more,
// else 0. The body is discarded. `stop` cancels the transfer.
uint32_t ProbeUrl(WStringView url, std::stop_token stop = {});
// ProbeUrl on a thread of its own, waited for up to timeoutMs. At the limit the
// probe is abandoned: its transfer is cancelled, its answer discarded.
bool ProbePublicSite(uint32_t timeoutMs);
bool ProbeConfigServer(uint32_t timeoutMs);

// Runs `body` on a thread of its own and waits up to timeoutMs for it.
// WAIT_OBJECT_0 with *exitCode set when it ended in time; WAIT_TIMEOUT when
// it was abandoned (its stop token is then signalled, and whatever it answers
// later is discarded); WAIT_FAILED when no thread could be started (the
// debug output gets "create thread failed.\r\n").
uint32_t RunBounded(std::function<int32_t(std::stop_token)> body, uint32_t timeoutMs,
                    int32_t* exitCode);

// Waits up to `limit` until no bounded work runs any more (abandoned work
// has been told to stop, so it ends soon); false at the limit. Called before
// the program takes down what that work uses.
bool WaitForBoundedWork(std::chrono::milliseconds limit);

// The configuration loader run bounded: true when it ended within timeoutMs
// with 0 or more. The loader is any callable taking the URL, and optionally
// a std::stop_token that is signalled when the wait gave up on it; an
// abandoned loader must publish nothing.
template <typename Loader>
bool RunConfigLoaderBounded(Loader loader, WStringView url, uint32_t timeoutMs) {
  std::function<int32_t(std::stop_token)> body;
  if constexpr (std::is_invocable_v<Loader&, WStringView, std::stop_token>)
    body = [loader = std::move(loader), u = WString(url)](std::stop_token stop) mutable {
      return static_cast<int32_t>(loader(WStringView(u), stop));
    };
  else
    body = [loader = std::move(loader), u = WString(url)](std::stop_token) mutable {
      return static_cast<int32_t>(loader(WStringView(u)));
    };
  int32_t exitCode = -1;
  return RunBounded(std::move(body), timeoutMs, &exitCode) == Platform::WAIT_OBJECT_0 &&
         exitCode >= 0;
}

// 0 when not connected; 2 when the public site answers within publicMs; else
// 1 when the bank's server answers within serverMs; else 0. Stored in
// InternetState.
int32_t UpdateInternetState(uint32_t publicMs, uint32_t serverMs);

// InternetCheckConnection with FLAG_ICC_FORCE_CONNECTION: a connection to the
// URL's host and port can be made.
bool CheckUrlReachable(WStringView url);

// IPv4 addresses of a host name, or of a dotted address by reverse lookup,
// with a direct DNS A query as the last resort. Empty when nothing resolves.
std::vector<std::string> ResolveHost(const std::string& name);

}  // namespace Kestrane::Network
