// The device path of the key-assist libraries: finding a key of the library's
// model as a CD-ROM drive and asking it, through SCSI pass-through, the
// model's identification question. Used when no token module is loaded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Kestrane::Platform {
class ScsiDevices;
}

namespace Kestrane::KeyAssist {

enum class KeyModel { Vexa2000, Vexa3000 };

// Answers of FindKeyDevice.
constexpr int32_t kKeyDeviceFound = 0;
constexpr int32_t kKeyDeviceNone = 6;

// Text the lower-cased device path of each model's drive contains.
inline constexpr std::string_view kVexa2000DeviceId = "cdrom&ven_usb&prod_token_vexamini&rev_1.00";
inline constexpr std::string_view kVexa3000DeviceId = "cdrom&ven_tn&prod_vexa300004&rev_1.00";

// The two bytes a Vexa2000's identification answer starts with: those of the
// module table row whose file name equals the configured module name.
using AnswerBytes = std::array<uint8_t, 2>;

// 0 when a device of `model` answered its identification correctly, 6 when
// none did. `answer` is used by the Vexa2000 only; without it (a module
// name that is in no table row) nothing is identified. The Vexa3000 checks
// its device with the public key built into the library.
int32_t FindKeyDevice(Platform::ScsiDevices& devices, KeyModel model,
                      std::optional<AnswerBytes> answer = std::nullopt);
// The same on the devices of the process's current platform; 6 when no
// platform is set.
int32_t FindKeyDevice(KeyModel model, std::optional<AnswerBytes> answer = std::nullopt);

}  // namespace Kestrane::KeyAssist
