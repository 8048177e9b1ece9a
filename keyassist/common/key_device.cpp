/*
 * Finds a key of a given model among the present CD-ROM drives and confirms it through SCSI
 * pass-through. FindKeyDevice walks the drive interfaces, reads each interface's path, lower-cases
 * it and opens the device. It then skips paths without the model's device text and hands the open
 * handle to that model's identifier. The Vexa2000 identifier sends a fixed question and compares
 * the first two reply bytes with the module row's answer. The Vexa3000 identifier puts the first
 * 128 reply bytes through raw RSA with the built-in public key, takes 8 bytes of the result as a
 * single-DES key, sends the encrypted challenge and checks the decrypted reply.
 */
#include "keyassist/common/key_device.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keyassist/common/scsi_request.h"
#include "platform/openssl_holders.h"
#include "platform/platform.h"
#include "platform/scsi_devices.h"
#include "platform/text.h"

namespace Kestrane::KeyAssist {

namespace {

using Platform::DeviceHandle;

// Enumeration stops after this many interfaces even if the list holds more.
constexpr uint32_t kMaxInterfaces = 128;
// An interface whose detail record needs more than this ends the whole search, not just that
// interface.
constexpr uint32_t kDetailBufferSize = 4096;
// The detail record's own size field, as a 32-bit caller fills it.
constexpr uint32_t kDetailRecordSize = 5;

// ---- Vexa2000 -------------------------------------------------------------

constexpr uint8_t kVexa2000Question[] = {0x80, 0xFC, 0x02, 0x00, 0x04};
// Both the size of the read request and the upper bound on a transfer length this code accepts.
constexpr uint32_t kVexa2000ReadLength = 4160;

// Up to five sends 200 ms apart, each with a 2-second timeout, then up to five reads with a
// 100-second timeout and no pause.
bool IdentifyVexa2000(DeviceHandle& device, const std::optional<AnswerBytes>& answer) {
  bool sent = false;
  for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto send = PassThroughRequest::Send(kVexa2000Question, 2);
    sent = send.Issue(device) == Platform::ERROR_SUCCESS;
  }
  if (!sent) return false;

  // Only a failed Issue is retried; the first read that succeeds decides the result either way.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto read = PassThroughRequest::Read(kVexa2000ReadLength, 100);
    if (read.Issue(device) != Platform::ERROR_SUCCESS) continue;
    // Only bytes the device actually sent count; a reply shorter than the
    // two answer bytes identifies nothing.
    if (!answer || read.TransferLength() < 2 || read.TransferLength() > kVexa2000ReadLength) {
      return false;
    }
    auto data = read.DataArea();
    // Only two bytes are compared, so any reply that starts with the row's answer bytes identifies
    // the device.
    return data[0] == (*answer)[0] && data[1] == (*answer)[1];
  }
  return false;
}

// ---- Vexa3000 -------------------------------------------------------------

// The public modulus of the key's firmware key pair; the exponent is 65537.
constexpr char kVexa3000Modulus[] =
    "9CC06D45FF4F846E529665AAA5F554E4C98A602E82C92D1C2C9A58714ED34DDF"
    "E698ADACFC4219422AD7F0A8C963D9B4E1C8CF188EDEAC4067FA13C73A30428C"
    "625C9C5A931F2EBC651D6E5F871D482B5777271461FFB17A6095E86934D72295"
    "9C26AC080FD5CC532D3D3552C697ED566735A67C5DF255A4D1D6F258A24B183D";
// 256 hex digits in the modulus text, that is 128 bytes.
constexpr size_t kModulusBytes = 128;
constexpr uint8_t kVexa3000Question[] = {0x00, 0x47, 0x47, 0x4B, 0x80};
constexpr uint8_t kVexa3000Challenge[8] = {0x80, 0xFC, 0x02, 0x00, 0x04, 0x80, 0x00, 0x00};
constexpr uint8_t kVexa3000Accepted[4] = {0x06, 0x10, 0x00, 0x00};

using Bn = Platform::Ssl::BignumPtr;

// Eight bytes that are wiped when they go.
struct SessionKey {
  uint8_t bytes[8] = {};
  ~SessionKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Plain modular exponentiation with the public key: no padding scheme, the
// device's block read as a big-endian number. False when the number is not
// below the modulus.
bool RawRsaPublic(std::span<const uint8_t> block, uint8_t out[kModulusBytes]) {
  Platform::Ssl::BnCtxPtr ctx(BN_CTX_new());
  BIGNUM* raw = nullptr;
  if (!ctx || BN_hex2bn(&raw, kVexa3000Modulus) == 0) return false;
  Bn n(raw);
  Bn e(BN_new());
  Bn m(BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr));
  Bn r(BN_new());
  if (!e || !m || !r || BN_set_word(e.get(), 65537) != 1) return false;
  // A block at or above the modulus is refused rather than being reduced by the exponentiation.
  if (BN_cmp(m.get(), n.get()) >= 0) return false;
  if (BN_mod_exp(r.get(), m.get(), e.get(), n.get(), ctx.get()) != 1) return false;
  return BN_bn2binpad(r.get(), out, kModulusBytes) == static_cast<int>(kModulusBytes);
}

// Single DES in ECB mode on one block. Single DES lives in the legacy
// provider, loaded here into a context of our own so that the host's
// default context is left as the host set it up.
class DesEcb {
 public:
  // Each step stops at the first failure and leaves cipher_ null, so that Run then returns false.
  DesEcb() {
    ctx_.reset(OSSL_LIB_CTX_new());
    if (!ctx_) return;
    legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
    if (!legacy_) return;
    cipher_.reset(EVP_CIPHER_fetch(ctx_.get(), "DES-ECB", nullptr));
  }
  // Members go in reverse order: the cipher before its provider and context.

