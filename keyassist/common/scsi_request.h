// SCSI pass-through requests of the key devices: the vendor command block,
// the record with its data in one buffer, and the transfer routine with its
// own answer codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/scsi_devices.h"

namespace Kestrane::KeyAssist {

// One request: the 32-bit pass-through record, its sense area at 48 and its
// data at 80, in the buffer DeviceIoControl reads and writes.
class PassThroughRequest {
 public:
  static constexpr uint32_t kSenseOffset = 48;
  static constexpr uint8_t kSenseLength = 24;
  static constexpr uint32_t kDataOffset = 80;
  static constexpr uint8_t kTargetId = 1;
  static constexpr uint8_t kCdbLength = 10;
  // The vendor question both key models answer.
  static constexpr uint8_t kCdb[kCdbLength] = {0xFF, 'V',  'E',  'X',  'A',
                                               'R',  0x00, 0x00, 0x00, 0x55};

  // Bytes to the device.
  static PassThroughRequest Send(std::span<const uint8_t> data, uint32_t timeoutSeconds);
  // Room for `length` bytes from the device.
  static PassThroughRequest Read(uint32_t length, uint32_t timeoutSeconds);

  // One DeviceIoControl; its Win32 error.
  int32_t Issue(Platform::DeviceHandle& device);

  const std::vector<uint8_t>& buffer() const { return buffer_; }
  // DataTransferLength as the device left it.
  uint32_t TransferLength() const;
  // The data area (its size is the length the request was made with).
  std::span<const uint8_t> DataArea() const;

 private:
  PassThroughRequest(uint8_t dataIn, uint32_t length, uint32_t timeoutSeconds);
  std::vector<uint8_t> buffer_;
};

// Answers of the Vexa3000's transfer routine.
constexpr int32_t kTransferDone = 0;
constexpr int32_t kTransferNoLength = 7;
constexpr int32_t kTransferNotAccepted = 0x30;
constexpr int32_t kTransferReplyTooLarge = 0x150;

// Sends `request`, then reads the reply into `reply`, whose capacity is
// *replyLength. Each direction is tried up to 5 times (200 ms pauses before a
// new send, 10 ms before a new read). On 0, *replyLength is the reply's
// length; on kTransferReplyTooLarge it is the length needed and `reply` is
// untouched. A null `replyLength` answers kTransferNoLength.
int32_t Vexa3000Transfer(Platform::DeviceHandle& device, std::span<const uint8_t> request,
                         uint8_t* reply, uint32_t* replyLength);

}  // namespace Kestrane::KeyAssist
