#include "keyassist/common/key_device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "keyassist/common/scsi_request.h"
#include "platform/emulated/backends.h"
#include "platform/scsi_devices.h"
#include "support/test_support.h"

namespace Kestrane::KeyAssist {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string k2000Path =
    "\\\\?\\USBSTOR#CdRom&Ven_USB&Prod_Token_VexaMini&Rev_1.00#7&1a2b3c4d&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string k3000Path =
    "\\\\?\\USBSTOR#CdRom&Ven_TN&Prod_Vexa300004&Rev_1.00#7&5e6f7a8b&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kDrivePath =
    "\\\\?\\IDE#CdRomHL-DT-ST_DVDRAM#5&2f0e3c11&0&1.0.0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr AnswerBytes kMwrb{0x03, 0x10};

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TAVREL_FIXTURES_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json Vexa2000(const std::string& path, const std::string& answer) {
  return {{"path", path}, {"model", "Vexa2000"}, {"answer", answer}};
}

json Vexa3000(const std::string& path, const std::string& keyFile = "keys/vexa3000_test_key.pem") {
  return {{"path", path}, {"model", "Vexa3000"}, {"rsaKey", Fixture(keyFile)}};
}

json With(json device, const char* name, json value) {
  device[name] = std::move(value);
  return device;
}

class KeyDeviceTest : public ::testing::Test {
 protected:
  KeyDeviceTest()
      : doc_(dir_.path() + "/scsi_devices.json"),
        log_(dir_.path() + "/scsi_requests.log"),
        devices_(Platform::CreateEmulatedScsiDevices(doc_, log_)) {}

  void Plug(const std::vector<json>& devices) {
    ASSERT_EQ(Platform::WriteHostFileAtomically(doc_, json{{"devices", json(devices)}}.dump()),
              Platform::ERROR_SUCCESS);
    std::remove(log_.c_str());
  }

  // The requests that reached a device, in order.
  std::vector<json> Requests(const std::string& path = "") {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (path.empty() || j["path"] == path) out.push_back(j);
    }
    return out;
  }

  std::unique_ptr<Platform::DeviceHandle> Open(const std::string& path) {
    std::unique_ptr<Platform::DeviceHandle> h;
    EXPECT_EQ(devices_->OpenDevice(path, Platform::GENERIC_READ | Platform::GENERIC_WRITE, 3,
                                   Platform::OPEN_EXISTING, &h),
              Platform::ERROR_SUCCESS);
    return h;
  }

  Testing::TempDir dir_;
  std::string doc_;
  std::string log_;
  std::unique_ptr<Platform::ScsiDevices> devices_;
};

TEST_F(KeyDeviceTest, Vexa2000IsIdentifiedByTheAnswerBytesOfTheConfiguredRow) {
  Plug({Vexa2000(k2000Path, "0310ffee")});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb), kKeyDeviceFound);

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["dataIn"], 0);
  EXPECT_EQ(requests[0]["data"], "80fc020004");
  EXPECT_EQ(requests[0]["timeout"], 2);
  EXPECT_EQ(requests[0]["cdb"], "ff564558415200000055");
  EXPECT_EQ(requests[1]["dataIn"], 1);
  EXPECT_EQ(requests[1]["length"], 4160);
  EXPECT_EQ(requests[1]["timeout"], 100);
}

