// The emulated USB stack answers the USB control codes as the platform does:
// the records' layout and sizes, the two-step name reads, the errors of
// each kind of handle, and one device-change broadcast per change.
#include "platform/usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "platform/usb_tree.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

using Testing::TempDir;

// The result of one control call: the error, the byte count written back, and the whole buffer.
// The error starts at -1 so that an answer never filled in does not pass as success.
struct Answer {
  int32_t error = -1;
  uint32_t returned = 0;
  std::vector<uint8_t> bytes;
};

// Sends one control code with a single buffer serving as both input and output, pre-filled with
// 0xCC so that bytes the call did not write stay recognisable. A given port goes into the first
// four bytes, and the buffer grows to four bytes if outSize is smaller.
Answer Call(UsbDevice& d, uint32_t code, uint32_t outSize, const uint32_t* port = nullptr,
            uint32_t inSize = 0) {
  Answer a;
  a.bytes.assign(outSize, 0xCC);
  if (port) {
    if (a.bytes.size() < 4) a.bytes.resize(4);
    std::memcpy(a.bytes.data(), port, 4);
  }
  // With a port, the input length is inSize raised to at least 4, so inSize 0 gives 4. Without a
  // port it is 0.
  const uint32_t in = port ? std::max<uint32_t>(inSize ? inSize : 4, 4) : 0;
  a.error = d.IoControl(code, a.bytes.data(), in, a.bytes.data(), outSize, &a.returned);
  return a;
}

// Reads a 32-bit value at any byte offset through memcpy, so unaligned offsets such as 31 are
// fine.
uint32_t U32(const Answer& a, size_t at) {
  uint32_t v;
  std::memcpy(&v, a.bytes.data() + at, 4);
  return v;
}