  bool Run(const SessionKey& key, const uint8_t in[8], uint8_t out[8], bool encrypt) {
    if (!cipher_) return false;
    Platform::Ssl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex2(c.get(), cipher_.get(), key.bytes, nullptr, encrypt ? 1 : 0,
                                 nullptr) != 1) {
      return false;
    }
    // With padding off, one 8-byte block in gives one 8-byte block out and Final adds nothing.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(c.get(), out, &n, in, 8) != 1) return false;
    if (EVP_CipherFinal_ex(c.get(), out + n, &tail) != 1) return false;
    return n + tail == 8;
  }

 private:
  Platform::Ssl::LibCtxPtr ctx_;
  Platform::Ssl::ProviderPtr legacy_;
  Platform::Ssl::CipherPtr cipher_;
};

// Both exchanges go through Vexa3000Transfer, whose capacity is the local buffer size.
bool IdentifyVexa3000(DeviceHandle& device) {
  uint8_t reply[130];
  uint32_t length = sizeof reply;
  if (Vexa3000Transfer(device, kVexa3000Question, reply, &length) != kTransferDone) return false;
  // Only a 130-byte reply is accepted; its last two bytes are not used.
  if (length != sizeof reply) return false;

  uint8_t plain[kModulusBytes];
  if (!RawRsaPublic(std::span<const uint8_t>(reply, kModulusBytes), plain)) return false;
  SessionKey key;
  // The session key is the first 8 bytes of the zero-padded RSA result.
  std::memcpy(key.bytes, plain, sizeof key.bytes);
  OPENSSL_cleanse(plain, sizeof plain);

  // Each identification builds a fresh library context and loads the legacy provider again.
  DesEcb des;
  uint8_t challenge[8];
  if (!des.Run(key, kVexa3000Challenge, challenge, true)) return false;
  uint8_t answer[8];
  length = sizeof answer;
  if (Vexa3000Transfer(device, challenge, answer, &length) != kTransferDone) return false;
  if (length != sizeof answer) return false;
  uint8_t opened[8];
  if (!des.Run(key, answer, opened, false)) return false;
  // Only the first 4 of the 8 decrypted bytes are compared.
  return std::memcmp(opened, kVexa3000Accepted, sizeof kVexa3000Accepted) == 0;
}

}  // namespace

// ---- search ---------------------------------------------------------------

int32_t FindKeyDevice(Platform::ScsiDevices& devices, KeyModel model,
                      std::optional<AnswerBytes> answer) {
  using namespace Platform;
  const std::string_view deviceId =
      model == KeyModel::Vexa2000 ? kVexa2000DeviceId : kVexa3000DeviceId;

  std::unique_ptr<DeviceInfoList> list;
  // Failure, or a success that returns no list, both answer 6.
  if (devices.GetClassDevices(GUID_DEVINTERFACE_CDROM, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
                              &list) != ERROR_SUCCESS ||
      !list) {
    return kKeyDeviceNone;
  }

  std::vector<uint8_t> detail(kDetailBufferSize);
  for (uint32_t index = 0; index < kMaxInterfaces; ++index) {
    DeviceInterfaceData data;
    // An enumeration failure is taken as the end of the list.
    if (list->EnumInterface(GUID_DEVINTERFACE_CDROM, index, &data) != ERROR_SUCCESS) break;

    uint32_t required = 0;
    // Size query only: its return code is ignored and just `required` is used.
    list->InterfaceDetail(data, nullptr, 0, &required);
    if (required > kDetailBufferSize) break;

    // Zeroing the buffer keeps the path text terminated when the record is reused for a shorter
    // path.
    std::fill(detail.begin(), detail.end(), 0);
    detail[0] = kDetailRecordSize;
    if (list->InterfaceDetail(data, detail.data(), kDetailBufferSize, nullptr) != ERROR_SUCCESS) {
      continue;
    }
    const char* text = reinterpret_cast<const char*>(detail.data() + kInterfaceDetailPathOffset);
    // Lower-casing lets the lower-case device texts match paths of any case; strnlen keeps the
    // read inside the buffer.
    std::string path = Platform::AsciiLower(
        std::string_view(text, strnlen(text, kDetailBufferSize - kInterfaceDetailPathOffset)));

    std::unique_ptr<DeviceHandle> device;
    if (devices.OpenDevice(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING, &device) != ERROR_SUCCESS ||
        !device) {
      continue;
    }
    // The device is opened before its path is checked.
    if (path.find(deviceId) == std::string::npos) continue;
    const bool identified =
        model == KeyModel::Vexa2000 ? IdentifyVexa2000(*device, answer) : IdentifyVexa3000(*device);
    // The first identified device answers 0; later interfaces are not tried.
    if (identified) return kKeyDeviceFound;
  }
  return kKeyDeviceNone;
}

int32_t FindKeyDevice(KeyModel model, std::optional<AnswerBytes> answer) {
  Platform::Platform* platform = Platform::Platform::CurrentOrNull();
  if (platform == nullptr) return kKeyDeviceNone;
  // Falls back to the overload that walks the platform's own device list.
  return FindKeyDevice(platform->scsiDevices(), model, answer);
}

}  // namespace Kestrane::KeyAssist
