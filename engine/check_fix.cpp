#include "engine/check_fix.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/check_fix_cfca.h"
#include "engine/check_fix_compatibility.h"
#include "engine/check_fix_dns.h"
#include "engine/check_fix_file.h"
#include "engine/check_fix_host.h"
#include "engine/check_fix_iehomepage.h"
#include "engine/check_fix_registry.h"
#include "engine/check_fix_service.h"
#include "engine/check_fix_trust.h"
#include "engine/check_fix_url.h"
#include "engine/item_install.h"
#include "inspect/os_info.h"
#include "platform/files.h"
#include "platform/openssl_holders.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using Platform::Files;

constexpr size_t kMaxPath = 260;

struct HandlerTable {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<ICheckFix>, std::less<>> handlers;

  HandlerTable() {
    // The kinds that exist so far; the others register themselves.
    handlers.emplace("registry", std::make_unique<CheckFixRegistry>());
    handlers.emplace("clsid", std::make_unique<CheckFixCOM>());
    handlers.emplace("host", std::make_unique<CheckFixHost>());
    handlers.emplace("dns", std::make_unique<CheckFixDns>());
    handlers.emplace("trust", std::make_unique<CheckFixTrust>());
    handlers.emplace("cfca", std::make_unique<CheckFixCFCA>());
    handlers.emplace("url", std::make_unique<CheckFixUrl>());
    handlers.emplace("iehomepage", std::make_unique<CheckFixIEHomepage>());
    handlers.emplace("compatibility", std::make_unique<CheckFixCompatibilityView>());
    handlers.emplace("service", std::make_unique<CheckFixService>());
    handlers.emplace("file", std::make_unique<CheckFixFile>());
    handlers.emplace("install", std::make_unique<ItemInstall>());
    handlers.emplace("uninstall", std::make_unique<ItemUninstall>());
  }
};

HandlerTable& Table() {
  static HandlerTable table;
  return table;
}

}  // namespace

ICheckFix* FindHandler(std::string_view keyword) {
  HandlerTable& table = Table();
  std::lock_guard g(table.lock);
  auto it = table.handlers.find(keyword);
  return it == table.handlers.end() ? nullptr : it->second.get();
}

void RegisterHandler(std::string keyword, std::unique_ptr<ICheckFix> handler) {
  HandlerTable& table = Table();
  std::lock_guard g(table.lock);
  table.handlers[std::move(keyword)] = std::move(handler);
}

int32_t CheckEntries(ICheckFix& handler, ConfigEntry* entries, size_t count, bool stop) {
  int32_t r = handler.BeginCheck();
  if (r != kCheckOk) return r;
  for (size_t i = 0; i < count; ++i) entries[i].lastResult = 0;
  bool repairNeeded = false;
  int32_t error = kCheckOk;
  bool failed = false;
  for (size_t i = 0; i < count; ++i) {
    int32_t d = handler.CheckEntry(entries[i]);
    entries[i].lastResult = d;
    if (d == kCheckNeedsUpdate) repairNeeded = true;
    if (d != kCheckNeedsUpdate && d != kCheckOk) {
      if (stop) return d;
      error = d;
      failed = true;
    }
  }
  if (failed) return error;
  int32_t e = handler.EndCheck();
  if (e != kCheckOk) return e;
  return repairNeeded ? kCheckNeedsUpdate : kCheckOk;
}

int32_t FixEntries(ICheckFix& handler, ConfigEntry* entries, size_t count) {
  int32_t r = handler.BeginFix();
  if (r != kCheckOk) return r;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].lastResult == kCheckOk) continue;
    int32_t d = handler.FixEntry(entries[i]);
    entries[i].lastResult = d;
    if (d != kCheckOk) return d;
  }
  return handler.EndFix();
}

int32_t CheckGroup(ConfigGroup& group, bool stop) {
  ICheckFix* handler = FindHandler(group.type);
  if (!handler) return kCheckNoHandler;
  return CheckEntries(*handler, group.entries.data(), group.entries.size(), stop);
}

int32_t RepairGroup(ConfigGroup& group) {
  ICheckFix* handler = FindHandler(group.type);
  if (!handler) return kCheckNoHandler;
  return FixEntries(*handler, group.entries.data(), group.entries.size());
}

WString ExpandPath(WStringView text) {
  if (text.empty()) return WString();
  WString expanded = Platform::Platform::Current().environment().Expand(text);
  // A path cut at the buffer's end would name some other file.
  if (expanded.size() >= kMaxPath) return WString();
  return expanded;
}

