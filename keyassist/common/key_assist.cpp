/*
 * Answers the key-assist calls about a token through a PKCS#11 module held by CP11Wrapper. The
 * library opens its own platform on first need and makes it current. InitializeFromConfig or
 * EnsureFixedModule must load a module before the token calls can do more than fail. Each token
 * call passes Guard and then reads the first token; the certificate checks share WalkCertificates,
 * which hands each decoded certificate to a step along with a context. Negative codes mark setup
 * failures, 0 success, and 1 a negative answer.
 */
#include "keyassist/common/key_assist.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "keyassist/common/ini_file.h"
#include "keyassist/common/module_table.h"
#include "platform/certificates.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host_process.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace Kestrane::KeyAssist {

namespace {

// The library's platform lives as long as the library. It is the library's
// own: its copy of the platform code is not shared with the host program.
struct LibraryPlatformHolder {
  std::unique_ptr<Platform::Platform> platform;
  // The current platform is cleared only while it is still this one, so a platform made current
  // elsewhere is left alone.
  ~LibraryPlatformHolder() {
    if (Platform::Platform::CurrentOrNull() == platform.get())
      Platform::Platform::SetCurrent(nullptr);
  }
};

LibraryPlatformHolder& Holder() {
  static LibraryPlatformHolder holder;
  return holder;
}

std::string HostProgramName() {
  std::string name = Platform::RunningProgramName();
  // An empty running-program name falls back to a fixed name, so OpenForLibrary always gets one.
  return name.empty() ? std::string("tavrel_assistant") : name;
}

constexpr CK_ULONG kMaxCertificateBytes = 1 << 20;

// Steps of a certificate walk, per certificate found.
using CertificateStep = bool (*)(void* context, const Platform::CertificateInfo& cert,
                                 uint32_t index);

// Walks the certificates of the first token: -3 when no session opens, -4
// when a value does not decode, else 0 with `count` set. A read error ends
// the walk with what was counted.
int32_t WalkCertificates(CP11Wrapper& wrapper, uint32_t* count, CertificateStep step,
                         void* context) {
  *count = 0;
  CK_FUNCTION_LIST* f = wrapper.Functions();
  P11Session session(f, wrapper.FirstToken().slotId);
  if (session.result() != CKR_OK) return -3;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &certClass, sizeof certClass};
  f->C_FindObjectsInit(session.handle(), &search, 1);
  int32_t answer = 0;
  for (;;) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    // The walk takes one object per call and ends at the first failure or when none is left.
    if (f->C_FindObjects(session.handle(), &object, 1, &found) != CKR_OK || found == 0) break;
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    // This first read, with no buffer, only learns the value's length; the second read fills a
    // buffer of that length.
    if (f->C_GetAttributeValue(session.handle(), object, &value, 1) != CKR_OK) break;
    // A certificate is a few kilobytes: a module announcing more is lying,
    // and believing it would cost that much memory (or throw past us).
    if (value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > kMaxCertificateBytes)
      break;
    std::vector<uint8_t> bytes;
    try {
      bytes.assign(value.ulValueLen, 0);
    } catch (const std::bad_alloc&) {
      break;
    }
    value.pValue = bytes.data();
    if (f->C_GetAttributeValue(session.handle(), object, &value, 1) != CKR_OK) break;
    // A second length larger than the buffer ends the walk; a smaller one shrinks the bytes to
    // what was written.
    if (value.ulValueLen > bytes.size()) break;
    bytes.resize(value.ulValueLen);
    Platform::CertificateInfo cert;
    if (Platform::DecodeCertificate(bytes.data(), bytes.size(), &cert) != Platform::ERROR_SUCCESS) {
      answer = -4;
      break;
    }
    // The index passed to the step counts from 1, and the step's answer is not looked at.
    ++*count;
    step(context, cert, *count);
  }
  // FindObjectsFinal follows every FindObjectsInit, whether the walk ended normally or on an
  // error.
  f->C_FindObjectsFinal(session.handle());
  return answer;
}

// The common guard: -1 without module, -2 without token, else 0.
int32_t Guard(CP11Wrapper& wrapper) {
  if (!wrapper.IsModuleLoaded()) return -1;
  if (wrapper.EnumerateTokens() != CKR_OK) return -2;
  return 0;
}

