// Stands in for the malware scanner. AntiTrojan_GetProgramWorkStatus
// deciphers the caller token's block under the shared key and admits only
// a token whose marker and zero bytes are in place: then it answers the
// integer kept in the ".state" file beside the library (1, "working", when
// there is none); a token it does not admit gets -100. Every call is
// recorded in the ".log" file beside the library, with the tick count the
// token carried.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "inspect/security_component_abi.h"
#include "tools/standin/components/component_files.h"

namespace Security = Kestrane::System::Security;
namespace Components = Kestrane::Tools::Components;

namespace {

constexpr int32_t kWorking = 1;
constexpr int32_t kCallerRefused = -100;

// Single DES is in OpenSSL 3's legacy provider; a context of its own keeps
// it from the rest of the process.
bool DecipherBlock(const uint8_t in[8], uint8_t out[8]) {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = ctx ? OSSL_PROVIDER_load(ctx, "legacy") : nullptr;
  OSSL_PROVIDER* base = ctx ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
  EVP_CIPHER* cipher = ctx ? EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr) : nullptr;
  EVP_CIPHER_CTX* c = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  uint8_t key[8];
  std::memcpy(key, Security::kCallerTokenKey, 8);
  int written = 0, last = 0;
  bool ok = c && EVP_DecryptInit_ex2(c, cipher, key, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_DecryptUpdate(c, out, &written, in, 8) == 1 && written == 8 &&
            EVP_DecryptFinal_ex(c, out + written, &last) == 1 && last == 0;
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(cipher);
  if (base) OSSL_PROVIDER_unload(base);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(ctx);
  return ok;
}

int32_t Status() {
  std::string state;
  if (!Components::ReadSmallFile(Components::BesideLibrary(".state"), &state) || state.empty())
    return kWorking;
  return static_cast<int32_t>(std::strtol(state.c_str(), nullptr, 10));
}

}  // namespace

extern "C" {

int32_t AntiTrojan_ShowTrojanScanWindow() {
  Components::Record("AntiTrojan_ShowTrojanScanWindow");
  return 1;
}

int32_t AntiTrojan_CloseTrojanScanWindow() {
  Components::Record("AntiTrojan_CloseTrojanScanWindow");
  return 1;
}

int32_t AntiTrojan_WindowsShowLanguageSet(int32_t language) {
  Components::Record("AntiTrojan_WindowsShowLanguageSet " + std::to_string(language));
  return 1;
}

int32_t AntiTrojan_GetProgramWorkStatus(const uint8_t* token) {
  uint8_t plain[8];
  bool admitted = token && DecipherBlock(token, plain) &&
                  std::memcmp(plain + 4, Security::kCallerTokenMarker, 3) == 0 && plain[7] == 0;
  for (size_t i = 8; admitted && i < Security::kCallerTokenSize; ++i) admitted = token[i] == 0;
  if (!admitted) {
    Components::Record("AntiTrojan_GetProgramWorkStatus refused");
    return kCallerRefused;
  }
  const uint32_t tick =
      plain[0] | plain[1] << 8 | plain[2] << 16 | static_cast<uint32_t>(plain[3]) << 24;
  Components::Record("AntiTrojan_GetProgramWorkStatus tick=" + std::to_string(tick));
  return Status();
}

}  // extern "C"

static_assert(
    std::is_same_v<decltype(&AntiTrojan_ShowTrojanScanWindow), Security::ShowTrojanScanWindowFn>);
static_assert(
    std::is_same_v<decltype(&AntiTrojan_CloseTrojanScanWindow), Security::CloseTrojanScanWindowFn>);
static_assert(
    std::is_same_v<decltype(&AntiTrojan_GetProgramWorkStatus), Security::GetProgramWorkStatusFn>);
static_assert(std::is_same_v<decltype(&AntiTrojan_WindowsShowLanguageSet),
                             Security::WindowsShowLanguageSetFn>);