// Decodes UTF-16 units from offset at up to the returned byte count and stops at the first NUL, so
// bytes beyond what the call wrote are never taken as part of the name.
WString Name(const Answer& a, size_t at) {
  WString s;
  for (size_t i = at; i + 1 < a.returned; i += 2) {
    char16_t c;
    std::memcpy(&c, a.bytes.data() + i, 2);
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// The record's fields, copied out of the packed layout.
struct ConnectionFields {
  uint32_t connectionIndex, connectionStatus;
  uint16_t idVendor, idProduct, deviceAddress;
  uint8_t bLength, bDeviceClass, speed, deviceIsHub;
};

// Copies the packed record out of the byte buffer into a struct before its fields are read.
ConnectionFields Connection(const Answer& a) {
  UsbConnectionInformation c;
  std::memcpy(&c, a.bytes.data(), sizeof c);
  return {c.connectionIndex,
          c.connectionStatus,
          c.deviceDescriptor.idVendor,
          c.deviceDescriptor.idProduct,
          c.deviceAddress,
          c.deviceDescriptor.bLength,
          c.deviceDescriptor.bDeviceClass,
          c.speed,
          c.deviceIsHub};
}

class EmulatedUsbTest : public ::testing::Test {
 protected:
  // Replaces the document the emulated stack reads, through an atomic write of the host file.
  void Write(const std::string& text) { ASSERT_EQ(WriteHostFileAtomically(path_, text), 0); }
  // Expects the given error for the path, with the path in the failure message, and returns null
  // when the open fails.
  std::unique_ptr<UsbDevice> Open(WStringView path, int32_t expect = ERROR_SUCCESS) {
    std::unique_ptr<UsbDevice> d;
    EXPECT_EQ(usb_->Open(path, &d), expect) << WideToUtf8(path);
    return d;
  }
  WString RootHubName(UsbDevice& hc) {
    // The root hub name follows a four-byte length field in the answer, so it is decoded from
    // offset 4.
    Answer a = Call(hc, IOCTL_USB_GET_ROOT_HUB_NAME, 512);
    EXPECT_EQ(a.error, 0);
    return Name(a, 4);
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/usb.json";
  // Created before any document exists; each test then writes its document, or leaves it absent.
  std::unique_ptr<Usb> usb_ = CreateEmulatedUsb(path_);
};

TEST_F(EmulatedUsbTest, MissingDocumentIsOneControllerWithAnEmptyRootHub) {
  // With no document there is one controller, HCD0; HCD1 and a non-numeric name are not found.
  auto hc = Open(u"\\\\.\\HCD0");
  ASSERT_TRUE(hc);
  Open(u"\\\\.\\HCD1", ERROR_FILE_NOT_FOUND);
  Open(u"\\\\.\\HCDx", ERROR_FILE_NOT_FOUND);
  std::vector<WString> paths;
  // One host-controller interface and no hub interfaces, so the root hub is reached only through
  // the controller's answer.
  ASSERT_EQ(usb_->EnumerateInterfaces(kGuidDevinterfaceUsbHostController, &paths), 0);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(usb_->EnumerateInterfaces(kGuidDevinterfaceUsbHub, &paths), 0);
  EXPECT_TRUE(paths.empty());

  auto hub = Open(u"\\\\.\\" + RootHubName(*hc));
  ASSERT_TRUE(hub);
  // The node record is 76 bytes, and the default root hub has eight ports, each reported empty.
  Answer info = Call(*hub, IOCTL_USB_GET_NODE_INFORMATION, sizeof(UsbNodeInformation));
  ASSERT_EQ(info.error, 0);
  EXPECT_EQ(info.returned, 76u);
  UsbNodeInformation node;
  std::memcpy(&node, info.bytes.data(), sizeof node);
  EXPECT_EQ(node.hubDescriptor.bNumberOfPorts, 8);
  for (uint32_t port = 1; port <= 8; ++port) {
    // 365 bytes is more than the record needs; the port number goes into the first four bytes of
    // the same buffer.
    Answer c = Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port);
    ASSERT_EQ(c.error, 0);
    EXPECT_EQ(Connection(c).connectionIndex, port);
    EXPECT_EQ(Connection(c).connectionStatus, NoDeviceConnected);
  }
}

TEST_F(EmulatedUsbTest, NameRecordsTellTheirWholeLengthInTheFixedRecord) {
  Write(R"({"controllers":[{"driverKey":"{36FC9E60-C465-11CF-8056-444553540000}\\0007",
            "rootHub":{"ports":2,"connected":{"2":{"id":"05E3:0610","hub":{"ports":4}}}}}]})");
  // The lower-case hcd0 opens HCD0.
  auto hc = Open(u"\\\\.\\hcd0");  // device names ignore case
  ASSERT_TRUE(hc);
  const WString key = u"{36FC9E60-C465-11CF-8056-444553540000}\\0007";
  // Six bytes hold the length field and one UTF-16 unit. The call succeeds, returns 6, and stores
  // the full size there: 4 + (characters + 1) * 2, counting the NUL.
  Answer small = Call(*hc, IOCTL_GET_HCD_DRIVERKEY_NAME, 6);
  ASSERT_EQ(small.error, 0);
  EXPECT_EQ(small.returned, 6u);
  EXPECT_EQ(U32(small, 0), 4 + (key.size() + 1) * 2);
  // Asking again with that size returns the whole name, while five bytes are refused with
  // ERROR_INSUFFICIENT_BUFFER.
  Answer whole = Call(*hc, IOCTL_GET_HCD_DRIVERKEY_NAME, U32(small, 0));
  ASSERT_EQ(whole.error, 0);
  EXPECT_EQ(whole.returned, U32(small, 0));
  EXPECT_EQ(Name(whole, 4), key);
  EXPECT_EQ(Call(*hc, IOCTL_GET_HCD_DRIVERKEY_NAME, 5).error, ERROR_INSUFFICIENT_BUFFER);

  // The same number asks a controller for its root hub and a hub for its node.
  const WString root = RootHubName(*hc);
  // The root hub's name is the one derived from controller number 0.
  EXPECT_EQ(root, UsbRootHubName(0));
  auto hub = Open(u"\\\\.\\" + root);
  ASSERT_TRUE(hub);
  // 75 bytes, one short of the 76-byte node record, is refused. Each kind of handle answers the
  // other kind's codes with ERROR_INVALID_FUNCTION.
  EXPECT_EQ(Call(*hub, IOCTL_USB_GET_NODE_INFORMATION, 75).error, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Call(*hub, IOCTL_GET_HCD_DRIVERKEY_NAME, 512).error, ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Call(*hc, IOCTL_USB_GET_NODE_CONNECTION_NAME, 512).error, ERROR_INVALID_FUNCTION);

  uint32_t port = 2;
  Answer c = Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port);
  ASSERT_EQ(c.error, 0);
  // The device with a "hub" entry reports deviceIsHub 1 and device class 9.
  EXPECT_EQ(Connection(c).deviceIsHub, 1);
  EXPECT_EQ(Connection(c).bDeviceClass, 9);
  // Ten bytes hold the port at offset 0, the length at offset 4 and one unit. The length counts
  // the eight-byte header, the name and its NUL.
  Answer n10 = Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, 10, &port);
  ASSERT_EQ(n10.error, 0);
  EXPECT_EQ(U32(n10, 0), 2u);
  const uint32_t length = U32(n10, 4);
  Answer n = Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, length, &port);
  ASSERT_EQ(n.error, 0);
  const WString downstream = Name(n, 8);
  EXPECT_EQ(length, 8 + (downstream.size() + 1) * 2);
  // The downstream hub opens under its own spelling and under the folded case.
  EXPECT_TRUE(Open(u"\\\\.\\" + downstream));
  EXPECT_TRUE(Open(u"\\\\.\\" + FoldCase(downstream)));
  // An empty port has an empty name.
  uint32_t empty = 1;
  Answer none = Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, 64, &empty);
  ASSERT_EQ(none.error, 0);
  // An empty port's name is only the NUL: 8 + 2 = 10 bytes.
  EXPECT_EQ(U32(none, 4), 10u);
  EXPECT_EQ(Name(none, 8), u"");
}

