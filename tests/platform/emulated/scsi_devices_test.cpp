/*
 * Tests the emulated SCSI device facility. The facility reads a JSON device document in a
 * temporary folder, lists device interfaces by class, opens devices by path and answers
 * IOCTL_SCSI_PASS_THROUGH requests. It appends each request to a log as one JSON line. The fixture
 * builds the facility over the document and log paths before any document exists, and Plug
 * rewrites the document atomically; the tests show that lists are snapshots while open handles see
 * each rewrite. Record builds a 32-bit pass-through record in one buffer, Issue sends it in place
 * so the reply lands in the same bytes, and LogLines parses the log for the checks that follow
 * requests.
 */
#include "platform/scsi_devices.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/emulated/backends.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace SPT = ScsiPassThrough;

// Paths used as document entries; the open test shows lookups ignore letter case, since a
// lower-cased copy of kKeyPath still opens it.
const char* const kKeyPath =
    "\\\\?\\USBSTOR#CdRom&Ven_USB&Prod_Token_VexaMini&Rev_1.00#7&1a2b3c4d&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char* const kDrivePath =
    "\\\\?\\IDE#CdRomHL-DT-ST_DVDRAM#5&2f0e3c11&0&1.0.0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
// Default ten-byte command block for Record; the first log line is expected to hold it as hex, and
// a different block (the inquiry below) gets a check condition instead of an answer.
const uint8_t kVendorCdb[10] = {0xFF, 'V', 'E', 'X', 'A', 'R', 0, 0, 0, 0x55};