TEST_F(KeyDeviceTest, Vexa2000NotIdentified) {
  struct Case {
    const char* name;
    std::vector<json> devices;
    std::optional<AnswerBytes> answer;
  };
  const std::vector<Case> cases = {
      {"no device", {}, kMwrb},
      {"other answer bytes", {Vexa2000(k2000Path, "0381")}, kMwrb},
      {"module name in no table row", {Vexa2000(k2000Path, "0310")}, std::nullopt},
      {"one-byte answer", {Vexa2000(k2000Path, "03")}, AnswerBytes{0x03, 0x00}},
      {"empty answer", {Vexa2000(k2000Path, "")}, AnswerBytes{0x00, 0x00}},
      {"plain drive at the key's path", {{{"path", k2000Path}}}, AnswerBytes{0x6D, 0x00}},
      {"the other model's drive", {Vexa2000(k3000Path, "0310")}, kMwrb},
      {"device not present", {With(Vexa2000(k2000Path, "0310"), "present", false)}, kMwrb},
      {"device that cannot be opened",
       {With(Vexa2000(k2000Path, "0310"), "openError", Platform::ERROR_SHARING_VIOLATION)},
       kMwrb},
  };
  for (const auto& c : cases) {
    Plug(c.devices);
    EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, c.answer), kKeyDeviceNone) << c.name;
  }
}

TEST_F(KeyDeviceTest, DrivesWithoutTheDeviceIdAreNeverAskedAndTheSearchGoesOn) {
  // The middle drive would answer correctly, but its path is not the model's.
  const std::string impostor =
      "\\\\?\\USBSTOR#CdRom&Ven_USB&Prod_Token_VexaMaxi&Rev_1.00#1#{53f56308-b6bf-11d0-94f2-"
      "00a0c91efb8b}";
  Plug({{{"path", kDrivePath}},
        Vexa2000(impostor, "0310"),
        With(Vexa2000(k2000Path + "#a", "0310"), "openError", Platform::ERROR_ACCESS_DENIED),
        Vexa2000(k2000Path, "0310")});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb), kKeyDeviceFound);
  EXPECT_TRUE(Requests(kDrivePath).empty());
  EXPECT_TRUE(Requests(impostor).empty());
  EXPECT_EQ(Requests(k2000Path).size(), 2u);

  Plug({Vexa2000(impostor, "0310")});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb), kKeyDeviceNone);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(KeyDeviceTest, SearchStopsAtTheDetailLimitAndAfter128Interfaces) {
  // A detail record is the 4-byte size field, the path and its zero.
  auto pathOfDetailSize = [](size_t size) {
    std::string p = k2000Path + "#";
    p.resize(size - 5, 'x');
    return p;
  };
  Plug({Vexa2000(pathOfDetailSize(4096), "0310")});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb), kKeyDeviceFound);

  // An interface whose detail needs more than 4096 bytes ends the search.
  Plug({{{"path", pathOfDetailSize(4097)}}, Vexa2000(k2000Path, "0310")});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb), kKeyDeviceNone);
  EXPECT_TRUE(Requests().empty());

  for (int before : {127, 128}) {
    std::vector<json> devices;
    for (int i = 0; i < before; ++i) devices.push_back({{"path", kDrivePath + std::to_string(i)}});
    devices.push_back(Vexa2000(k2000Path, "0310"));
    Plug(devices);
    EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb),
              before < 128 ? kKeyDeviceFound : kKeyDeviceNone)
        << before << " drives before the key";
  }
}

TEST_F(KeyDeviceTest, Vexa2000RetriesFailedTransfers) {
  struct Case {
    const char* knob;
    int failures;
    int32_t result;
    size_t sends;
    size_t reads;
  };
  const Case cases[] = {
      {"failSends", 4, kKeyDeviceFound, 5, 1},
      {"failSends", 5, kKeyDeviceNone, 5, 0},
      {"failReads", 4, kKeyDeviceFound, 1, 5},
      {"failReads", 5, kKeyDeviceNone, 1, 5},
  };
  for (const auto& c : cases) {
    Plug({With(Vexa2000(k2000Path, "0310"), c.knob, c.failures)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa2000, kMwrb), c.result)
        << c.knob << " " << c.failures;
    auto took = std::chrono::steady_clock::now() - start;
    size_t sends = 0, reads = 0;
    for (const auto& r : Requests()) (r["dataIn"] == 0 ? sends : reads)++;
    EXPECT_EQ(sends, c.sends) << c.knob << " " << c.failures;
    EXPECT_EQ(reads, c.reads) << c.knob << " " << c.failures;
    // A failed send waits 200 ms before the next attempt.
    if (std::string(c.knob) == "failSends") {
      EXPECT_GE(took, 4 * 200ms);
    }
  }
}