TEST_F(EmulatedUsbTest, ConnectionRecordsCarryTheDeviceDescriptor) {
  // Port 1 is connected. Port 2 carries status 2, which reads back as DeviceFailedEnumeration.
  // Port 3 has speed 0. The vendor and product ids are accepted in either letter case.
  Write(R"({"controllers":[{"rootHub":{"ports":3,"connected":{
            "1":{"id":"2f1a:0305"},
            "2":{"id":"0000:0000","status":2},
            "3":{"id":"046D:C077","speed":0}}}}]})");
  auto hc = Open(u"\\\\.\\HCD0");
  ASSERT_TRUE(hc);
  auto hub = Open(u"\\\\.\\" + RootHubName(*hc));
  ASSERT_TRUE(hub);
  uint32_t port = 1;
  Answer a = Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port);
  ASSERT_EQ(a.error, 0);
  // The returned count of 35 ends right after the connection status, which is read at offset 31
  // below.
  EXPECT_EQ(a.returned, 35u);
  ConnectionFields c = Connection(a);
  EXPECT_EQ(c.connectionStatus, DeviceConnected);
  EXPECT_EQ(c.bLength, 18);
  EXPECT_EQ(c.idVendor, 0x2F1A);
  EXPECT_EQ(c.idProduct, 0x0305);
  EXPECT_EQ(c.deviceIsHub, 0);
  EXPECT_NE(c.deviceAddress, 0);
  // The raw bytes sit where the platform puts them.
  EXPECT_EQ(a.bytes[4 + 8], 0x1A);
  EXPECT_EQ(a.bytes[4 + 9], 0x2F);
  EXPECT_EQ(U32(a, 31), uint32_t(DeviceConnected));

  port = 2;
  EXPECT_EQ(Connection(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port))
                .connectionStatus,
            DeviceFailedEnumeration);
  // The plain record has a low-speed flag where the EX record has the speed.
  port = 3;
  // Speed 0 in the document is UsbLowSpeed in the EX record and a flag of 1 in the plain one; port
  // 1, with no speed entry, gives flag 0.
  EXPECT_EQ(Connection(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port)).speed,
            UsbLowSpeed);
  EXPECT_EQ(Connection(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, 365, &port)).speed, 1);
  port = 1;
  EXPECT_EQ(Connection(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, 365, &port)).speed, 0);

  // Ports 0 and 4 lie outside the hub's three ports, and 34 bytes is one short of the 35 the
  // record fills.
  struct Bad {
    uint32_t port, outSize, inSize;
    int32_t error;
  } bad[] = {
      {0, 365, 4, ERROR_INVALID_PARAMETER},
      {4, 365, 4, ERROR_INVALID_PARAMETER},
      {1, 34, 4, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& b : bad) {
    Answer r =
        Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, b.outSize, &b.port, b.inSize);
    EXPECT_EQ(r.error, b.error) << "port " << b.port << ", " << b.outSize << " bytes";
  }
  uint32_t returned = 0;
  uint8_t out[365];
  // With no input buffer there is no port, which is refused as a parameter error.
  EXPECT_EQ(hub->IoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, nullptr, 0, out,
                           sizeof out, &returned),
            ERROR_INVALID_PARAMETER);
}