// A 32-bit pass-through record with its sense area at 48 and data at 80.
std::vector<uint8_t> Record(uint8_t dataIn, const std::vector<uint8_t>& data, uint32_t length,
                            const uint8_t* cdb = kVendorCdb, uint8_t cdbLength = 10) {
  // The buffer is the 80-byte header region plus exactly length data bytes, so the data area ends
  // at the buffer's end; with length 100 the buffer is 180 bytes, the size the malformed cases
  // measure against.
  std::vector<uint8_t> b(80 + length, 0);
  // Writes v little-endian at offset at, the order TransferLength reads back.
  auto put32 = [&](uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // 44 is the record size the facility takes; the malformed cases show 56 is refused. Sense at 48
  // with 24 bytes ends at 72, clear of the data at 80.
  b[SPT::kLength] = 44;
  b[SPT::kTargetId] = 1;
  b[SPT::kCdbLength] = cdbLength;
  b[SPT::kSenseInfoLength] = 24;
  b[SPT::kDataIn] = dataIn;
  put32(SPT::kDataTransferLength, length);
  put32(SPT::kTimeOutValue, 2);
  put32(SPT::kDataBufferOffset, 80);
  put32(SPT::kSenseInfoOffset, 48);
  // Clamped to 16, the size of the command block field, whatever cdbLength says.
  std::memcpy(b.data() + SPT::kCdb, cdb, std::min<size_t>(cdbLength, 16));
  // Bytes past data.size() stay zero, which is how every read request here starts.
  std::copy(data.begin(), data.end(), b.begin() + 80);
  return b;
}

// Reads the little-endian transfer length; after a request the device has replaced it with the
// bytes moved, e.g. 3 for a 3-byte read of a 4-byte answer.
uint32_t TransferLength(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[SPT::kDataTransferLength + i];
  return v;
}

// Same buffer as input and output with equal sizes, so status, sense and data come back in b; the
// returned count is dropped.
int32_t Issue(DeviceHandle& h, std::vector<uint8_t>& b) {
  uint32_t returned = 0;
  auto size = static_cast<uint32_t>(b.size());
  return h.IoControl(IOCTL_SCSI_PASS_THROUGH, b.data(), size, b.data(), size, &returned);
}

class ScsiDevicesTest : public ::testing::Test {
 protected:
  // Member order matters: dir_ is declared first so the folder exists before doc_ and log_ are
  // built from it, and devices_ last so it gets both paths. Nothing is written here, so each test
  // starts with no document and no devices.
  ScsiDevicesTest()
      : doc_(dir_.path() + "/scsi_devices.json"),
        log_(dir_.path() + "/scsi_requests.log"),
        devices_(CreateEmulatedScsiDevices(doc_, log_)) {}

  // ASSERT_EQ in a void helper only leaves Plug; the calling test keeps running after a failed
  // write.
  void Plug(const std::vector<nlohmann::json>& devices) {
    ASSERT_EQ(
        WriteHostFileAtomically(doc_, nlohmann::json{{"devices", nlohmann::json(devices)}}.dump()),
        ERROR_SUCCESS);
  }

  // Device paths of the list, in enumeration order.
  std::vector<std::string> Paths(uint32_t flags, const Guid& cls = GUID_DEVINTERFACE_CDROM) {
    std::unique_ptr<DeviceInfoList> list;
    EXPECT_EQ(devices_->GetClassDevices(cls, flags, &list), ERROR_SUCCESS);
    std::vector<std::string> out;
    // A failed GetClassDevices leaves list null; returning no paths avoids dereferencing it.
    if (!list) return out;
    // Walks indexes from 0 until EnumInterface fails, which must be ERROR_NO_MORE_ITEMS; each
    // detail goes into 4096 bytes and the NUL-terminated path is read at
    // kInterfaceDetailPathOffset.
    for (uint32_t i = 0;; ++i) {
      DeviceInterfaceData data;
      int32_t e = list->EnumInterface(cls, i, &data);
      if (e != ERROR_SUCCESS) {
        EXPECT_EQ(e, ERROR_NO_MORE_ITEMS);
        break;
      }
      std::vector<uint8_t> detail(4096);
      EXPECT_EQ(list->InterfaceDetail(data, detail.data(), 4096, nullptr), ERROR_SUCCESS);
      out.emplace_back(reinterpret_cast<const char*>(detail.data() + kInterfaceDetailPathOffset));
    }
    return out;
  }

  // Opens read-write with shared read and write; a failure is recorded and a null handle returned,
  // which callers check with ASSERT_TRUE.
  std::unique_ptr<DeviceHandle> Open(const std::string& path) {
    std::unique_ptr<DeviceHandle> h;
    EXPECT_EQ(devices_->OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, &h),
              ERROR_SUCCESS);
    return h;
  }

  std::vector<nlohmann::json> LogLines() {
    std::vector<nlohmann::json> out;
    // A missing log gives a failed stream and no lines; every present line must be complete JSON
    // or parse throws.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  Testing::TempDir dir_;
  std::string doc_;
  std::string log_;
  std::unique_ptr<ScsiDevices> devices_;
};

TEST_F(ScsiDevicesTest, EnumeratesPresentInterfacesOfTheClassInDocumentOrder) {
  // Entry two has present false, entry three names another interface class, and entry four's model
  // and answer do not affect listing.
  Plug({{{"path", kDrivePath}},
        {{"path", "\\\\?\\pulled#cdrom"}, {"present", false}},
        {{"path", "\\\\?\\disk#1"}, {"interface", "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"}},
        {{"path", kKeyPath}, {"model", "Vexa2000"}, {"answer", "0310"}}});

  const uint32_t present = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
  // With DIGCF_PRESENT the pulled drive is dropped; without it, it appears at its document
  // position.
  EXPECT_EQ(Paths(present), (std::vector<std::string>{kDrivePath, kKeyPath}));
  EXPECT_EQ(Paths(DIGCF_DEVICEINTERFACE),
            (std::vector<std::string>{kDrivePath, "\\\\?\\pulled#cdrom", kKeyPath}));
  Guid disk = GUID_DEVINTERFACE_CDROM;
  // Changing data1 to 0x53F56307 yields the GUID written in the third entry's interface field.
  disk.data1 = 0x53F56307;
  EXPECT_EQ(Paths(present, disk), (std::vector<std::string>{"\\\\?\\disk#1"}));

  // Asking a CD-ROM list for another class's interfaces finds none.
  std::unique_ptr<DeviceInfoList> list;
  ASSERT_EQ(devices_->GetClassDevices(GUID_DEVINTERFACE_CDROM, present, &list), ERROR_SUCCESS);
  DeviceInterfaceData data;
  // A list keeps the class it was made for: another GUID enumerates nothing from it.
  EXPECT_EQ(list->EnumInterface(disk, 0, &data), ERROR_NO_MORE_ITEMS);
}

TEST_F(ScsiDevicesTest, MissingOrDamagedDocumentMeansNoDevices) {
  // No document yet, which counts as no devices rather than an error.
  EXPECT_TRUE(Paths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).empty());
  // Each text is rejected whole: invalid JSON, a non-object, a non-array devices value, an entry
  // without path, an unknown or non-string model, and an answer that is not hex digits.
  // GetClassDevices still succeeds with an empty list.
  for (const char* text :
       {"{", "[]", "{\"devices\": 3}", "{\"devices\": [{\"model\": \"Vexa2000\"}]}",
        "{\"devices\": [{\"path\": \"x\", \"model\": \"Other\"}]}",
        "{\"devices\": [{\"path\": \"x\", \"model\": 5}]}",
        "{\"devices\": [{\"path\": \"x\", \"answer\": \"0g\"}]}"}) {
    ASSERT_EQ(WriteHostFileAtomically(doc_, text), ERROR_SUCCESS);
    EXPECT_TRUE(Paths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).empty()) << text;
  }
}

