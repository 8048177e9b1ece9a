#include "keyassist/common/p11_wrapper.h"

#include <cstring>
#include <new>

#include "platform/modules.h"
#include "platform/text.h"

namespace Kestrane::KeyAssist {

namespace {

using GetAuxFunctionList = CK_RV (*)(void** table);

// The fixed-width texts of the token info records are padded with blanks.
// `keep` bytes at the front stay even when they are blanks.
std::string Unpad(const unsigned char* text, size_t size, size_t keep) {
  size_t end = size;
  while (end > keep && text[end - 1] == ' ') --end;
  std::string s(reinterpret_cast<const char*>(text), end);
  // A zero inside the field ends the text, as it would for a C string.
  if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

}  // namespace

CP11Wrapper::CP11Wrapper(ModulesSource modules) : modulesSource_(modules) {}

CP11Wrapper::~CP11Wrapper() { UnloadModule(); }

CK_RV CP11Wrapper::LoadModule() {
  if (IsModuleLoaded()) UnloadModule();
  Platform::Modules* modules = modulesSource_ ? modulesSource_() : nullptr;
  if (!modules || ModuleName.empty()) return CKR_FUNCTION_FAILED;
  std::unique_ptr<Platform::ModuleHandle> module;
  if (modules->LoadLibrary(Platform::Utf8ToWide(ModuleName), &module) != Platform::ERROR_SUCCESS ||
      !module)
    return CKR_FUNCTION_FAILED;
  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(module->GetProcAddress("C_GetFunctionList"));
  auto getAux =
      reinterpret_cast<GetAuxFunctionList>(module->GetProcAddress("E_GetAuxFunctionList"));
  // Without the maker's table the module is not this maker's: not usable at all.
  if (!getFunctionList || !getAux) return CKR_FUNCTION_FAILED;
  CK_FUNCTION_LIST* functions = nullptr;
  void* aux = nullptr;
  if (getFunctionList(&functions) != CKR_OK || getAux(&aux) != CKR_OK || !functions || !aux)
    return CKR_FUNCTION_FAILED;
  if (!functions->C_Initialize) return CKR_FUNCTION_FAILED;
  CK_RV rv = functions->C_Initialize(nullptr);
  // Another user in the process may have initialised it already.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return CKR_FUNCTION_FAILED;
  module_ = std::move(module);
  functions_ = functions;
  auxTable_ = static_cast<const uint8_t*>(aux);
  return CKR_OK;
}

CK_RV CP11Wrapper::UnloadModule() {
  tokens_.clear();
  functions_ = nullptr;
  auxTable_ = nullptr;
  module_.reset();
  return CKR_OK;
}

PinStateQuery CP11Wrapper::PinState() const {
  if (!auxTable_) return nullptr;
  PinStateQuery query = nullptr;
  // The maker's packing leaves the pointer unaligned.
  std::memcpy(&query, auxTable_ + kPinStateQueryOffset, sizeof query);
  return query;
}

CK_RV CP11Wrapper::EnumerateTokens() {
  if (!functions_) return CKR_FUNCTION_FAILED;
  tokens_.clear();
  CK_ULONG count = 0;
  if (functions_->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
    return CKR_FUNCTION_FAILED;
  std::unique_ptr<CK_SLOT_ID[]> ids(new (std::nothrow) CK_SLOT_ID[count]);
  if (!ids) return CKR_HOST_MEMORY;
  CK_ULONG second = count;
  // A module whose slots change between the two calls is not trusted with
  // the list at all.
  if (functions_->C_GetSlotList(CK_TRUE, ids.get(), &second) != CKR_OK || second != count)
    return CKR_FUNCTION_FAILED;
  try {
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_SLOT_INFO slot{};
      if (functions_->C_GetSlotInfo(ids[i], &slot) != CKR_OK || !(slot.flags & CKF_TOKEN_PRESENT))
        continue;
      CK_TOKEN_INFO token{};
      if (functions_->C_GetTokenInfo(ids[i], &token) != CKR_OK) continue;
      TokenEntry entry;
      entry.slotId = ids[i];
      // The description keeps its first byte even when it is a blank.
      entry.slotDescription = Unpad(slot.slotDescription, sizeof slot.slotDescription, 1);
      entry.label = Unpad(token.label, sizeof token.label, 0);
      entry.serialNumber = Unpad(token.serialNumber, sizeof token.serialNumber, 0);
      tokens_.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    tokens_.clear();
    return CKR_HOST_MEMORY;
  }
  return tokens_.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

P11Session::P11Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) : functions_(functions) {
  rv_ = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &handle_);
}

P11Session::~P11Session() {
  if (rv_ == CKR_OK) functions_->C_CloseSession(handle_);
}

}  // namespace Kestrane::KeyAssist
