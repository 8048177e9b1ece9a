// ScsiDevices facility: the device interfaces of a class present on the
// machine (CD-ROM drives here), their device paths, and SCSI pass-through
// requests to an opened device, at the level of the setup and device I/O
// calls the key-assist libraries make.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/types.h"

namespace Kestrane::Platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};

// {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr Guid GUID_DEVINTERFACE_CDROM{
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Flags of the class device list.
enum : uint32_t {
  DIGCF_PRESENT = 0x2,
  DIGCF_DEVICEINTERFACE = 0x10,
};

// Access, sharing and disposition of a device open.
enum : uint32_t {
  GENERIC_READ = 0x80000000,
  GENERIC_WRITE = 0x40000000,
  FILE_SHARE_READ = 0x1,
  FILE_SHARE_WRITE = 0x2,
  OPEN_EXISTING = 3,
};

enum : uint32_t {
  IOCTL_SCSI_PASS_THROUGH = 0x4D004,
};

// The pass-through record of a 32-bit caller: every field at its fixed
// offset, data and sense areas addressed by offsets into the same buffer.
namespace ScsiPassThrough {
constexpr uint32_t kLength = 0;               // 2 bytes: size of the record, 44
constexpr uint32_t kScsiStatus = 2;           // 1
constexpr uint32_t kPathId = 3;               // 1
constexpr uint32_t kTargetId = 4;             // 1
constexpr uint32_t kLun = 5;                  // 1
constexpr uint32_t kCdbLength = 6;            // 1
constexpr uint32_t kSenseInfoLength = 7;      // 1
constexpr uint32_t kDataIn = 8;               // 1: 0 to the device, 1 from it
constexpr uint32_t kDataTransferLength = 12;  // 4
constexpr uint32_t kTimeOutValue = 16;        // 4: seconds
constexpr uint32_t kDataBufferOffset = 20;    // 4
constexpr uint32_t kSenseInfoOffset = 24;     // 4
constexpr uint32_t kCdb = 28;                 // 16
constexpr uint32_t kRecordSize = 44;
constexpr uint8_t SCSI_IOCTL_DATA_OUT = 0;
constexpr uint8_t SCSI_IOCTL_DATA_IN = 1;
constexpr uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;
}  // namespace ScsiPassThrough

// One entry of a device interface enumeration. `reserved` ties it to the
// list that gave it.
struct DeviceInterfaceData {
  Guid interfaceClass;
  uint32_t flags = 0;
  uint64_t reserved = 0;
};

// The interface detail record: a 4-byte size field, then the device path
// with its terminating zero.
constexpr uint32_t kInterfaceDetailPathOffset = 4;

// A device list; destroying it frees it.
class DeviceInfoList {
 public:
  virtual ~DeviceInfoList() = default;
  // The index-th interface of the class; ERROR_NO_MORE_ITEMS past the last.
  virtual int32_t EnumInterface(const Guid& interfaceClass, uint32_t index,
                                DeviceInterfaceData* data) = 0;
  // Writes the device path at kInterfaceDetailPathOffset of `detail`.
  // `requiredSize` (may be null) always gets the size the record needs; a
  // null or smaller buffer answers ERROR_INSUFFICIENT_BUFFER and writes
  // nothing. Interface data of another list: ERROR_INVALID_PARAMETER.
  virtual int32_t InterfaceDetail(const DeviceInterfaceData& data, uint8_t* detail,
                                  uint32_t detailSize, uint32_t* requiredSize) = 0;
};

// An opened device; destroying it closes it.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // DeviceIoControl. `in` and `out` may be the same buffer. `returned` gets
  // the bytes written to `out`.
  virtual int32_t IoControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                            uint32_t outSize, uint32_t* returned) = 0;
};

class ScsiDevices {
 public:
  virtual ~ScsiDevices() = default;
  // The interfaces of a class; with DIGCF_PRESENT only those attached now.
  // The list is a snapshot: devices plugged later are not in it.
  virtual int32_t GetClassDevices(const Guid& interfaceClass, uint32_t flags,
                                  std::unique_ptr<DeviceInfoList>* list) = 0;
  // CreateFile on a device path; paths compare case-insensitively. A path
  // of no attached device answers ERROR_FILE_NOT_FOUND.
  virtual int32_t OpenDevice(std::string_view path, uint32_t access, uint32_t share,
                             uint32_t disposition, std::unique_ptr<DeviceHandle>* handle) = 0;
};

}  // namespace Kestrane::Platform
