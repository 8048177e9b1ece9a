// keyassist2k: the Vexa2000's key-assist library. The module named in the
// configuration file is loaded by Initialize and freed by Finalize.
#include "keyassist/common/key_assist.h"
#include "platform/version_record.h"

#undef TAVREL_VERSION_MAJOR
#undef TAVREL_VERSION_MINOR
#undef TAVREL_VERSION_PATCH
#undef TAVREL_VERSION_TWEAK
// Redefined after the #undef lines, so these numbers, not any from the header, go into the record
// below.
#define TAVREL_VERSION_MAJOR 1
#define TAVREL_VERSION_MINOR 0
#define TAVREL_VERSION_PATCH 15
#define TAVREL_VERSION_TWEAK 810
TAVREL_VERSION_RECORD("KeyAssist", "KeyAssist");

namespace {

using namespace Kestrane::KeyAssist;

// The library's one wrapper. Its modules are fetched through LibraryModules only when a module is
// loaded, and its destructor unloads the module when the library's globals go.
CP11Wrapper g_wrapper(&LibraryModules);

}  // namespace

extern "C" {

// Returns 0 or -1, as InitializeFromConfig answers.
int32_t Initialize() { return InitializeFromConfig(g_wrapper); }

int32_t Finalize() {
  // Unloading drops the token list and the module but never calls C_Finalize; Finalize answers 0
  // whatever happens.
  g_wrapper.UnloadModule();
  return 0;
}

int32_t CheckSoftwareEnv() { return Kestrane::KeyAssist::CheckSoftwareEnv(g_wrapper); }

int32_t CheckKeyExists() {
  // The only export given the model; the others work just on the wrapper.
  return Kestrane::KeyAssist::CheckKeyExists(g_wrapper, KeyModel::Vexa2000);
}

int32_t CheckKeyLock() { return Kestrane::KeyAssist::CheckKeyLock(g_wrapper); }

int32_t CheckKeyCertValid(FileTime* notBefore, FileTime* notAfter, uint32_t* count) {
  return Kestrane::KeyAssist::CheckKeyCertValid(g_wrapper, notBefore, notAfter, count);
}

int32_t CheckKeyCertReg() { return Kestrane::KeyAssist::CheckKeyCertReg(g_wrapper); }

int32_t GetKeySerialNumber(char* buffer, uint32_t* length) {
  return Kestrane::KeyAssist::GetKeySerialNumber(g_wrapper, buffer, length);
}

int32_t ChangeUserPin(const char* oldPin, uint32_t oldLength, const char* newPin,
                      uint32_t newLength) {
  return Kestrane::KeyAssist::ChangeUserPin(g_wrapper, oldPin, oldLength, newPin, newLength);
}

}  // extern "C"
