// CP11Wrapper: the token maker's PKCS#11 module as the key-assist libraries
// use it. One object per library; every export works on it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestrane::Platform {
class Modules;
class ModuleHandle;
}  // namespace Kestrane::Platform

namespace Kestrane::KeyAssist {

// The maker's PIN-state query: fills an 8-byte record for a slot; byte 3 is
// zero while the user PIN is locked.
using PinStateQuery = CK_RV (*)(CK_SLOT_ID slot, uint8_t* record);

// Offset of the PIN-state query in the maker's auxiliary table. The maker
// packs it without padding: a 2-byte version, then function pointers.
constexpr size_t kPinStateQueryOffset = 2 + 2 * sizeof(void*);

struct TokenEntry {
  CK_SLOT_ID slotId = 0;
  std::string label;
  std::string slotDescription;
  std::string serialNumber;
};

class CP11Wrapper {
 public:
  // The library's modules come from `modules`, which the wrapper asks for
  // lazily: the emulated PC is opened on first use, not at load.
  using ModulesSource = Platform::Modules* (*)();
  explicit CP11Wrapper(ModulesSource modules);
  ~CP11Wrapper();
  CP11Wrapper(const CP11Wrapper&) = delete;
  CP11Wrapper& operator=(const CP11Wrapper&) = delete;

  std::string CspName;
  std::string MutexPrefix;
  std::string ModuleName;

  // 0 loaded; 6 not loaded.
  CK_RV LoadModule();
  // Always 0. C_Finalize is never called: another user of the module in the
  // same process may still rely on it.
  CK_RV UnloadModule();
  bool IsModuleLoaded() const { return module_ != nullptr; }
  // 0 at least one token; 2 out of memory; 6 no module, no slot, failure or no token.
  CK_RV EnumerateTokens();
  const TokenEntry& FirstToken() const { return tokens_.front(); }
  const std::vector<TokenEntry>& Tokens() const { return tokens_; }

  CK_FUNCTION_LIST* Functions() const { return functions_; }
  // The PIN-state query of the auxiliary table.
  PinStateQuery PinState() const;

 private:
  ModulesSource modulesSource_;
  std::unique_ptr<Platform::ModuleHandle> module_;
  CK_FUNCTION_LIST* functions_ = nullptr;
  const uint8_t* auxTable_ = nullptr;
  std::vector<TokenEntry> tokens_;
};

// A session on a slot, closed when it goes out of scope: no export leaves a
// session (and with it a login) behind for other code of the process.
class P11Session {
 public:
  P11Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot);
  ~P11Session();
  P11Session(const P11Session&) = delete;
  P11Session& operator=(const P11Session&) = delete;
  CK_RV result() const { return rv_; }
  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
  CK_RV rv_;
};

}  // namespace Kestrane::KeyAssist
