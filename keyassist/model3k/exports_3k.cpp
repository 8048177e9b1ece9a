// keyassist3k: the Vexa3000's key-assist library. Its one module is loaded
// by the first export that needs it and stays loaded until the library goes.
#include "keyassist/common/key_assist.h"
#include "platform/version_record.h"

#undef TAVREL_VERSION_MAJOR
#undef TAVREL_VERSION_MINOR
#undef TAVREL_VERSION_PATCH
#undef TAVREL_VERSION_TWEAK
#define TAVREL_VERSION_MAJOR 1
#define TAVREL_VERSION_MINOR 0
#define TAVREL_VERSION_PATCH 15
#define TAVREL_VERSION_TWEAK 203
TAVREL_VERSION_RECORD("KeyAssist", "KeyAssist");

namespace {

using namespace Kestrane::KeyAssist;

CP11Wrapper g_wrapper(&LibraryModules);

}  // namespace

extern "C" {

int32_t CheckSoftwareEnv() {
  if (!EnsureFixedModule(g_wrapper)) return -1;
  return Kestrane::KeyAssist::CheckSoftwareEnv(g_wrapper);
}

int32_t CheckKeyExists() {
  // Without its module the key is looked for as a device.
  EnsureFixedModule(g_wrapper);
  return Kestrane::KeyAssist::CheckKeyExists(g_wrapper, KeyModel::Vexa3000);
}

int32_t CheckKeyLock() {
  if (!EnsureFixedModule(g_wrapper)) return -1;
  return Kestrane::KeyAssist::CheckKeyLock(g_wrapper);
}

int32_t CheckKeyCertValid(FileTime* notBefore, FileTime* notAfter, uint32_t* count) {
  if (!EnsureFixedModule(g_wrapper)) return -1;
  return Kestrane::KeyAssist::CheckKeyCertValid(g_wrapper, notBefore, notAfter, count);
}

int32_t CheckKeyCertReg() {
  if (!EnsureFixedModule(g_wrapper)) return -1;
  return Kestrane::KeyAssist::CheckKeyCertReg(g_wrapper);
}

int32_t GetKeySerialNumber(char* buffer, uint32_t* length) {
  if (!EnsureFixedModule(g_wrapper)) return -1;
  return Kestrane::KeyAssist::GetKeySerialNumber(g_wrapper, buffer, length);
}

int32_t ChangeUserPin(const char* oldPin, uint32_t oldLength, const char* newPin,
                      uint32_t newLength) {
  if (!EnsureFixedModule(g_wrapper)) return -1;
  return Kestrane::KeyAssist::ChangeUserPin(g_wrapper, oldPin, oldLength, newPin, newLength);
}

}  // extern "C"
