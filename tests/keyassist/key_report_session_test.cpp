// The key panel end to end: tavrelctl session as the page's host, the real
// keyassist2k bound by name, the test token module over SoftHSM2 and the key
// plugged into the emulated USB tree.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keyassist/keyassist_fixture.h"
#include "platform/certificates.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::hours;

constexpr char kVlrbConfig[] = "[Assist]\r\nP11Name=VLRBP11V211.dll\r\n";
constexpr char kNoKey[] = R"({ "plugged": "false", "details" : []})";

json Str(const std::string& v) { return json{{"vt", 8}, {"v", v}}; }
json Int(int v) { return json{{"vt", 3}, {"v", v}}; }

struct Session {
  int exitCode = -1;
  std::string out, err;
  std::vector<json> events;

  json ResultOf(int seq) const {
    for (const auto& e : events)
      if (e.value("event", "") == "result" && e.value("seq", 0) == seq)
        return e.value("value", json());
    return json();
  }
  std::vector<json> Of(const std::string& kind) const {
    std::vector<json> found;
    for (const auto& e : events)
      if (e.value("event", "") == kind) found.push_back(e);
    return found;
  }
};

json Call(const std::string& method, const std::vector<std::string>& args = {}) {
  json line = json::array({"callc", method});
  for (const auto& a : args) line.push_back(a);
  return line;
}

// A FILETIME as the PC shows it in UTC+8, worked out with the C library.
std::string ChinaTime(uint64_t fileTime) {
  time_t t = time_t(fileTime / 10000000ULL - 11644473600ULL) + 8 * 3600;
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[64];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts);
  return text;
}

std::string ChinaTime(std::chrono::system_clock::time_point at) {
  const uint64_t seconds = uint64_t(std::chrono::system_clock::to_time_t(at)) + 11644473600ULL;
  return ChinaTime(seconds * 10000000ULL);
}

// Of `certs`, the one found last by the last search (in the token module's
// log) that found them all; nullptr when no search did.
const TestCertificate* LastCertificateFound(const std::string& log,
                                            const std::vector<const TestCertificate*>& certs) {
  auto hexOf = [](const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) hex += {kHex[c >> 4], kHex[c & 15]};
    return hex;
  };
  const TestCertificate* answer = nullptr;
  std::vector<const TestCertificate*> search;
  auto close = [&] {
    if (search.size() == certs.size() &&
        std::set<const TestCertificate*>(search.begin(), search.end()).size() == certs.size())
      answer = search.back();
    search.clear();
  };
  std::istringstream lines(ReadHostFile(log));
  for (std::string line; std::getline(lines, line);) {
    if (line == "search") {
      close();
      continue;
    }
    for (const auto* c : certs)
      if (hexOf(c->subject) == line) search.push_back(c);
  }
  close();
  return answer;
}

class KeyReportSession : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.machine().InstallPrograms();
    f_.WriteConfig(kVlrbConfig);
    const Platform::WString program = f_.machine().machine()->programFolder();
    Link(program + u"\\VAV_EV_ERE.dll", "libVAV_EV_ERE.so");
    // The configuration names the key's USB id for TN_1.
    std::ofstream(f_.workDir() + "/keys.xml", std::ios::binary)
        << R"(<checkitems><item name="k" cls="key" type="TN_1" keyid="0x2F1A0305"/></checkitems>)";
  }

  void Link(Platform::WStringView windowsPath, const std::string& target) {
    std::string at = f_.machine().HostPath(windowsPath);
    fs::create_directories(fs::path(at).parent_path());
    fs::remove(at);
    fs::create_symlink(BinDir() + "/" + target, at);
  }

  void Usb(const std::string& verb) {
    RunResult r = RunProgram(
        {BinDir() + "/tavrelctl", "--machine", f_.machine().folder(), "usb", verb, "2F1A:0305"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The token maker's certificate tool, where the key model starts it.
  void InstallTool() {
    for (const char16_t* folder : {u"C:\\Program Files", u"C:\\Program Files (x86)"})
      Link(Platform::WString(folder) + u"\\VLRB\\Tarnis\\Tarnis一代\\certtool_VLRB.exe",
           "tavrel_standin");
  }

  void SetChinaTimeZone() {
    std::unique_ptr<Platform::RegistryKey> key;
    ASSERT_EQ(f_.machine().platform().registry().CreateKey(
                  Platform::Hive::LocalMachine,
                  u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                  Platform::KEY_ALL_ACCESS, &key),
              0);
    ASSERT_EQ(Platform::RegWriteDword(*key, u"Bias", uint32_t(-480)), 0);
  }

  // Loads the configuration (seq 1, 2), then runs `calls` from seq 3 on.
  Session Run(const std::vector<json>& calls, const std::vector<std::string>& env = {}) {
    std::string input =
        json::array({"callc", "save_settings", "ConfigUrl", f_.workDir() + "/keys.xml"}).dump() +
        "\n" + Call("get_config").dump() + "\n";
    for (const auto& c : calls) input += c.dump() + "\n";
    // The library reads its configuration from the current folder.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "cd \"$0\" && exec \"$@\"",
                                     f_.workDir(),
                                     BinDir() + "/tavrelctl",
                                     "--machine",
                                     f_.machine().folder(),
                                     "session"};
    std::vector<std::string> fullEnv = env;
    fullEnv.push_back("TAVREL_MACHINE=" + f_.machine().folder());
    fullEnv.push_back(f_.hsm().ConfigEnv());
    RunResult r = RunProgram(argv, input, fullEnv);
    Session s;
    s.exitCode = r.exitCode;
    s.out = r.out;
    s.err = r.err;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      s.events.push_back(json::parse(r.out.substr(at, end - at), nullptr, false));
      at = end + 1;
    }
    EXPECT_EQ(s.ResultOf(2), (json{{"vt", 11}, {"v", true}})) << s.out << s.err;
    return s;
  }

  KeyAssistFixture f_;
};

