/*
 * Runs a proxy auto-config script's FindProxyForURL(url, host) in the embedded Duktape engine when
 * the build has one, and otherwise supplies stubs that report no engine. RunProxyScript builds a
 * fresh heap for every call and stores the Network pointer in the heap stash, where dnsResolve
 * finds it. It then registers dnsResolve and myIpAddress, evaluates the helper library, evaluates
 * the script, and calls its FindProxyForURL. When TAVREL_DUKTAPE_TIME_CHECK is defined, the
 * deadline passed as heap user data is checked by tavrel_duk_exec_timeout below.
 */
#include "platform/linux/proxy_script.h"

#include <chrono>
#include <vector>

#include "platform/http_transport.h"
#include "platform/network.h"

#ifdef TAVREL_HAVE_DUKTAPE
#include <duktape.h>
#endif

#if defined(TAVREL_DUKTAPE_TIME_CHECK)
// The engine asks this every so many instructions with the heap's deadline;
// true stops the script.
extern "C" int tavrel_duk_exec_timeout(void* udata) {
  // udata is the deadline pointer RunProxyScript hands to duk_create_heap. A null pointer never
  // times out.
  const auto* until = static_cast<const std::chrono::steady_clock::time_point*>(udata);
  return until && std::chrono::steady_clock::now() >= *until ? 1 : 0;
}
#endif

