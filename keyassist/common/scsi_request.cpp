/*
 * Builds SCSI pass-through requests as one byte buffer: the record fields at the platform's
 * offsets, then the sense area, then the data area. Multi-byte fields are written little-endian.
 * Issue passes that buffer as both input and output, so the device's transfer count and read data
 * come back in it. Vexa3000Transfer sends one request and reads one reply, retrying each direction
 * on failure.
 */
#include "keyassist/common/scsi_request.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace Kestrane::KeyAssist {

namespace SPT = Platform::ScsiPassThrough;

namespace {

// Little-endian: 0x0102 at `at` becomes 02 01.
void Put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Little-endian read: bytes 40 10 00 00 give 0x1040, that is 4160.
uint32_t Get32(const std::vector<uint8_t>& b, uint32_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// The keys answer with at most this much; reads ask for it whatever the
// caller expects, so a longer reply shows as such instead of being cut.
constexpr uint32_t kReadRoom = 4160;
constexpr int kAttempts = 5;
constexpr auto kSendPause = std::chrono::milliseconds(200);
constexpr auto kReadPause = std::chrono::milliseconds(10);
constexpr uint32_t kTimeoutSeconds = 30;

}  // namespace

// The buffer is kDataOffset + length zero bytes; every request carries the same vendor command
// block.
PassThroughRequest::PassThroughRequest(uint8_t dataIn, uint32_t length, uint32_t timeoutSeconds)
    : buffer_(kDataOffset + length, 0) {
  // The length field holds the record's size, not the buffer's.
  Put16(buffer_, SPT::kLength, static_cast<uint16_t>(SPT::kRecordSize));
  buffer_[SPT::kScsiStatus] = 0;
  buffer_[SPT::kPathId] = 0;
  buffer_[SPT::kTargetId] = kTargetId;
  buffer_[SPT::kLun] = 0;
  buffer_[SPT::kCdbLength] = kCdbLength;
  buffer_[SPT::kSenseInfoLength] = kSenseLength;
  buffer_[SPT::kDataIn] = dataIn;
  // Starts as the request's length; after Issue the device has left its actual count here.
  Put32(buffer_, SPT::kDataTransferLength, length);
  Put32(buffer_, SPT::kTimeOutValue, timeoutSeconds);
  Put32(buffer_, SPT::kDataBufferOffset, kDataOffset);
  Put32(buffer_, SPT::kSenseInfoOffset, kSenseOffset);
  std::memcpy(buffer_.data() + SPT::kCdb, kCdb, kCdbLength);
}

PassThroughRequest PassThroughRequest::Send(std::span<const uint8_t> data,
                                            uint32_t timeoutSeconds) {
  PassThroughRequest r(SPT::SCSI_IOCTL_DATA_OUT, static_cast<uint32_t>(data.size()),
                       timeoutSeconds);
  // The data goes in right after the record and sense area.
  std::copy(data.begin(), data.end(), r.buffer_.begin() + kDataOffset);
  return r;
}

PassThroughRequest PassThroughRequest::Read(uint32_t length, uint32_t timeoutSeconds) {
  return PassThroughRequest(SPT::SCSI_IOCTL_DATA_IN, length, timeoutSeconds);
}

// The same buffer is both in and out, sized for the record plus the whole data area.
int32_t PassThroughRequest::Issue(Platform::DeviceHandle& device) {
  const auto size = static_cast<uint32_t>(buffer_.size());
  uint32_t returned = 0;
  return device.IoControl(Platform::IOCTL_SCSI_PASS_THROUGH, buffer_.data(), size, buffer_.data(),
                          size, &returned);
}

uint32_t PassThroughRequest::TransferLength() const {
  return Get32(buffer_, SPT::kDataTransferLength);
}

std::span<const uint8_t> PassThroughRequest::DataArea() const {
  return std::span<const uint8_t>(buffer_).subspan(kDataOffset);
}

int32_t Vexa3000Transfer(Platform::DeviceHandle& device, std::span<const uint8_t> request,
                         uint8_t* reply, uint32_t* replyLength) {
  if (replyLength == nullptr) return kTransferNoLength;

  bool sent = false;
  for (int attempt = 0; attempt < kAttempts && !sent; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kSendPause);
    auto send = PassThroughRequest::Send(request, kTimeoutSeconds);
    sent = send.Issue(device) == Platform::ERROR_SUCCESS;
  }
  if (!sent) return kTransferNotAccepted;

  // Without a buffer there is no room at all; the caller learns the length.
  const uint32_t capacity = reply != nullptr ? *replyLength : 0;
  // Only a failed Issue is retried, with 10 ms pauses.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReadPause);
    // Always asks for kReadRoom, whatever room the caller has.
    auto read = PassThroughRequest::Read(kReadRoom, kTimeoutSeconds);
    if (read.Issue(device) != Platform::ERROR_SUCCESS) continue;
    const uint32_t got = read.TransferLength();
    // A length beyond what was asked for cannot be in the buffer; it is
    // reported like any reply the caller has no room for.
    if (got > capacity || got > kReadRoom) {
      *replyLength = got;
      return kTransferReplyTooLarge;
    }
    // A zero-length reply copies nothing and still answers 0, even when `reply` is null.
    if (got > 0) std::memcpy(reply, read.DataArea().data(), got);
    *replyLength = got;
    return kTransferDone;
  }
  // Five failed reads answer the same code as failed sends.
  return kTransferNotAccepted;
}

}  // namespace Kestrane::KeyAssist