TEST_F(KeyReportSession, WithoutAKeyOrForAnUnknownModelOnlyTheFrameIsAnswered) {
  f_.hsm().InitToken("Tavrel Key");
  Session s = Run({Call("update_key_info", {"TN_1"}), Call("update_key_info", {"TN_2"}),
                   Call("update_key_info", {"tn_1"}), Call("change_pin", {"TN_2", "1", "2"}),
                   // Binding again binds the same library again.
                   Call("check_dll"), Call("change_pin", {"TN_1", "123456", "123456"})});
  EXPECT_EQ(s.ResultOf(3), Str(kNoKey)) << s.out << s.err;
  EXPECT_EQ(s.ResultOf(4), Str("{}"));
  EXPECT_EQ(s.ResultOf(5), Str("{}"));
  EXPECT_EQ(s.ResultOf(6), (json{{"vt", 0}}));
  EXPECT_EQ(s.ResultOf(7), (json{{"vt", 0}}));
  // Still bound after it: the token takes the PIN change.
  EXPECT_EQ(s.ResultOf(8), Int(1));
  EXPECT_TRUE(s.Of("dialog").empty()) << "the library is bound: no error box";
}

TEST_F(KeyReportSession, AKeyWithTwoCertificatesShowsTheLastOnesDatesInLocalTime) {
  f_.hsm().InitToken("Tavrel Key");
  TestCertificate first = MakeCertificate(hours(-48), hours(24 * 30), "first");
  TestCertificate second = MakeCertificate(hours(-5), hours(24 * 400), "second");
  f_.hsm().Import({first.der, second.der}, {first.subject, second.subject});
  auto& certs = f_.machine().platform().certificates();
  for (const auto* c : {&first, &second})
    ASSERT_EQ(certs.AddCertificate(Platform::StoreLocation::CurrentUser, u"MY",
                                   reinterpret_cast<const uint8_t*>(c->der.data()), c->der.size()),
              0);
  SetChinaTimeZone();
  InstallTool();

  // What the library itself reports: both certificates' dates, the serial.
  DriverResult d = f_.Run("2k", {"Initialize", "CertValid", "Serial:64"});
  ASSERT_EQ(d.exitCode, 0) << d.err;
  ASSERT_EQ(d.lines.at(1)["count"], 2);
  std::set<std::string> reported, made;
  for (int i : {0, 1})
    reported.insert(ChinaTime(d.lines[1]["notBefore"][i].get<uint64_t>()) + " " +
                    ChinaTime(d.lines[1]["notAfter"][i].get<uint64_t>()));
  for (const auto* c : {&first, &second})
    made.insert(ChinaTime(c->notBefore) + " " + ChinaTime(c->notAfter));
  EXPECT_EQ(reported, made);
  const std::string hex = d.lines.at(2)["buffer"];
  std::string serial;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    char c = char(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (c == '#' || c == '\0') break;
    serial += c;
  }
  ASSERT_FALSE(serial.empty());

  Usb("plug");
  // SoftHSM2 lists the two in an order of its own in every process: the
  // token module writes down the order the report's process saw.
  const std::string foundLog = f_.workDir() + "/found.log";
  // The tool lingers, as the real one keeps running, so the report sees it.
  Session s = Run({Call("update_key_info", {"TN_1"})},
                  {"TAVREL_STANDIN_LINGER_MS=30000", "TAVREL_TEST_TOKEN_FOUND_LOG=" + foundLog});
  const TestCertificate* last = LastCertificateFound(foundLog, {&first, &second});
  ASSERT_NE(last, nullptr) << "no search that found both certificates in\n"
                           << ReadHostFile(foundLog);
  const std::string expected = std::string(R"({ "plugged": "true", "details" : [)") +
                               R"({ "key": "证书是否注册：", "value": "是"},)" +
                               R"({ "key": "CertDate", "value": [{"date1":")" +
                               ChinaTime(last->notBefore) + R"("},{"date2":")" +
                               ChinaTime(last->notAfter) + R"("}]},)" +
                               R"({ "key": "serial number", "value": ")" + serial + R"("},)" +
                               R"({ "key": "Key是否锁定：", "value": "否"},)" +
                               R"({ "key": "manage_tool", "value": "true"}]})";
  EXPECT_EQ(s.ResultOf(3), Str(expected)) << s.out << s.err;
  // The report's text is a script object literal the page can read.
  json page = json::parse(s.ResultOf(3).value("v", ""), nullptr, false);
  EXPECT_FALSE(page.is_discarded());
}