bool FileExists(WStringView path) {
  if (path.empty()) return false;
  uint32_t attributes = Platform::Platform::Current().files().GetAttributes(path);
  return attributes != Platform::INVALID_FILE_ATTRIBUTES &&
         !(attributes & Platform::FILE_ATTRIBUTE_DIRECTORY);
}

std::string FileDigestHex(WStringView path, DigestKind kind) {
  std::string hostPath;
  if (Platform::Platform::Current().files().MapPath(path, &hostPath) != Platform::ERROR_SUCCESS)
    return std::string();
  // "e": close-on-exec, so a started program never inherits the descriptor.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(hostPath.c_str(), "rbe"), &std::fclose);
  if (!file) return std::string();
  Platform::Ssl::MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha1();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::string();
  std::array<unsigned char, 64 * 1024> buffer;
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return std::string();
    if (n < buffer.size()) break;
  }
  // A folder opens but does not read: that is no file.
  if (std::ferror(file.get())) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::string();
  return Platform::HexEncode(std::span<const uint8_t>(digest, length));
}

int32_t AtoiLike(std::string_view text) { return Platform::ReadDecimalInt32(text); }

RequiredVersion ParseRequiredVersion(std::string_view text) {
  RequiredVersion required;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (!text.empty() && !isDigit(text[0])) {
    bool orEqual = text.size() > 1 && text[1] == '=';
    if (text[0] == '<')
      required.op = orEqual ? VersionOp::AtMost : VersionOp::Less;
    else if (text[0] == '>')
      required.op = orEqual ? VersionOp::AtLeast : VersionOp::Greater;
    while (i < text.size() && !isDigit(text[i])) ++i;
  }
  uint32_t numbers[4] = {};
  for (int n = 0; n < 4 && i < text.size(); ++n) {
    numbers[n] = static_cast<uint32_t>(AtoiLike(text.substr(i)));
    size_t dot = text.find('.', i);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  required.ms = (numbers[0] << 16) | (numbers[1] & 0xFFFF);
  required.ls = (numbers[2] << 16) | (numbers[3] & 0xFFFF);
  return required;
}

bool VersionSatisfies(const RequiredVersion& required, uint32_t ms, uint32_t ls) {
  // 0: the same; 1: the file is newer than required; 3: the file is older.
  int relation = 0;
  if (required.ms != ms)
    relation = required.ms < ms ? 1 : 3;
  else if (required.ls != ls)
    relation = required.ls < ls ? 1 : 3;
  switch (required.op) {
    case VersionOp::AtLeast:
      return relation != 3;
    case VersionOp::AtMost:
      return relation != 1;
    default:
      return relation == static_cast<int>(required.op);
  }
}

int32_t VerifyFile(const ConfigEntry& entry, WStringView path) {
  if (!FileExists(path)) return kCheckFailed;
  const std::string& version = GetAttribute(entry, "version");
  if (!version.empty()) {
    Platform::FileVersion fv;
    if (Platform::Platform::Current().files().GetFileVersion(path, &fv) != Platform::ERROR_SUCCESS)
      return kCheckNeedsUpdate;
    uint32_t ms = (uint32_t(fv.major) << 16) | fv.minor;
    uint32_t ls = (uint32_t(fv.build) << 16) | fv.revision;
    if (!VersionSatisfies(ParseRequiredVersion(version), ms, ls)) return kCheckNeedsUpdate;
  }
  const std::string& md5 = GetAttribute(entry, "md5");
  if (!md5.empty() && Platform::AsciiLower(md5) != FileDigestHex(path, DigestKind::Md5))
    return kCheckNeedsUpdate;
  const std::string& sha1 = GetAttribute(entry, "sha1");
  if (!sha1.empty() && Platform::AsciiLower(sha1) != FileDigestHex(path, DigestKind::Sha1))
    return kCheckNeedsUpdate;
  return kCheckOk;
}

Wow64Scope::Wow64Scope(const ConfigEntry& entry) {
  if (GetAttribute(entry, "bit") != "64" || !System::IsWow64()) return;
  active_ = true;
  viewFlag_ = Platform::KEY_WOW64_64KEY;
  // The previous state is kept here rather than program-wide, so scopes on
  // two threads, or one inside another, each restore their own.
  previous_ = Platform::Platform::Current().files().SetThreadRedirection(false);
}

Wow64Scope::~Wow64Scope() {
  if (active_) Platform::Platform::Current().files().SetThreadRedirection(previous_);
}

}  // namespace Kestrane::Assistant