TEST_F(KeyDeviceTest, Vexa3000ChallengeWithTheRightKey) {
  Plug({{{"path", kDrivePath}}, Vexa3000(k3000Path)});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa3000), kKeyDeviceFound);

  auto requests = Requests(k3000Path);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["data"], "0047474b80");
  EXPECT_EQ(requests[1]["dataIn"], 1);
  EXPECT_EQ(requests[2]["dataIn"], 0);
  EXPECT_EQ(requests[2]["length"], 8);
  // The session key is fresh each time, so the DES-protected question is too.
  const std::string first = requests[2]["data"];
  EXPECT_NE(first, "80fc020004800000");
  for (const auto& r : requests) EXPECT_EQ(r["timeout"], 30);

  Plug({Vexa3000(k3000Path)});
  EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa3000), kKeyDeviceFound);
  requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2]["data"], first);
}

TEST_F(KeyDeviceTest, Vexa3000NotIdentified) {
  struct Case {
    const char* name;
    json device;
    size_t requests;  // that reached the device
  };
  const std::vector<Case> cases = {
      // The other key's modulus is below the library's, so its block passes
      // the range check and the DES answer is what gives it away.
      {"device holding another key", Vexa3000(k3000Path, "keys/vexa3000_other_key.pem"), 4},
      {"block not below the modulus",
       With(Vexa3000(k3000Path), "replies", {{"0047474b80", std::string(260, 'f')}}), 2},
      {"reply of 129 bytes", With(Vexa3000(k3000Path), "replyLength", 129), 2},
      {"reply larger than the buffer", With(Vexa3000(k3000Path), "replyLength", 200), 2},
      {"every send refused", With(Vexa3000(k3000Path), "failSends", 5), 5},
      {"every read refused", With(Vexa3000(k3000Path), "failReads", 5), 6},
      {"a Vexa2000 at the Vexa3000's path", Vexa2000(k3000Path, "0610"), 2},
      {"a Vexa3000 at the Vexa2000's path", Vexa3000(k2000Path), 0},
  };
  for (const auto& c : cases) {
    Plug({c.device});
    EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa3000), kKeyDeviceNone) << c.name;
    EXPECT_EQ(Requests().size(), c.requests) << c.name;
  }
}

TEST_F(KeyDeviceTest, Vexa3000SurvivesFailuresWithinTheRetryCount) {
  for (const char* knob : {"failSends", "failReads"}) {
    Plug({With(Vexa3000(k3000Path), knob, 4)});
    EXPECT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa3000), kKeyDeviceFound) << knob;
  }
}

TEST_F(KeyDeviceTest, DesStaysOutOfTheProgramsDefaultContext) {
  if (EVP_CIPHER* before = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr)) {
    EVP_CIPHER_free(before);
    GTEST_SKIP() << "this host's OpenSSL configuration loads the legacy provider itself";
  }
  Plug({Vexa3000(k3000Path)});
  ASSERT_EQ(FindKeyDevice(*devices_, KeyModel::Vexa3000), kKeyDeviceFound);
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EXPECT_EQ(des, nullptr) << "the legacy provider was loaded into the default context";
  EVP_CIPHER_free(des);
}