TEST_F(KeyReportSession, ALockedKeyWithAnUnregisteredCertificateAndAnOddSerial) {
  f_.hsm().InitToken("Tavrel Key");
  TestCertificate cert = MakeCertificate(hours(-1), hours(24), "only");
  f_.hsm().Import({cert.der}, {cert.subject});
  Usb("plug");
  // A serial number with a quote and a backslash must not break the literal.
  Session s = Run({Call("update_key_info", {"TN_1"})},
                  {"TAVREL_TEST_TOKEN_PIN_LOCKED=1", R"(TAVREL_TEST_TOKEN_SERIAL=Q")"});
  const std::string report = s.ResultOf(3).value("v", "");
  json page = json::parse(report, nullptr, false);
  ASSERT_FALSE(page.is_discarded()) << report << s.err;
  EXPECT_EQ(page["details"][2]["value"], R"(Q")");
  EXPECT_NE(report.find(R"({ "key": "证书是否注册：", "value": "否"},)"), std::string::npos)
      << report << s.err;
  EXPECT_NE(report.find(R"({ "key": "Key是否锁定：", "value": "是"},)"), std::string::npos)
      << report;
  EXPECT_NE(report.find(R"({ "key": "manage_tool", "value": "false"}]})"), std::string::npos)
      << report;
}

TEST_F(KeyReportSession, ALibraryLackingOnlyChangeUserPinIsNotBound) {
  f_.hsm().InitToken("Tavrel Key");
  TestCertificate cert = MakeCertificate(hours(-1), hours(24), "only");
  f_.hsm().Import({cert.der}, {cert.subject});
  Link(f_.machine().machine()->programFolder() + u"\\keyassist2k.dll",
       "libkeyassist2k_without_pin.so");
  Usb("plug");
  Session s = Run({Call("update_key_info", {"TN_1"}),
                   Call("change_pin", {"TN_1", "123456", "654321"}), Call("check_dll")});
  EXPECT_EQ(s.ResultOf(3), Str(R"({ "plugged": "true", "details" : [)"
                               R"({ "key": "证书是否注册：", "value": "否"},)"
                               R"({ "key": "CertDate", "value": ""},)"
                               R"({ "key": "serial number", "value": "null"},)"
                               R"({ "key": "Key是否锁定：", "value": "否"},)"
                               R"({ "key": "manage_tool", "value": "false"}]})"))
      << s.out << s.err;
  EXPECT_EQ(s.ResultOf(4), Int(0));
  // check_dll tries again, fails again, and says so to the user and the page.
  std::vector<json> dialogs = s.Of("dialog");
  ASSERT_EQ(dialogs.size(), 1u) << s.out;
  EXPECT_EQ(dialogs[0]["text"], "接口库文件丢失或该文件已损坏");
  bool marked = false;
  for (const auto& e : s.Of("callout"))
    marked |= e.value("fn", "") == "setHtmlItemText" &&
              e["args"] == json::array({Str("dll"), Str("异常")});
  EXPECT_TRUE(marked) << s.out;
}

TEST_F(KeyReportSession, PinChangesKeepEveryCharacterOfThePins) {
  f_.hsm().InitToken("Tavrel Key");
  Usb("plug");
  struct Step {
    const char* oldPin;
    const char* newPin;
    int answer;
  } steps[] = {
      {"000000", "654321", 0},      // a wrong old PIN
      {"123456", "87654321", 1},    // 6 to 8 characters
      {"876543", "111111", 0},      // the 8-character PIN was not cut to 6
      {"87654321", "abcdefgh", 1},  // and is the one now set
      {"abcdefgh", "123456", 1},
  };
  std::vector<json> calls;
  for (const auto& step : steps)
    calls.push_back(Call("change_pin", {"TN_1", step.oldPin, step.newPin}));
  Session s = Run(calls);
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(s.ResultOf(int(3 + i)), Int(steps[i].answer))
        << steps[i].oldPin << " -> " << steps[i].newPin << "\n"
        << s.out << s.err;
  // The token agrees: the user PIN is the original one again.
  DriverResult d = f_.Run("2k", {"Initialize", "Pin:123456:123456"});
  ASSERT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(d.lines.at(1)["rc"], 0);
}

}  // namespace
}  // namespace Kestrane::Testing