TEST_F(ScsiDevicesTest, DetailSizeQueryAndBufferLimits) {
  Plug({{{"path", kKeyPath}}});
  std::unique_ptr<DeviceInfoList> list;
  ASSERT_EQ(devices_->GetClassDevices(GUID_DEVINTERFACE_CDROM,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, &list),
            ERROR_SUCCESS);
  DeviceInterfaceData data;
  ASSERT_EQ(list->EnumInterface(GUID_DEVINTERFACE_CDROM, 0, &data), ERROR_SUCCESS);

  // The detail needs the path offset, the path's characters and its terminating NUL.
  const uint32_t need = kInterfaceDetailPathOffset + std::strlen(kKeyPath) + 1;
  uint32_t required = 0;
  // A null buffer of size 0 is a size query: ERROR_INSUFFICIENT_BUFFER plus the needed size.
  EXPECT_EQ(list->InterfaceDetail(data, nullptr, 0, &required), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, need);

  // Filled with 0xAA so an unchanged byte proves the short call wrote nothing.
  std::vector<uint8_t> detail(need, 0xAA);
  required = 0;
  EXPECT_EQ(list->InterfaceDetail(data, detail.data(), need - 1, &required),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, need);
  EXPECT_EQ(detail[kInterfaceDetailPathOffset], 0xAA) << "a short buffer is left untouched";

  ASSERT_EQ(list->InterfaceDetail(data, detail.data(), need, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(detail.data() + kInterfaceDetailPathOffset)),
            kKeyPath);
  // The exact size suffices and its last byte is the terminator.
  EXPECT_EQ(detail[need - 1], 0);

  // Interface data belongs to the list that gave it.
  std::unique_ptr<DeviceInfoList> other;
  ASSERT_EQ(devices_->GetClassDevices(GUID_DEVINTERFACE_CDROM,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, &other),
            ERROR_SUCCESS);
  // A second list over the same document still refuses the first list's interface data.
  EXPECT_EQ(other->InterfaceDetail(data, detail.data(), need, &required), ERROR_INVALID_PARAMETER);
}

TEST_F(ScsiDevicesTest, ListIsASnapshotAndAnotherProgramPlugsByRewritingTheDocument) {
  Plug({{{"path", kDrivePath}}});
  std::unique_ptr<DeviceInfoList> before;
  ASSERT_EQ(devices_->GetClassDevices(GUID_DEVINTERFACE_CDROM,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, &before),
            ERROR_SUCCESS);

  // The tool of another program writes with its own facility object.
  auto other = CreateEmulatedScsiDevices(doc_, log_);
  Plug({{{"path", kDrivePath}}, {{"path", kKeyPath}}});

  DeviceInterfaceData data;
  // The list made before the rewrite still has one entry; index 1 is past its end.
  EXPECT_EQ(before->EnumInterface(GUID_DEVINTERFACE_CDROM, 1, &data), ERROR_NO_MORE_ITEMS);
  // A new list reads the rewritten document and sees both devices.
  EXPECT_EQ(Paths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            (std::vector<std::string>{kDrivePath, kKeyPath}));

  // Pulled after it was opened: requests no longer reach it.
  auto h = Open(kKeyPath);
  ASSERT_TRUE(h);
  // Rewriting without the key while its handle is open: the next request fails with
  // ERROR_DEV_NOT_EXIST, so each request checks the current document.
  Plug({{{"path", kDrivePath}}});
  auto send = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x80, 0xFC, 0x02, 0x00, 0x04}, 5);
  EXPECT_EQ(Issue(*h, send), ERROR_DEV_NOT_EXIST);
}