TEST_F(KeyDeviceTest, TransferRoutineCodes) {
  Plug({With(Vexa2000(k2000Path, "0310"), "replyLength", 200)});
  auto h = Open(k2000Path);
  ASSERT_TRUE(h);
  const uint8_t question[] = {0x80, 0xFC, 0x02, 0x00, 0x04};

  EXPECT_EQ(Vexa3000Transfer(*h, question, nullptr, nullptr), kTransferNoLength);
  EXPECT_TRUE(Requests().empty());

  std::vector<uint8_t> reply(130, 0xAA);
  uint32_t length = 130;
  EXPECT_EQ(Vexa3000Transfer(*h, question, reply.data(), &length), kTransferReplyTooLarge);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(reply, std::vector<uint8_t>(130, 0xAA));

  // Without a buffer the caller learns the length it needs.
  length = 500;
  EXPECT_EQ(Vexa3000Transfer(*h, question, nullptr, &length), kTransferReplyTooLarge);
  EXPECT_EQ(length, 200u);

  reply.assign(200, 0);
  length = 200;
  ASSERT_EQ(Vexa3000Transfer(*h, question, reply.data(), &length), kTransferDone);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(reply[0], 0x03);
  EXPECT_EQ(reply[1], 0x10);

  Plug({With(Vexa2000(k2000Path, "0310"), "failSends", 5)});
  length = 200;
  EXPECT_EQ(Vexa3000Transfer(*h, question, reply.data(), &length), kTransferNotAccepted);
  Plug({With(Vexa2000(k2000Path, "0310"), "failReads", 5)});
  EXPECT_EQ(Vexa3000Transfer(*h, question, reply.data(), &length), kTransferNotAccepted);
}

TEST(PassThroughRequestTest, EveryFieldAtItsOffset) {
  const uint8_t data[] = {0x00, 0x47, 0x47, 0x4B, 0x80};
  struct Case {
    PassThroughRequest request;
    uint8_t dataIn;
    uint32_t length;
    uint32_t timeout;
  };
  const Case cases[] = {{PassThroughRequest::Send(data, 30), 0, 5, 30},
                        {PassThroughRequest::Read(4160, 100), 1, 4160, 100}};
  for (const auto& c : cases) {
    const auto& b = c.request.buffer();
    ASSERT_EQ(b.size(), 80u + c.length);
    auto u32 = [&](size_t at) {
      return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
             uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(b[0] | b[1] << 8, 44);
    EXPECT_EQ(b[2], 0);   // ScsiStatus
    EXPECT_EQ(b[3], 0);   // PathId
    EXPECT_EQ(b[4], 1);   // TargetId
    EXPECT_EQ(b[5], 0);   // Lun
    EXPECT_EQ(b[6], 10);  // CdbLength
    EXPECT_EQ(b[7], 24);  // SenseInfoLength
    EXPECT_EQ(b[8], c.dataIn);
    EXPECT_EQ(u32(12), c.length);
    EXPECT_EQ(u32(16), c.timeout);
    EXPECT_EQ(u32(20), 80u);
    EXPECT_EQ(u32(24), 48u);
    const std::vector<uint8_t> cdb(b.begin() + 28, b.begin() + 44);
    EXPECT_EQ(cdb, (std::vector<uint8_t>{0xFF, 'V', 'E', 'X', 'A', 'R', 0, 0, 0, 0x55, 0, 0, 0, 0,
                                         0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 48, b.begin() + 80), std::vector<uint8_t>(32, 0));
    if (c.dataIn == 0) {
      EXPECT_EQ(std::vector<uint8_t>(b.begin() + 80, b.end()),
                std::vector<uint8_t>(data, data + 5));
    }
  }
}

TEST(FindKeyDeviceCurrentPlatformTest, UsesTheDevicesOfTheCurrentPlatform) {
  Platform::Platform* before = Platform::Platform::CurrentOrNull();
  Platform::Platform::SetCurrent(nullptr);
  EXPECT_EQ(FindKeyDevice(KeyModel::Vexa3000), kKeyDeviceNone);

  Testing::TestMachine m;
  m.MakeCurrent();
  ASSERT_EQ(Platform::WriteHostFileAtomically(
                m.machine()->statePath("scsi_devices.json"),
                json{{"devices", json::array({Vexa3000(k3000Path)})}}.dump()),
            Platform::ERROR_SUCCESS);
  EXPECT_EQ(FindKeyDevice(KeyModel::Vexa3000), kKeyDeviceFound);
  Platform::Platform::SetCurrent(before);
}

}  // namespace
}  // namespace Kestrane::KeyAssist