namespace Kestrane::Platform {

#ifdef TAVREL_HAVE_DUKTAPE

namespace {

// The helper functions a proxy script may call, besides dnsResolve and
// myIpAddress which the program supplies.
constexpr const char kHelpers[] = R"JS(
function isPlainHostName(h) { return String(h).indexOf('.') < 0; }
function dnsDomainIs(h, d) {
  h = String(h); d = String(d);
  return h.length >= d.length && h.substring(h.length - d.length) == d;
}
function localHostOrDomainIs(h, hd) {
  h = String(h); hd = String(hd);
  return h == hd || (h.indexOf('.') < 0 && hd.indexOf(h + '.') == 0);
}
function isResolvable(h) { return dnsResolve(h) !== null; }
function dnsDomainLevels(h) { return String(h).split('.').length - 1; }
function __addr(a) {
  var p = String(a).split('.');
  if (p.length != 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^\d{1,3}$/.test(p[i])) return null;
    var v = parseInt(p[i], 10);
    if (v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}
function isInNet(h, pattern, mask) {
  var a = __addr(h) !== null ? h : dnsResolve(h);
  if (a === null) return false;
  var x = __addr(a), p = __addr(pattern), m = __addr(mask);
  if (x === null || p === null || m === null) return false;
  return ((x & m) >>> 0) == ((p & m) >>> 0);
}
function shExpMatch(s, p) {
  var r = '';
  p = String(p);
  for (var i = 0; i < p.length; i++) {
    var c = p.charAt(i);
    if (c == '*') r += '.*';
    else if (c == '?') r += '.';
    else if ('\\^$.|+()[]{}/'.indexOf(c) >= 0) r += '\\' + c;
    else r += c;
  }
  return new RegExp('^' + r + '$').test(String(s));
}
function __when(args) {
  var gmt = args.length > 0 && args[args.length - 1] === 'GMT';
  return { gmt: gmt, n: args.length - (gmt ? 1 : 0), d: new Date() };
}
function __inRange(x, lo, hi) { return lo <= hi ? (x >= lo && x <= hi) : (x >= lo || x <= hi); }
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function weekdayRange() {
  var t = __when(arguments);
  var day = t.gmt ? t.d.getUTCDay() : t.d.getDay();
  var a = __days.indexOf(String(arguments[0]).toUpperCase());
  if (a < 0) return false;
  if (t.n < 2) return day == a;
  var b = __days.indexOf(String(arguments[1]).toUpperCase());
  return b >= 0 && __inRange(day, a, b);
}
function timeRange() {
  var t = __when(arguments), a = arguments, d = t.d;
  var h = t.gmt ? d.getUTCHours() : d.getHours();
  var m = t.gmt ? d.getUTCMinutes() : d.getMinutes();
  var s = t.gmt ? d.getUTCSeconds() : d.getSeconds();
  if (t.n == 1) return h == a[0];
  if (t.n == 2) return a[0] <= a[1] ? (h >= a[0] && h < a[1]) : (h >= a[0] || h < a[1]);
  if (t.n == 4) return __inRange(h * 60 + m, a[0] * 60 + a[1], a[2] * 60 + a[3]);
  if (t.n == 6) return __inRange(h * 3600 + m * 60 + s, a[0] * 3600 + a[1] * 60 + a[2], a[3] * 3600 + a[4] * 60 + a[5]);
  return false;
}
function dateRange() {
  var t = __when(arguments), d = t.d;
  var now = { d: t.gmt ? d.getUTCDate() : d.getDate(), m: t.gmt ? d.getUTCMonth() : d.getMonth(),
              y: t.gmt ? d.getUTCFullYear() : d.getFullYear() };
  function kind(v) {
    if (typeof v == 'string') return __months.indexOf(v.toUpperCase()) >= 0 ? 'm' : null;
    return v > 31 ? 'y' : 'd';
  }
  function val(v, k) { return k == 'm' ? __months.indexOf(v.toUpperCase()) : v; }
  var k1 = kind(arguments[0]);
  if (k1 === null) return false;
  if (t.n == 1) return now[k1] == val(arguments[0], k1);
  if (t.n == 2 && kind(arguments[1]) === k1) return __inRange(now[k1], val(arguments[0], k1), val(arguments[1], k1));
  return false;
}
)JS";

// Reads back the pointer RunProxyScript stored under "network" in the heap stash. duk_pop_2 drops
// both the stash and the value, so the caller's stack is left as it was. Returns null when
// RunProxyScript was given no network.
Network* NetworkOf(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "network");
  auto* network = static_cast<Network*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return network;
}

// Backs the script's dnsResolve and, through it, the helpers isResolvable and isInNet. It answers
// only the first address. It pushes null when there is no network, when ResolveName returns
// nonzero, or when the list is empty. Returning 1 tells the engine the top of the stack is the
// result.
duk_ret_t DnsResolve(duk_context* ctx) {
  std::string name = duk_safe_to_string(ctx, 0);
  Network* network = NetworkOf(ctx);
  std::vector<std::string> addresses;
  if (network && network->ResolveName(name, &addresses) == 0 && !addresses.empty()) {
    duk_push_string(ctx, addresses.front().c_str());
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

// Every script gets the loopback address as the host's own address.
duk_ret_t MyIpAddress(duk_context* ctx) {
  duk_push_string(ctx, "127.0.0.1");
  return 1;
}

// Destroys the heap on every return path of RunProxyScript, including the early error returns.
struct Heap {
  duk_context* ctx;
  ~Heap() {
    if (ctx) duk_destroy_heap(ctx);
  }
};

// A script gets this long; one that never returns is stopped (the engine
// throws) and counts as a script that failed.
constexpr std::chrono::seconds kScriptTimeLimit{3};

}  // namespace

bool ProxyScriptEngineAvailable() { return true; }

// True only in builds compiled with the time-check hook above.
bool ProxyScriptTimeLimited() {
#if defined(TAVREL_DUKTAPE_TIME_CHECK)
  return true;
#else
  return false;
#endif
}

int32_t RunProxyScript(std::string_view script, const std::string& url, const std::string& host,
                       Network* network, std::string* result) {
  auto deadline = std::chrono::steady_clock::now() + kScriptTimeLimit;
  // The fourth argument is the heap's user data, which the time-check hook reads as the deadline.
  // deadline is declared before heap, so it outlives the heap that points at it.
  Heap heap{duk_create_heap(nullptr, nullptr, nullptr, &deadline, nullptr)};
  duk_context* ctx = heap.ctx;
  if (!ctx) return ERROR_NOT_ENOUGH_MEMORY;
  // The pointer is kept in the stash rather than as a global, so a script cannot reach or
  // overwrite it by name.
  duk_push_heap_stash(ctx);
  duk_push_pointer(ctx, network);
  duk_put_prop_string(ctx, -2, "network");
  duk_pop(ctx);
  duk_push_c_function(ctx, &DnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, &MyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  // A failure in the built-in helpers is reported as an internal error, apart from the script's
  // own faults.
  if (duk_peval_lstring(ctx, kHelpers, sizeof kHelpers - 1) != 0)
    return ERROR_WINHTTP_INTERNAL_ERROR;
  duk_pop(ctx);
  // A script that fails to compile, throws while running its top level, or is stopped by the time
  // limit all land here.
  if (duk_peval_lstring(ctx, script.data(), script.size()) != 0)
    return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  duk_pop(ctx);
  duk_get_global_string(ctx, "FindProxyForURL");
  // A script that defines no FindProxyForURL function is rejected before any call.
  if (!duk_is_function(ctx, -1)) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  // Calls with url and host as the two arguments. A thrown error, or an answer such as undefined
  // or a number, counts as a bad script.
  if (duk_pcall(ctx, 2) != 0 || !duk_is_string(ctx, -1)) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  duk_size_t n = 0;
  // Taking the length keeps the whole answer even if it contains NUL bytes.
  const char* text = duk_get_lstring(ctx, -1, &n);
  result->assign(text, n);
  return ERROR_SUCCESS;
}

#else

bool ProxyScriptEngineAvailable() { return false; }
bool ProxyScriptTimeLimited() { return false; }

// Without an engine, every script is reported as bad, whatever its text.
int32_t RunProxyScript(std::string_view, const std::string&, const std::string&, Network*,
                       std::string*) {
  return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
}

#endif

}  // namespace Kestrane::Platform
