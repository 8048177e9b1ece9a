#include "tools/tavrelctl/cache_command.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "platform/emulated/backends.h"
#include "platform/inet_cache.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using namespace Platform;

// The longest address the browser takes.
constexpr size_t kMaxUrl = 2083;
// FILETIME ticks (100 ns) from 1601 to the Unix epoch.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

std::string KindOf(uint32_t type) {
  if (type & URLHISTORY_CACHE_ENTRY) return "history";
  if (type & COOKIE_CACHE_ENTRY) return "cookie";
  if (type & NORMAL_CACHE_ENTRY) return "normal";
  return "other";
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

void Show(std::ostream& out, const UrlCacheRecord& r) {
  out << KindOf(r.type) << " " << WideToUtf8(r.sourceUrl) << "\n  type " << Hex(r.type);
  if ((r.type & COOKIE_CACHE_ENTRY) && r.expireTime == 0) out << ", session";
  if (r.inUse) out << ", in use";
  if (!r.groups.empty()) {
    out << ", groups";
    for (GROUPID g : r.groups) out << " " << g;
  }
  out << "\n";
}

// scheme://host[:port][/...] with no blank or control character; the host
// (without its port), or an empty text and the reason.
std::string HostOf(const std::string& url, std::string* why) {
  if (url.size() > kMaxUrl) {
    *why = "longer than " + std::to_string(kMaxUrl) + " characters";
    return {};
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) {
      *why = "an address has no blanks or control characters";
      return {};
    }
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0 ||
      url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") <
          scheme) {
    *why = "not an address (scheme://host/...)";
    return {};
  }
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? end : end - start);
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (host.empty()) *why = "the address names no host";
  return host;
}

int Fail(std::ostream& err, const std::string& what) {
  err << "tavrelctl cache: " << what << "\n";
  return 1;
}

}  // namespace

int RunCacheCommand(const std::string& stateFile, const MachineProfile& profile,
                    const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"the emulated PC's browser state", "tavrelctl cache"};
  app.require_subcommand(1);
  auto* list = app.add_subcommand("list", "entries, groups, SSL sessions and switches");

  std::string url, type = "normal", setting, value;
  std::vector<GROUPID> groups;
  bool session = false, inUse = false;
  auto* add = app.add_subcommand("add", "an entry of the URL cache, or an SSL session");
  add->add_option("URL", url, "the address")->required();
  add->add_option("--type", type, "normal (default), cookie, history or ssl")
      ->check(CLI::IsMember({"normal", "cookie", "history", "ssl"}));
  add->add_flag("--session", session, "a cookie that ends with the browser session");
  add->add_flag("--in-use", inUse, "a program holds the entry: it cannot be deleted");
  add->add_option("--group", groups, "a cache group the entry belongs to (from group add)")
      ->allow_extra_args(false);

  auto* group = app.add_subcommand("group", "cache groups");
  group->require_subcommand(1);
  auto* groupAdd = group->add_subcommand("add", "a new cache group; prints its id");

  auto* set = app.add_subcommand("set", "a switch of the machine");
  set->add_option("SETTING", setting, "sslemptycache")
      ->required()
      ->check(CLI::IsMember({"sslemptycache"}));
  set->add_option("VALUE", value, "on, off or profile")
      ->required()
      ->check(CLI::IsMember({"on", "off", "profile"}));

  if (!args.empty() && args[0].rfind("-", 0) != 0 && args[0] != "list" && args[0] != "add" &&
      args[0] != "group" && args[0] != "set")
    return Fail(err, "no command " + args[0].substr(0, 40) + " (list, add, group add, set)");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 1;
  }

  if (list->parsed()) {
    InetCacheState s;
    if (int32_t e = ReadInetCacheState(stateFile, &s))
      return Fail(err, "cannot read the browser state in " + stateFile + " (error " +
                           std::to_string(e) + ")");
    for (const auto& r : s.entries) Show(out, r);
    for (GROUPID g : s.groups) out << "group " << g << "\n";
    for (const auto& host : s.sslSessions) out << "ssl " << WideToUtf8(host) << "\n";
    bool exported = s.sslEmptyCacheExport == SslEmptyCacheExport::Profile
                        ? SslEmptyCacheByProfile(profile.version)
                        : s.sslEmptyCacheExport == SslEmptyCacheExport::Present;
    out << "sslemptycache " << (exported ? "on" : "off") << " ("
        << (s.sslEmptyCacheExport == SslEmptyCacheExport::Profile ? "profile" : "staged")
        << ")\nbrowser-sessions-ended " << s.browserSessionsEnded << "\n";
    return 0;
  }

  if (groupAdd->parsed()) {
    GROUPID g = 0;
    if (int32_t e = StageUrlCacheGroup(stateFile, &g))
      return Fail(err, "cannot add a group (error " + std::to_string(e) + ")");
    out << "group " << g << "\n";
    return 0;
  }

  if (set->parsed()) {
    SslEmptyCacheExport v = value == "on"    ? SslEmptyCacheExport::Present
                            : value == "off" ? SslEmptyCacheExport::Missing
                                             : SslEmptyCacheExport::Profile;
    if (int32_t e = StageSslEmptyCacheExport(stateFile, v))
      return Fail(err, "cannot set " + setting + " (error " + std::to_string(e) + ")");
    out << setting << " " << value << "\n";
    return 0;
  }

  std::string why;
  const std::string host = HostOf(url, &why);
  if (host.empty()) return Fail(err, "cannot add " + url.substr(0, 80) + ": " + why);
  if (session && type != "cookie") return Fail(err, "--session is for a cookie (--type cookie)");
  if (type == "ssl") {
    if (AsciiLower(url.substr(0, 8)) != "https://")
      return Fail(err, "an SSL session needs an https address, not " + url.substr(0, 80));
    if (inUse || !groups.empty())
      return Fail(err, "an SSL session is no cache entry: no --in-use or --group");
    if (int32_t e = StageSslSession(stateFile, Utf8ToWide(host)))
      return Fail(err, "cannot add the SSL session (error " + std::to_string(e) + ")");
    out << "ssl " << AsciiLower(host) << "\n";
    return 0;
  }
  const WString wide = Utf8ToWide(url);
  const WString user = Utf8ToWide(profile.userName);
  UrlCacheRecord r;
  r.groups = groups;
  r.inUse = inUse;
  if (type == "cookie") {
    r.type = COOKIE_CACHE_ENTRY;
    r.sourceUrl = CookieCacheUrl(user, wide);
    if (!session) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      r.expireTime = kUnixEpochTicks + static_cast<uint64_t>(now + 365LL * 86400) * 10000000ull;
    }
  } else if (type == "history") {
    r.type = URLHISTORY_CACHE_ENTRY;
    r.sourceUrl = HistoryCacheUrl(user, wide);
  } else {
    r.sourceUrl = wide;
    r.headerInfo = u"HTTP/1.1 200 OK\r\n\r\n";
  }
  if (int32_t e = StageUrlCacheEntry(stateFile, r)) {
    if (e == ERROR_FILE_NOT_FOUND) return Fail(err, "no such cache group (add one with group add)");
    return Fail(err, "cannot add " + url.substr(0, 80) + " (error " + std::to_string(e) + ")");
  }
  Show(out, r);
  return 0;
}

}  // namespace Kestrane::Tools