FileTime ToFileTimeRecord(std::chrono::system_clock::time_point t) {
  uint64_t v = Platform::ToFileTime(t);
  return FileTime{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

}  // namespace

Platform::Platform* LibraryPlatform() {
  LibraryPlatformHolder& holder = Holder();
  // A failed open leaves the holder empty, so the next call tries again.
  if (!holder.platform) {
    std::string error;
    holder.platform = Platform::Platform::OpenForLibrary(HostProgramName(), &error);
    if (!holder.platform) return nullptr;
    Platform::Platform::SetCurrent(holder.platform.get());
  }
  return holder.platform.get();
}

Platform::Modules* LibraryModules() {
  Platform::Platform* p = LibraryPlatform();
  return p ? &p->modules() : nullptr;
}

int32_t InitializeFromConfig(CP11Wrapper& wrapper) {
  std::string moduleName;
  if (Platform::Platform* p = LibraryPlatform()) {
    Platform::WString folder = p->files().CurrentDirectory();
    // GetCurrentDirectoryA into 260 characters: a longer folder gives none.
    if (folder.size() < kModuleNameCapacity) {
      std::string content;
      if (p->files().ReadFile(folder + u"\\" + Platform::W(kConfigFile), &content) ==
          Platform::ERROR_SUCCESS)
        moduleName = ProfileString(content, kConfigSection, kConfigKey, "", kModuleNameCapacity);
    }
  }
  wrapper.ModuleName = moduleName;
  // Only a module found in the table sets CspName and MutexPrefix; otherwise they keep what they
  // held.
  if (const ModuleRow* row = FindModuleRow(wrapper.ModuleName)) {
    wrapper.CspName = std::string(row->cspName);
    wrapper.MutexPrefix = std::string(row->mutexPrefix);
  }
  return wrapper.LoadModule() == CKR_OK ? 0 : -1;
}

bool EnsureFixedModule(CP11Wrapper& wrapper) {
  // A module that is already loaded is kept as it is; only an unloaded wrapper is switched to the
  // fixed module.
  if (wrapper.IsModuleLoaded()) return true;
  wrapper.ModuleName = std::string(kVexa3000Module);
  wrapper.CspName = std::string(kVexa3000Csp);
  wrapper.MutexPrefix = std::string(kVexa3000MutexPrefix);
  return wrapper.LoadModule() == CKR_OK;
}

int32_t CheckSoftwareEnv(CP11Wrapper& wrapper) {
  if (!wrapper.IsModuleLoaded()) return -1;
  Platform::Platform* p = LibraryPlatform();
  if (!p) return -2;
  if (p->certificates().AcquireContext(wrapper.CspName, Platform::PROV_RSA_FULL,
                                       Platform::CRYPT_VERIFYCONTEXT) != Platform::ERROR_SUCCESS)
    return -2;
  std::unique_ptr<Platform::MutexHandle> mutex;
  Platform::WString name =
      Platform::Utf8ToWide(wrapper.MutexPrefix + std::string(kRegistrationMutexSuffix));
  // -1 without a module, -2 without a platform or provider context, -3 when the registration mutex
  // does not open; the mutex is only opened, not held.
  if (p->processes().OpenMutex(name, &mutex) != Platform::ERROR_SUCCESS || !mutex) return -3;
  return 0;
}

int32_t CheckKeyExists(CP11Wrapper& wrapper, KeyModel model) {
  // With a module loaded, token enumeration decides; otherwise a device search does, using the
  // answer bytes of the configured module's row only for Vexa2000.
  if (wrapper.IsModuleLoaded()) return wrapper.EnumerateTokens() == CKR_OK ? 0 : 1;
  if (!LibraryPlatform()) return 1;
  std::optional<AnswerBytes> answer;
  if (model == KeyModel::Vexa2000) {
    if (const ModuleRow* row = FindModuleRow(wrapper.ModuleName)) answer = row->answer;
  }
  return FindKeyDevice(model, answer) == kKeyDeviceFound ? 0 : 1;
}

int32_t CheckKeyLock(CP11Wrapper& wrapper) {
  if (int32_t g = Guard(wrapper)) return g;
  PinStateQuery query = wrapper.PinState();
  if (!query) return -1;
  uint8_t record[8] = {};
  if (query(wrapper.FirstToken().slotId, record) != CKR_OK) return -1;
  // Only byte 3 of the eight-byte record decides: zero gives 0, anything else 1.
  return record[3] == 0 ? 0 : 1;
}

int32_t CheckKeyCertValid(CP11Wrapper& wrapper, FileTime* notBefore, FileTime* notAfter,
                          uint32_t* count) {
  if (int32_t g = Guard(wrapper)) return g;
  struct Context {
    FileTime* notBefore;
    FileTime* notAfter;
    Platform::Clock::TimePoint now;
    bool invalid = false;
  } context{notBefore, notAfter, {}};
  Platform::Platform* p = LibraryPlatform();
  context.now = p ? p->clock().Now() : std::chrono::system_clock::now();
  uint32_t n = 0;
  int32_t walk = WalkCertificates(
      wrapper, &n,
      [](void* c, const Platform::CertificateInfo& cert, uint32_t index) {
        auto* ctx = static_cast<Context*>(c);
        // The arrays are written at index - 1, so a caller passing them must size them for every
        // certificate, as TN_1::GetCertDates does after a first call that learns the count.
        if (ctx->notBefore) ctx->notBefore[index - 1] = ToFileTimeRecord(cert.notBefore);
        if (ctx->notAfter) ctx->notAfter[index - 1] = ToFileTimeRecord(cert.notAfter);
        using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
        // Whole days, truncated toward zero.
        int64_t sinceStart = std::chrono::duration_cast<Days>(ctx->now - cert.notBefore).count();
        int64_t untilEnd = std::chrono::duration_cast<Days>(cert.notAfter - ctx->now).count();
        // Truncation toward zero: a certificate starting in 12 hours gives sinceStart 0 and
        // passes, one starting in 36 hours gives -1 and fails, and one ending in 20 hours gives
        // untilEnd 0 and fails.
        if (sinceStart < 0 || untilEnd <= 0) ctx->invalid = true;
        return true;
      },
      &context);
  if (walk != 0) return walk;
  if (count) *count = n;
  // 1 when no certificate is found or any one is outside its dates; count is written only when the
  // walk succeeded.
  return n == 0 || context.invalid ? 1 : 0;
}

int32_t CheckKeyCertReg(CP11Wrapper& wrapper) {
  if (int32_t g = Guard(wrapper)) return g;
  struct Context {
    Platform::Platform* platform;
    uint32_t registered = 0;
  } context{LibraryPlatform()};
  uint32_t n = 0;
  int32_t walk = WalkCertificates(
      wrapper, &n,
      [](void* c, const Platform::CertificateInfo& cert, uint32_t) {
        auto* ctx = static_cast<Context*>(c);
        if (!ctx->platform) return true;
        std::vector<std::vector<uint8_t>> store;
        // A store that cannot be opened registers nothing.
        if (ctx->platform->certificates().EnumCertificates(
                Platform::StoreLocation::CurrentUser, u"MY", &store) != Platform::ERROR_SUCCESS)
          return true;
        for (const auto& encoded : store) {
          // A certificate counts as registered when its encoded bytes exactly equal one in the
          // store; the break counts it once even if the store holds duplicates.
          if (encoded == cert.encoded) {
            ++ctx->registered;
            break;
          }
        }
        return true;
      },
      &context);
  if (walk != 0) return walk;
  if (n == 0) return -1;
  // 1 when any token certificate is missing from the user's MY store; -1 when the token holds
  // none.
  return context.registered < n ? 1 : 0;
}

int32_t GetKeySerialNumber(CP11Wrapper& wrapper, char* buffer, uint32_t* length) {
  if (int32_t g = Guard(wrapper)) return g;
  if (!length) return 1;
  const std::string& serial = wrapper.FirstToken().serialNumber;
  // A null buffer asks only for the length, and no terminator is written; a buffer that is too
  // small answers 1 with *length unchanged. For example, an 8-character serial with *length 256
  // copies 8 bytes and sets *length to 8.
  if (buffer) {
    if (*length < serial.size()) return 1;
    std::memcpy(buffer, serial.data(), serial.size());
  }
  *length = static_cast<uint32_t>(serial.size());
  return 0;
}

int32_t ChangeUserPin(CP11Wrapper& wrapper, const char* oldPin, uint32_t oldLength,
                      const char* newPin, uint32_t newLength) {
  if (int32_t g = Guard(wrapper)) return g;
  CK_FUNCTION_LIST* f = wrapper.Functions();
  // The session is closed again when this returns, so that no logged-in
  // session outlives the call.
  P11Session session(f, wrapper.FirstToken().slotId);
  if (session.result() != CKR_OK) return -1;
  std::vector<CK_UTF8CHAR> oldCopy, newCopy;
  try {
    // Null PINs become empty ones; the copies give C_Login and C_SetPIN writable buffers of
    // exactly the given lengths.
    oldCopy.assign(oldPin ? oldPin : "", oldPin ? oldPin + oldLength : "");
    newCopy.assign(newPin ? newPin : "", newPin ? newPin + newLength : "");
  } catch (const std::bad_alloc&) {
    return 1;
  }
  CK_RV login = f->C_Login(session.handle(), CKU_USER, oldCopy.data(), oldCopy.size());
  // A session already logged in as user is accepted, and the old PIN still goes to C_SetPIN.
  if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return 1;
  CK_RV rv =
      f->C_SetPIN(session.handle(), oldCopy.data(), oldCopy.size(), newCopy.data(), newCopy.size());
  // Only a login of our own is undone; one that was there before stays.
  if (login == CKR_OK) f->C_Logout(session.handle());
  return rv == CKR_OK ? 0 : 1;
}

}  // namespace Kestrane::KeyAssist