TEST_F(ScsiDevicesTest, OpenMatchesPathsCaseInsensitivelyAndReportsErrors) {
  // openError makes OpenDevice fail with that code even though the path exists.
  Plug({{{"path", kKeyPath}}, {{"path", kDrivePath}, {"openError", ERROR_ACCESS_DENIED}}});
  std::string lower = kKeyPath;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Open(lower));

  std::unique_ptr<DeviceHandle> h;
  const uint32_t rw = GENERIC_READ | GENERIC_WRITE;
  const uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // An unknown path gives ERROR_FILE_NOT_FOUND; on either failure no handle is returned.
  EXPECT_EQ(devices_->OpenDevice("\\\\?\\no#such#device", rw, share, OPEN_EXISTING, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(h);
  EXPECT_EQ(devices_->OpenDevice(kDrivePath, rw, share, OPEN_EXISTING, &h), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(h);
}

TEST_F(ScsiDevicesTest, MalformedRequestsAreRefusedAndLeaveTheBufferAlone) {
  Plug({{{"path", kKeyPath}, {"model", "Vexa2000"}, {"answer", "0310"}}});
  auto h = Open(kKeyPath);
  ASSERT_TRUE(h);

  // Each case spoils one field of a valid 100-byte read; the record must be refused and the
  // buffer, compared with the copy, left byte for byte unchanged.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int32_t error;
  };
  // Worked limits for the 180-byte buffer: setting the low byte of the length 100 to 200 makes
  // data run to 280; a data offset of 40 lies inside the 44-byte record; a sense offset of 200 is
  // past the end.
  const std::vector<Case> cases = {
      {"64-bit record length", [](auto& b) { b[SPT::kLength] = 56; }, ERROR_INVALID_PARAMETER},
      {"no command block", [](auto& b) { b[SPT::kCdbLength] = 0; }, ERROR_INVALID_PARAMETER},
      {"command block over 16", [](auto& b) { b[SPT::kCdbLength] = 17; }, ERROR_INVALID_PARAMETER},
      {"direction 3", [](auto& b) { b[SPT::kDataIn] = 3; }, ERROR_INVALID_PARAMETER},
      {"data beyond the buffer", [](auto& b) { b[SPT::kDataTransferLength] = 200; },
       ERROR_INVALID_PARAMETER},
      {"data over the record", [](auto& b) { b[SPT::kDataBufferOffset] = 40; },
       ERROR_INVALID_PARAMETER},
      {"sense beyond the buffer", [](auto& b) { b[SPT::kSenseInfoOffset] = 200; },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    auto b = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 100);
    c.spoil(b);
    const auto sent = b;
    EXPECT_EQ(Issue(*h, b), c.error) << c.name;
    EXPECT_EQ(b, sent) << c.name;
  }

  auto b = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 100);
  uint32_t returned = 7;
  // An IOCTL code other than IOCTL_SCSI_PASS_THROUGH is ERROR_INVALID_FUNCTION.
  EXPECT_EQ(h->IoControl(0x2D1400, b.data(), 180, b.data(), 180, &returned),
            ERROR_INVALID_FUNCTION);
  // An input size of 40 is shorter than the 44-byte record, so it is refused and returned is reset
  // from 7 to 0.
  EXPECT_EQ(h->IoControl(IOCTL_SCSI_PASS_THROUGH, b.data(), 40, b.data(), 180, &returned),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(returned, 0u);

  std::unique_ptr<DeviceHandle> readOnly;
  // A handle opened only for reading cannot send pass-through requests, even with a valid record.
  ASSERT_EQ(devices_->OpenDevice(kKeyPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, &readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(Issue(*readOnly, b), ERROR_ACCESS_DENIED);
}

TEST_F(ScsiDevicesTest, Vexa2000AnswersItsQuestionThroughSeparateBuffers) {
  // answer is hex text: 0310aabb is the reply bytes 03 10 AA BB, handed to the read that follows a
  // question.
  Plug({{{"path", kKeyPath}, {"model", "Vexa2000"}, {"answer", "0310aabb"}}});
  auto h = Open(kKeyPath);
  ASSERT_TRUE(h);

  auto send = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x80, 0xFC, 0x02, 0x00, 0x04}, 5);
  // A separate output buffer filled with 0xEE, so the status and length checked below were written
  // into out by the device.
  std::vector<uint8_t> out(send.size(), 0xEE);
  uint32_t returned = 0;
  ASSERT_EQ(h->IoControl(IOCTL_SCSI_PASS_THROUGH, send.data(), static_cast<uint32_t>(send.size()),
                         out.data(), static_cast<uint32_t>(out.size()), &returned),
            ERROR_SUCCESS);
  EXPECT_EQ(out[SPT::kScsiStatus], 0);
  EXPECT_EQ(TransferLength(out), 5u);

  // A read asking for less than the reply gets what it asked for.
  auto read = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 3);
  ASSERT_EQ(Issue(*h, read), ERROR_SUCCESS);
  EXPECT_EQ(TransferLength(read), 3u);
  EXPECT_EQ(std::vector<uint8_t>(read.begin() + 80, read.end()),
            (std::vector<uint8_t>{0x03, 0x10, 0xAA}));

  // Another question: the firmware's "not supported" status.
  send = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x00, 0xA4}, 2);
  ASSERT_EQ(Issue(*h, send), ERROR_SUCCESS);
  // A 4160-byte read is cut to the 2-byte reply: the transfer length shrinks to 2 and the first
  // byte is 0x6D.
  read = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 4160);
  ASSERT_EQ(Issue(*h, read), ERROR_SUCCESS);
  ASSERT_EQ(TransferLength(read), 2u);
  EXPECT_EQ(read[80], 0x6D);

  // A command block other than the vendor's: check condition, illegal request.
  const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  // A 6-byte command block passed through Record's cdb arguments.
  read = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 36, inquiry, 6);
  ASSERT_EQ(Issue(*h, read), ERROR_SUCCESS);
  EXPECT_EQ(read[SPT::kScsiStatus], 0x02);
  // No data moves on a check condition; the sense area at 48 holds response code 0x70 once the
  // valid bit is masked, and sense key 0x05 in byte 2.
  EXPECT_EQ(TransferLength(read), 0u);
  EXPECT_EQ(read[48] & 0x7F, 0x70);
  EXPECT_EQ(read[48 + 2] & 0x0F, 0x05);

  // Five lines in send order (two questions, two reads, the inquiry), each with path, direction,
  // command block and data as hex, length and timeout.
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["path"], kKeyPath);
  EXPECT_EQ(lines[0]["dataIn"], 0);
  EXPECT_EQ(lines[0]["cdb"], "ff564558415200000055");
  EXPECT_EQ(lines[0]["data"], "80fc020004");
  EXPECT_EQ(lines[0]["timeout"], 2);
  EXPECT_EQ(lines[1]["dataIn"], 1);
  EXPECT_EQ(lines[1]["length"], 3);
  EXPECT_EQ(lines[4]["cdb"], "120000002400");
}

