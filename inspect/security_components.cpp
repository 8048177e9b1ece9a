#include "inspect/security_components.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "inspect/os_info.h"
#include "inspect/security_component_abi.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/openssl_holders.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::System::Security {

namespace {

using Platform::WStringView;

constexpr char16_t kAssistantFolder[] = u"%CommonProgramFiles%\\Kestrane\\Assistant";
constexpr char16_t kMakerFolder[] = u"%CommonProgramFiles%\\Kestrane\\";
constexpr char16_t kHookScannerFile[] = u"keyshield.dll";
constexpr char16_t kScreenProtectionFile[] = u"screenveil.dll";
constexpr char16_t kMalwareScannerFile[] = u"Zorvex\\MalScan.dll";

// The folder's variables expanded and the name joined to it; when that does
// not load, the name as it stands through the search path. Null when neither.
std::unique_ptr<Platform::ModuleHandle> LoadComponent(WStringView folder, WStringView file) {
  Platform::Platform& p = Platform::Platform::Current();
  WString path = p.environment().Expand(folder);
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += file;
  std::unique_ptr<Platform::ModuleHandle> module;
  if (p.modules().LoadLibrary(path, &module) == 0 && module) return module;
  module.reset();
  if (p.modules().LoadLibrary(file, &module) == 0 && module) return module;
  return nullptr;
}

template <typename Fn>
Fn Export(Platform::ModuleHandle* module, const char* name) {
  return module ? reinterpret_cast<Fn>(module->GetProcAddress(name)) : nullptr;
}

// Each binding holds its library and one slot per export; the library is
// freed with the binding, after which no slot is used.
struct HookScanner {
  HookScanner() : module(LoadComponent(kAssistantFolder, kHookScannerFile)) {
    install = Export<InstallFn>(module.get(), "Install");
    getHookerInfoList = Export<GetHookerInfoListFn>(module.get(), "GetHookerInfoList");
    unInstall = Export<UnInstallFn>(module.get(), "UnInstall");
  }
  std::unique_ptr<Platform::ModuleHandle> module;
  InstallFn install = nullptr;
  GetHookerInfoListFn getHookerInfoList = nullptr;
  UnInstallFn unInstall = nullptr;
};

struct ScreenProtection {
  ScreenProtection() : module(LoadComponent(kAssistantFolder, kScreenProtectionFile)) {
    switchProtect = Export<SwitchProtectFn>(module.get(), "SwitchProtect");
    isProtectOn = Export<IsProtectOnFn>(module.get(), "IsProtectOn");
  }
  std::unique_ptr<Platform::ModuleHandle> module;
  SwitchProtectFn switchProtect = nullptr;
  IsProtectOnFn isProtectOn = nullptr;
};

struct MalwareScanner {
  MalwareScanner() : module(LoadComponent(kMakerFolder, kMalwareScannerFile)) {
    showScanWindow =
        Export<ShowTrojanScanWindowFn>(module.get(), "AntiTrojan_ShowTrojanScanWindow");
    closeScanWindow =
        Export<CloseTrojanScanWindowFn>(module.get(), "AntiTrojan_CloseTrojanScanWindow");
    getProgramWorkStatus =
        Export<GetProgramWorkStatusFn>(module.get(), "AntiTrojan_GetProgramWorkStatus");
    showLanguageSet =
        Export<WindowsShowLanguageSetFn>(module.get(), "AntiTrojan_WindowsShowLanguageSet");
  }
  std::unique_ptr<Platform::ModuleHandle> module;
  ShowTrojanScanWindowFn showScanWindow = nullptr;
  CloseTrojanScanWindowFn closeScanWindow = nullptr;
  GetProgramWorkStatusFn getProgramWorkStatus = nullptr;
  WindowsShowLanguageSetFn showLanguageSet = nullptr;
};

// The program-wide bindings. The page's queries may come from the page
// thread and from workers at once; the lock keeps a binding alive while it
// is called, and its replacement or destruction waits for that call.
std::mutex bindingsLock;
std::unique_ptr<ScreenProtection> screenProtection;
std::unique_ptr<MalwareScanner> malwareScanner;

// Single DES lives in OpenSSL 3's legacy provider, which the default library
// context does not load: a private context holds both, so nothing else of the
// program sees legacy algorithms.
class SingleDes {
 public:
  SingleDes() {
    ctx_.reset(OSSL_LIB_CTX_new());
    if (!ctx_) return;
    legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
    base_.reset(OSSL_PROVIDER_load(ctx_.get(), "default"));
    cipher_.reset(EVP_CIPHER_fetch(ctx_.get(), "DES-ECB", nullptr));
  }
  // One block under an 8-byte key; false when DES is not available.
  bool EncryptBlock(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) const {
    if (!cipher_) return false;
    Platform::Ssl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    int written = 0, last = 0;
    return c && EVP_EncryptInit_ex2(c.get(), cipher_.get(), key, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
           EVP_EncryptUpdate(c.get(), out, &written, in, 8) == 1 && written == 8 &&
           EVP_EncryptFinal_ex(c.get(), out + written, &last) == 1 && last == 0;
  }

 private:
  Platform::Ssl::LibCtxPtr ctx_;
  Platform::Ssl::ProviderPtr legacy_;
  Platform::Ssl::ProviderPtr base_;
  Platform::Ssl::CipherPtr cipher_;
};

const SingleDes& Des() {
  // Made on first use, after main has started: no OpenSSL work before it.
  static const SingleDes* des = new SingleDes();
  return *des;
}

}  // namespace

bool BuildCallerToken(uint32_t tickCount, std::array<uint8_t, kCallerTokenSize>* token) {
  token->fill(0);
  uint8_t plain[8] = {static_cast<uint8_t>(tickCount), static_cast<uint8_t>(tickCount >> 8),
                      static_cast<uint8_t>(tickCount >> 16), static_cast<uint8_t>(tickCount >> 24)};
  std::memcpy(plain + 4, kCallerTokenMarker, 3);
  plain[7] = 0;
  uint8_t key[8];
  std::memcpy(key, kCallerTokenKey, 8);
  return Des().EncryptBlock(key, plain, token->data());
}

int32_t ListKeyboardHooks(std::vector<HookInfo>& list) {
  // A 32-bit library the 64-bit system's programs cannot use: never loaded.
  if (Is64BitWindows()) return kHookScannerOn64BitWindows;
  HookScanner scanner;
  if (!scanner.install) return kComponentMissing;
  if (!scanner.install()) return kHookScannerNotInstalled;
  // Uninstalled whatever happens to the list, so no hook of ours outlives
  // the query.
  struct Uninstall {
    UnInstallFn call;
    ~Uninstall() {
      if (call) call();
    }
  } uninstall{scanner.unInstall};
  const size_t kept = list.size();
  try {
    if (scanner.getHookerInfoList) {
      if (const HookerInfoList* hooks = scanner.getHookerInfoList()) {
        for (const HookerRecord& r : *hooks)
          list.push_back(
              {Platform::Utf8ToWide(r.path), Platform::Utf8ToWide(r.cert), r.type, r.verify});
      }
    }
  } catch (...) {
    // Out of memory copying the list: no scan to report, and no half list.
    list.resize(kept);
    return kHookScannerNotInstalled;
  }
  return kComponentDone;
}

int32_t SwitchScreenProtection(bool on) {
  std::lock_guard lock(bindingsLock);
  if (!screenProtection || !screenProtection->switchProtect) return kComponentMissing;
  screenProtection->switchProtect(on ? 1 : 0);
  return kComponentDone;
}

int32_t GetMalwareScannerStatus() {
  std::lock_guard lock(bindingsLock);
  if (!malwareScanner || !malwareScanner->getProgramWorkStatus) return kComponentMissing;
  std::array<uint8_t, kCallerTokenSize> token;
  if (!BuildCallerToken(Platform::Platform::Current().clock().TickCount(), &token)) {
    Platform::Platform::Current().debugOutput().Write(
        u"MalScan: no single DES in this system's OpenSSL; the scanner is not asked");
    return kCallerTokenUnavailable;
  }
  return malwareScanner->getProgramWorkStatus(token.data());
}

void CreateSecurityComponents() {
  // Loaded outside the lock: a library's start-up may take its time.
  auto screen = std::make_unique<ScreenProtection>();
  auto scanner = std::make_unique<MalwareScanner>();
  std::lock_guard lock(bindingsLock);
  screenProtection = std::move(screen);
  malwareScanner = std::move(scanner);
}

void DestroySecurityComponents() {
  std::unique_ptr<ScreenProtection> screen;
  std::unique_ptr<MalwareScanner> scanner;
  {
    std::lock_guard lock(bindingsLock);
    screen = std::move(screenProtection);
    scanner = std::move(malwareScanner);
  }
}

}  // namespace Kestrane::System::Security