TEST_F(EmulatedUsbTest, FaultsOfTheDocumentReachTheCalls) {
  // The first controller has no HCD number and no driver key. Its root hub is legacy, its port 1
  // fails the plain record, and its port 2 fails the name call and refuses opening its hub. The
  // second controller is HCD4, left out of the interface list, with a failing node record.
  Write(R"({"controllers":[
      {"hcd":null,"driverKey":null,"rootHub":{"ports":2,"legacy":true,"connected":{
          "1":{"id":"2F1A:0305","fail":["plain"]},
          "2":{"id":"05E3:0610","fail":["name"],"hub":{"open":false}}}}},
      {"hcd":4,"interface":false,"rootHub":{"nodeInfo":false}}]})");
  // Without an HCD number there is no HCD0 name, yet the enumeration still lists the controller,
  // and its interface path opens.
  Open(u"\\\\.\\HCD0", ERROR_FILE_NOT_FOUND);
  std::vector<WString> paths;
  ASSERT_EQ(usb_->EnumerateInterfaces(kGuidDevinterfaceUsbHostController, &paths), 0);
  ASSERT_EQ(paths.size(), 1u);  // the second controller is reachable by number only
  auto first = Open(paths[0]);
  ASSERT_TRUE(first);
  // A null driver key makes the key-name call fail with ERROR_GEN_FAILURE.
  EXPECT_EQ(Call(*first, IOCTL_GET_HCD_DRIVERKEY_NAME, 512).error, ERROR_GEN_FAILURE);
  auto hub = Open(u"\\\\.\\" + RootHubName(*first));
  ASSERT_TRUE(hub);
  uint32_t port = 1;
  EXPECT_EQ(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port).error,
            ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, 365, &port).error,
            ERROR_GEN_FAILURE);
  // Port 2 answers the plain record but fails the name call. Its hub, named from its ids and the
  // port path "0.2", refuses to open with ERROR_ACCESS_DENIED.
  port = 2;
  EXPECT_EQ(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, 365, &port).error, 0);
  EXPECT_EQ(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, 512, &port).error, ERROR_GEN_FAILURE);
  Open(u"\\\\.\\" + UsbHubName(0x05E3, 0x0610, "0.2"), ERROR_ACCESS_DENIED);

  auto second = Open(u"\\\\.\\HCD4");
  ASSERT_TRUE(second);
  auto root = Open(u"\\\\.\\" + RootHubName(*second));
  ASSERT_TRUE(root);
  EXPECT_EQ(Call(*root, IOCTL_USB_GET_NODE_INFORMATION, 76).error, ERROR_GEN_FAILURE);
}

TEST_F(EmulatedUsbTest, AnOpenHubKeepsTheTreeItWasOpenedIn) {
  Write(R"({"controllers":[{"rootHub":{"ports":1,"connected":{"1":{"id":"2F1A:0305"}}}}]})");
  // Opened while the document shows a device on port 1; the next document empties that port.
  auto hub = Open(u"\\\\.\\" + UsbRootHubName(0));
  ASSERT_TRUE(hub);
  Write(R"({"controllers":[{"rootHub":{"ports":1}}]})");
  uint32_t port = 1;
  // The open handle still answers from the tree read at its open, while a handle opened after the
  // change sees the new document.
  EXPECT_EQ(Connection(Call(*hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port))
                .connectionStatus,
            DeviceConnected);
  auto fresh = Open(u"\\\\.\\" + UsbRootHubName(0));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Connection(Call(*fresh, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 365, &port))
                .connectionStatus,
            NoDeviceConnected);
}

