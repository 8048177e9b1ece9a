// The USB walk over emulated trees: controllers by number and by interface,
// each scanned once, hubs behind hubs, the plain query when the EX one
// fails, and what is skipped when a query fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key/key_watcher.h"
#include "platform/emulated/backends.h"
#include "platform/usb.h"
#include "support/test_support.h"

namespace Kestrane::Model {
namespace {

using Ids = std::vector<uint32_t>;

struct WalkCase {
  const char* what;
  const char* doc;
  Ids ids;
};

// Test names show what the case is about, not its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.what; }

// A hub with one port used, `inner` on it.
std::string HubWith(const std::string& id, int port, const std::string& inner) {
  return R"({"id":")" + id + R"(","hub":{"connected":{")" + std::to_string(port) + R"(":)" + inner +
         "}}}";
}

class UsbWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(UsbWalkTest, FindsTheAttachedDevicesInWalkOrder) {
  Testing::TempDir dir;
  const std::string path = dir.path() + "/usb.json";
  if (*GetParam().doc) ASSERT_EQ(Platform::WriteHostFileAtomically(path, GetParam().doc), 0);
  auto usb = Platform::CreateEmulatedUsb(path);
  EXPECT_EQ(ScanUsbDevices(*usb), GetParam().ids);
}

const std::string kDeep =
    R"({"controllers":[{"rootHub":{"ports":2,"connected":{"2":)" +
    HubWith("05E3:0610", 3,
            HubWith("05E3:0610", 1, HubWith("1A40:0101", 4, R"({"id":"2F1A:0305"})"))) +
    "}}}]}";

const WalkCase kCases[] = {
    {"no document: an empty root hub", "", {}},
    {"a device on the root hub",
     R"({"controllers":[{"rootHub":{"connected":{"3":{"id":"2F1A:0305"}}}}]})",
     {0x2F1A0305}},
    {"a key behind three hubs; hubs give no id", kDeep.c_str(), {0x2F1A0305}},
    {"ports ascending, depth first, duplicates kept",
     R"({"controllers":[{"rootHub":{"ports":12,"connected":{
         "10":{"id":"0001:000A"},
         "2":{"id":"05E3:0610","hub":{"connected":{"1":{"id":"0001:0002"},"4":{"id":"0001:0003"}}}},
         "3":{"id":"0001:0002"},
         "1":{"id":"0001:0001"}}}}]})",
     {0x00010001, 0x00010002, 0x00010003, 0x00010002, 0x0001000A}},
    {"controllers by number first, then those found only through the interface class",
     R"({"controllers":[
         {"hcd":null,"rootHub":{"connected":{"1":{"id":"0002:0001"}}}},
         {"hcd":7,"rootHub":{"connected":{"1":{"id":"0002:0002"}}}},
         {"hcd":2,"interface":false,"rootHub":{"connected":{"1":{"id":"0002:0003"}}}}]})",
     {0x00020003, 0x00020002, 0x00020001}},
    {"a controller neither numbered nor listed is not reached",
     R"({"controllers":[{"hcd":null,"interface":false,"rootHub":{"connected":{"1":{"id":"2F1A:0305"}}}}]})",
     {}},
    {"two controllers with one driver key: the second is skipped",
     R"({"controllers":[
         {"driverKey":"{36FC9E60-C465-11CF-8056-444553540000}\\0000","rootHub":{"connected":{"1":{"id":"0003:0001"}}}},
         {"driverKey":"{36FC9E60-C465-11CF-8056-444553540000}\\0000","rootHub":{"connected":{"1":{"id":"0003:0002"}}}}]})",
     {0x00030001}},
    {"a controller without a driver key is skipped",
     R"({"controllers":[{"driverKey":null,"rootHub":{"connected":{"1":{"id":"2F1A:0305"}}}},
                        {"rootHub":{"connected":{"1":{"id":"0004:0001"}}}}]})",
     {0x00040001}},
    {"a hub without the EX query is read with the plain one",
     R"({"controllers":[{"rootHub":{"connected":{"1":{"id":"05E3:0610","hub":{"legacy":true,
         "connected":{"2":{"id":"2F1A:0305"}}}}}}}]})",
     {0x2F1A0305}},
    {"a port that fails both queries is passed over",
     R"({"controllers":[{"rootHub":{"connected":{
         "1":{"id":"0005:0001","fail":["ex","plain"]},
         "2":{"id":"0005:0002","fail":["ex"]}}}}]})",
     {0x00050002}},
    {"failed enumeration counts with the id it reports; an empty port does not",
     R"({"controllers":[{"rootHub":{"connected":{
         "1":{"id":"0000:0000","status":2},
         "2":{"id":"2F1A:0305","status":0},
         "3":{"id":"2F1A:0305","status":5}}}}]})",
     {0x00000000, 0x2F1A0305}},
    {"hubs that cannot be opened, asked or named are skipped with what is behind them",
     R"({"controllers":[{"rootHub":{"connected":{
         "1":{"id":"05E3:0610","hub":{"open":false,"connected":{"1":{"id":"0006:0001"}}}},
         "2":{"id":"05E3:0610","hub":{"nodeInfo":false,"connected":{"1":{"id":"0006:0002"}}}},
         "3":{"id":"05E3:0610","fail":["name"],"hub":{"connected":{"1":{"id":"0006:0003"}}}},
         "4":{"id":"0006:0004"}}}}]})",
     {0x00060004}},
    {"a root hub without node information gives nothing",
     R"({"controllers":[{"rootHub":{"nodeInfo":false,"connected":{"1":{"id":"2F1A:0305"}}}}]})",
     {}},
    {"a damaged document has no devices", "{", {}},
};

INSTANTIATE_TEST_SUITE_P(Trees, UsbWalkTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

TEST(IsAnyKeyAttached, AsksOneFreshScanForAnyOfTheIds) {
  Testing::TestMachine pc;
  pc.MakeCurrent();
  const std::string path = pc.machine()->statePath("usb.json");
  ASSERT_EQ(Platform::WriteHostFileAtomically(
                path, R"({"controllers":[{"rootHub":{"connected":{"1":{"id":"2F1A:0305"}}}}]})"),
            0);
  EXPECT_FALSE(IsAnyKeyAttached({}));
  EXPECT_FALSE(IsAnyKeyAttached({0x12345678, 0x2F1A0306}));
  EXPECT_TRUE(IsAnyKeyAttached({0x11110001, 0x11110002, 0x2F1A0305}));
  ASSERT_EQ(Platform::WriteHostFileAtomically(path, R"({"controllers":[{"rootHub":{"ports":4}}]})"),
            0);
  EXPECT_FALSE(IsAnyKeyAttached({0x11110001, 0x11110002, 0x2F1A0305}));
}

}  // namespace
}  // namespace Kestrane::Model