TEST_F(ScsiDevicesTest, FailingTransfersAndForcedReplyLength) {
  // failSends and failReads make that many first sends and reads fail with ERROR_IO_DEVICE;
  // replyLength 6 pads the two-byte answer with zeros to six.
  Plug({{{"path", kKeyPath},
         {"model", "Vexa2000"},
         {"answer", "0310"},
         {"failSends", 2},
         {"failReads", 1},
         {"replyLength", 6}}});
  auto h = Open(kKeyPath);
  ASSERT_TRUE(h);
  auto send = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x80, 0xFC, 0x02, 0x00, 0x04}, 5);
  EXPECT_EQ(Issue(*h, send), ERROR_IO_DEVICE);
  EXPECT_EQ(Issue(*h, send), ERROR_IO_DEVICE);
  // The third send succeeds once both failures are used up.
  EXPECT_EQ(Issue(*h, send), ERROR_SUCCESS);
  auto read = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 100);
  EXPECT_EQ(Issue(*h, read), ERROR_IO_DEVICE);
  read = Record(SPT::SCSI_IOCTL_DATA_IN, {}, 100);
  ASSERT_EQ(Issue(*h, read), ERROR_SUCCESS);
  // The 100-byte read gets replyLength bytes, neither 100 nor the answer's 2.
  ASSERT_EQ(TransferLength(read), 6u);
  EXPECT_EQ(std::vector<uint8_t>(read.begin() + 80, read.begin() + 86),
            (std::vector<uint8_t>{0x03, 0x10, 0, 0, 0, 0}));

  // Failed requests are logged too, each with its error: the failed sends at 0 and 1, the good
  // send at 2, the failed read at 3, the good read at 4.
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["error"], ERROR_IO_DEVICE);
  EXPECT_EQ(lines[2]["error"], ERROR_SUCCESS);
  EXPECT_EQ(lines[3]["error"], ERROR_IO_DEVICE);

  // Plugging again starts the device afresh.
  Plug({{{"path", kKeyPath}, {"model", "Vexa2000"}, {"answer", "0310"}, {"failSends", 1}}});
  send = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x80, 0xFC, 0x02, 0x00, 0x04}, 5);
  EXPECT_EQ(Issue(*h, send), ERROR_IO_DEVICE);
}