TEST_F(EmulatedUsbTest, DamagedDocumentsHaveNoDevicesAndNameTheFault) {
  // Each damaged document must fail to parse, leave no controllers in the tree, and give an error
  // containing the phrase. The phrase names the controller index, or the controller.port path,
  // where the fault lies.
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"{", "not JSON"},
      {"[]", "not an object"},
      {R"({"controllers":{}})", "\"controllers\" is a list"},
      {R"({"format":2,"controllers":[]})", "format 1"},
      {R"({"controllers":[{}]})", "0: \"rootHub\" is missing"},
      {R"({"controllers":[{"hcd":10,"rootHub":{}}]})", "0: \"hcd\""},
      {R"({"controllers":[{"hcd":1,"rootHub":{}},{"hcd":1,"rootHub":{}}]})", "1: HCD1 is taken"},
      {R"({"controllers":[{"rootHub":{"ports":0}}]})", "0: \"ports\""},
      {R"({"controllers":[{"rootHub":{"ports":2,"connected":{"3":{"id":"1:2"}}}}]})",
       "0: port \"3\""},
      {R"({"controllers":[{"rootHub":{"connected":{"1":{"id":"2F1A0305"}}}}]})", "0.1: \"id\""},
      {R"({"controllers":[{"rootHub":{"connected":{"1":{"id":"2F1A:0305","status":9}}}}]})",
       "0.1: \"status\""},
      {R"({"controllers":[{"rootHub":{"connected":{"1":{"id":"2F1A:0305","fail":["x"]}}}}]})",
       "0.1: \"fail\""},
      {R"({"controllers":[{"rootHub":{"legacy":1}}]})", "\"legacy\" is true or false"},
  };
  for (const auto& c : cases) {
    UsbTree tree;
    std::string error;
    EXPECT_FALSE(ParseUsbDocument(c.doc, &tree, &error)) << c.doc;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.doc << " gave: " << error;
    EXPECT_TRUE(tree.controllers.empty());
  }
  // Hubs nested beyond any real bus.
  std::string deep = R"({"id":"2F1A:0305"})";
  // Forty hub levels are wrapped round one device, each one taking the previous text as its port
  // 1, which goes past the parser's depth limit.
  for (int i = 0; i < 40; ++i)
    deep = R"({"id":"05E3:0610","hub":{"connected":{"1":)" + deep + "}}}";
  std::string error;
  UsbTree tree;
  EXPECT_FALSE(ParseUsbDocument(R"({"controllers":[{"rootHub":{"connected":{"1":)" + deep + "}}}]}",
                                &tree, &error));
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;

  // A document that is not JSON yields no devices at all, unlike the one-controller default of a
  // missing document, and the stale entry in the output list is cleared.
  Write(cases[0].doc);
  Open(u"\\\\.\\HCD0", ERROR_FILE_NOT_FOUND);
  std::vector<WString> paths{u"stale"};
  EXPECT_EQ(usb_->EnumerateInterfaces(kGuidDevinterfaceUsbHostController, &paths), 0);
  EXPECT_TRUE(paths.empty());
}

TEST_F(EmulatedUsbTest, EachReplacementOfTheDocumentIsOneBroadcast) {
  std::atomic<int> changes{0};
  std::atomic<uintptr_t> lastEvent{0};
  std::unique_ptr<UsbWatch> watch;
  // Keeps the event code each broadcast carries, the last one winning, and counts the calls.
  ASSERT_EQ(usb_->Watch(
                [&](uintptr_t w, intptr_t) {
                  lastEvent = w;
                  ++changes;
                },
                &watch),
            0);
  ASSERT_TRUE(watch);
  const std::string docs[] = {
      R"({"controllers":[{"rootHub":{"connected":{"1":{"id":"2F1A:0305"}}}}]})",
      R"({"controllers":[{"rootHub":{}}]})",
      R"({"controllers":[{"rootHub":{"connected":{"2":{"id":"2F1A:0305"}}}}]})",
  };
  int expected = 0;
  for (const auto& doc : docs) {
    // Other files of the folder are no device changes.
    ASSERT_EQ(WriteHostFileAtomically(dir_.path() + "/clock.json", "{}"), 0);
    Write(doc);
    ++expected;
    // Waits for at least the expected count; any surplus shows up in the exact check made after
    // the watch ends.
    ASSERT_TRUE(Testing::WaitFor([&] { return changes.load() >= expected; })) << expected;
  }
  // Removing the document counts as a change too.
  std::remove(path_.c_str());
  ++expected;
  ASSERT_TRUE(Testing::WaitFor([&] { return changes.load() >= expected; }));
  // The count is checked for an exact match only after the watch ends: three replacements plus the
  // removal make 4.
  watch.reset();  // takes what was already read
  EXPECT_EQ(changes.load(), expected);
  EXPECT_EQ(lastEvent.load(), DBT_DEVNODES_CHANGED);
  // No broadcast after the watch ended.
  Write(docs[0]);
  EXPECT_EQ(changes.load(), expected);
}

TEST_F(EmulatedUsbTest, WatchingAFolderThatIsNotThereFails) {
  // Watching needs the document's folder. In a folder that does not exist, Watch fails with
  // ERROR_PATH_NOT_FOUND and leaves no watch.
  auto usb = CreateEmulatedUsb(dir_.path() + "/missing/usb.json");
  std::unique_ptr<UsbWatch> watch;
  EXPECT_EQ(usb->Watch([](uintptr_t, intptr_t) {}, &watch), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(watch);
}

}  // namespace
}  // namespace Kestrane::Platform