TEST_F(ScsiDevicesTest, RequestLogStartsAfreshPastItsLimit) {
  Plug({{{"path", kKeyPath}}});
  // One byte over 4 MiB, so the existing log is past the limit before the first request.
  const std::string old(4 * 1024 * 1024 + 1, 'x');
  ASSERT_EQ(WriteHostFileAtomically(log_, old), ERROR_SUCCESS);
  auto h = Open(kKeyPath);
  ASSERT_TRUE(h);
  auto b = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x01}, 1);
  ASSERT_EQ(Issue(*h, b), ERROR_SUCCESS);
  EXPECT_EQ(LogLines().size(), 1u);
  // The old contents move whole to the .old file and the new log holds only this request.
  EXPECT_EQ(Testing::ReadHostFile(log_ + ".old").size(), old.size());
}

TEST(ScsiDevicesMachineTest, PlatformReadsTheDevicesOfItsMachineFolder) {
  Testing::TestMachine m;
  const std::string path = "\\\\?\\usbstor#cdrom&ven_tn&prod_vexa300004&rev_1.00#1";
  ASSERT_EQ(WriteHostFileAtomically(
                m.machine()->statePath("scsi_devices.json"),
                nlohmann::json{{"devices", nlohmann::json::array({{{"path", path}}})}}.dump()),
            ERROR_SUCCESS);
  std::unique_ptr<DeviceInfoList> list;
  ASSERT_EQ(m.platform().scsiDevices().GetClassDevices(
                GUID_DEVINTERFACE_CDROM, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, &list),
            ERROR_SUCCESS);
  DeviceInterfaceData data;
  ASSERT_EQ(list->EnumInterface(GUID_DEVINTERFACE_CDROM, 0, &data), ERROR_SUCCESS);
  std::vector<uint8_t> detail(4096);
  ASSERT_EQ(list->InterfaceDetail(data, detail.data(), 4096, nullptr), ERROR_SUCCESS);
  // The lower-case path comes back exactly as written in the document.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(detail.data() + 4)), path);

  std::unique_ptr<DeviceHandle> h;
  // Share mode 0 still opens the device.
  ASSERT_EQ(m.platform().scsiDevices().OpenDevice(path, GENERIC_READ | GENERIC_WRITE, 0,
                                                  OPEN_EXISTING, &h),
            ERROR_SUCCESS);
  auto b = Record(SPT::SCSI_IOCTL_DATA_OUT, {0x01}, 1);
  ASSERT_EQ(Issue(*h, b), ERROR_SUCCESS);
  // The machine's request log records the device path.
  EXPECT_NE(Testing::ReadHostFile(m.machine()->statePath("scsi_requests.log"))
                .find("usbstor#cdrom&ven_tn&prod_vexa300004&rev_1.00#1"),
            std::string::npos);
}

}  // namespace
}  // namespace Kestrane::Platform
