// The demo bank: its document, installers, probe pages and time server as the
// assistant meets them, and a machine pointed at it by the real program.
#include "tools/demo_bank/demo_bank.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/assistant_app.h"
#include "config/item_config.h"
#include "platform/emulated/elf_version.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/emulated/machine.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/background_program.h"

namespace Kestrane::Tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Assistant::GetAttribute;
using Assistant::ItemConfig;

// The demo site in the source tree; Start uses it only when the options leave siteDir empty.
const std::string kSite = std::string(TAVREL_SOURCE_DIR) + "/tools/demo_bank/site";
// Seconds from the NTP era start to the Unix epoch; subtracting it turns the reply's transmit
// seconds into system_clock seconds.
constexpr uint32_t kNtpEraOffset = 2208988800u;

// Lowercase hex with two characters per byte, so a 16-byte MD5 becomes 32 characters, the form the
// document's md5 and sha1 attributes are compared in.
std::string Hex(const unsigned char* data, unsigned size) {
  std::string s;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    // Two hex digits plus the terminator fill the three-char buffer; byte 0x0a becomes "0a".
    snprintf(two, sizeof two, "%02x", data[i]);
    s += two;
  }
  return s;
}

// Hashes the whole string in one EVP_Digest call; a return other than 1 is recorded as a test
// failure, and the helper still returns the hex of the first size bytes.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &size, md, nullptr), 1);
  return Hex(out, size);
}

std::string HostOf(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "";
  const size_t end = url.find_first_of(":/", start + 3);
  // end - start - 3 is the host's length counted from its first character; with no ':' or '/'
  // after it the host runs to the end.
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

// The built assistant's version as "major.minor.build.revision", the reference for the update
// offer and the @APP_VERSION@ placeholder.
std::string BuiltVersion() {
  Platform::FileVersion v;
  EXPECT_EQ(Platform::ReadFileVersion(Testing::BinDir() + "/tavrel_assistant", &v), 0);
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) +
         "." + std::to_string(v.revision);
}

// A demo bank in this process, asked over real loopback HTTP and UDP.
class DemoBankTest : public ::testing::Test {
 protected:
  // Replaces any earlier bank; binDir is always the test build's folder. An ASSERT failure here
  // returns from this helper only, so the calling test records the failure and continues.
  void Start(DemoBankOptions options = {}) {
    if (options.siteDir.empty()) options.siteDir = kSite;
    options.binDir = Testing::BinDir();
    bank_ = std::make_unique<DemoBank>(options);
    std::string error;
    ASSERT_TRUE(bank_->Start(&error)) << error;
  }

  // A GET sent to the demo bank's port under the name the map sent it for.
  httplib::Result Get(const std::string& host, const std::string& path) {
    // Always connects to loopback at the bank's HTTP port; only the Host header chooses which site
    // answers, as the machine's name map would.
    httplib::Client client("127.0.0.1", bank_->httpPort());
    // Both timeouts are in seconds and keep a stalled bank from hanging the test.
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(path, {{"Host", host}});
  }

  // On no reply the failure is recorded and an empty config comes back, so callers find no groups
  // or items.
  ItemConfig Document() {
    auto res = Get(kDemoBankHost, "/download/vlrb_itemV3.xml");
    EXPECT_TRUE(res) << "the document did not arrive";
    ItemConfig config;
    if (!res) return config;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Assistant::ParseItemConfig(res->body, &config)) << res->body;
    config.documentAttributes.Set("base", "http://download.bank.example/download/");
    return config;
  }

  // One SNTP exchange with the time server; the reply's bytes.
  std::string AskTime(const std::string& request) {
    // One fresh UDP socket per exchange; SOCK_CLOEXEC keeps it out of any program the test starts.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(bank_->ntpPort());
    EXPECT_EQ(::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(request.size()));
    // Waits up to 5000 ms for one datagram; any reply up to 512 bytes is kept whole, so the
    // caller's size check sees its true length.
    pollfd p{fd, POLLIN, 0};
    std::string reply(512, '\0');
    if (::poll(&p, 1, 5000) != 1) {
      ADD_FAILURE() << "no answer from the time server within 5 s";
      ::close(fd);
      return {};
    }
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    // A recv error (-1) or an empty datagram gives an empty string, which the caller's 48-byte
    // check rejects.
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
  }

  // Loop tests reset it at the end of each pass so the next Start builds a fresh bank.
  std::unique_ptr<DemoBank> bank_;
};

TEST_F(DemoBankTest, DocumentHasEveryGroupTypeAndNamesOnlyTheDemoHosts) {
  Start();
  ItemConfig config = Document();
  // FindGroup returns null for an absent group type, which this loop reports by name.
  for (const char* type : {"registry", "clsid", "file", "host", "dns", "trust", "cfca", "url",
                           "iehomepage", "compatibility", "service", "install", "uninstall"})
    EXPECT_NE(config.FindGroup(type), nullptr) << "no group " << type;
  EXPECT_GE(config.items.size(), 4u);
  // A second fetch, parsed again, for the document's version attribute.
  EXPECT_EQ(Document().documentAttributes.Get("version"), "3.0.2");

  // Every name the checks resolve, connect to or ask the time must be one
  // the demo machine's map sends here.
  const std::set<std::string> mapped = {kDemoBankHost, kDemoEbankHost, kDemoPublicHost,
                                        kDemoTimeHosts[0], kDemoTimeHosts[1]};
  // Entry texts of the host and dns groups are bare names and must each be one of the mapped ones.
  for (const char* type : {"host", "dns"})
    for (const auto& e : config.FindGroup(type)->entries)
      EXPECT_TRUE(mapped.count(e.text)) << type << " names " << e.text;
  for (const auto& e : config.FindGroup("dns")->entries)
    EXPECT_EQ(GetAttribute(e, "ip"), "127.0.0.1") << "a mapped name resolves to loopback";
  // URLs are compared by host only; HostOf drops any port, so "name:80" still matches.
  for (const auto& e : config.FindGroup("url")->entries)
    EXPECT_TRUE(mapped.count(HostOf(e.text))) << "url " << e.text;
  for (const auto& e : config.FindGroup("trust")->entries)
    EXPECT_NE(e.text.find("bank.example"), std::string::npos) << e.text;
  // Data items time_svr1 to time_svr4 each name a time server the map sends here.
  for (int i = 1; i <= 4; ++i) {
    const std::string server = config.Data("time_svr" + std::to_string(i));
    EXPECT_TRUE(mapped.count(server)) << "time_svr" << i << " is " << server;
  }
  // No placeholder left unfilled.
  auto raw = Get(kDemoBankHost, "/download/vlrb_itemV3.xml");
  // The raw body, before parsing: the template's @MD5(...)@, @SHA1(...)@ and @APP_VERSION@ must
  // all have been replaced.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body.find("@MD5("), std::string::npos);
  EXPECT_EQ(raw->body.find("@SHA1("), std::string::npos);
  EXPECT_EQ(raw->body.find("@APP_VERSION@"), std::string::npos);
}

TEST_F(DemoBankTest, InstallersAndFilesAreServedWithTheDigestsTheDocumentNames) {
  Start();
  ItemConfig config = Document();
  // Pointers into config, which outlives the loop; installers of every item and entries of the
  // install group are checked alike.
  std::vector<const Assistant::ConfigEntry*> downloads;
  for (const auto& item : config.items)
    for (const auto& installer : item.installers) downloads.push_back(&installer);
  for (const auto& e : config.FindGroup("install")->entries) downloads.push_back(&e);
  ASSERT_GE(downloads.size(), 5u);
  int digests = 0;
  for (const auto* entry : downloads) {
    const std::string url = config.ResolveUrl(entry->text);
    SCOPED_TRACE(url);
    ASSERT_EQ(HostOf(url), kDemoBankHost);
    auto res = Get(kDemoBankHost, url.substr(url.find('/', 7)));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // A script of the emulated PC, on this build's tavrelctl.
    EXPECT_EQ(res->body.rfind(InstallerHeader(Testing::BinDir()), 0), 0u);
    // An entry may carry md5, sha1 or both; an empty attribute is skipped, a present one must
    // equal the hex digest of the served body.
    for (auto [name, md] : {std::pair{"md5", EVP_md5()}, std::pair{"sha1", EVP_sha1()}}) {
      const std::string& expected = GetAttribute(*entry, name);
      if (expected.empty()) continue;
      EXPECT_EQ(expected, Digest(md, res->body)) << name;
      ++digests;
    }
  }
  // Counted over both kinds, so an entry with two digests counts twice; five downloads with one
  // digest each give 5 and pass.
  EXPECT_GE(digests, downloads.size()) << "every installer carries a digest";

  // File entries name their download in the remote attribute and must carry both digests, unlike
  // installers.
  for (const auto& e : config.FindGroup("file")->entries) {
    const std::string url = config.ResolveUrl(GetAttribute(e, "remote"));
    auto res = Get(kDemoBankHost, url.substr(url.find('/', 7)));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << url;
    EXPECT_EQ(GetAttribute(e, "md5"), Digest(EVP_md5(), res->body));
    EXPECT_EQ(GetAttribute(e, "sha1"), Digest(EVP_sha1(), res->body));
  }
}

TEST_F(DemoBankTest, AnswersEachNameItsOwnSiteAndNothingOutsideIt) {
  Start();
  // Each case is a Host header, a path, the status expected and a body fragment; the port-suffixed
  // and raw-IP hosts reach the same sites, while the template, a ".." path, an absent package and
  // a page of another site give 404.
  struct Case {
    std::string host, path;
    int status;
    std::string contains;
  } cases[] = {
      {kDemoPublicHost, "/", 200, "Public portal"},
      {std::string(kDemoPublicHost) + ":80", "/", 200, "Public portal"},
      {kDemoEbankHost, "/", 200, "online banking"},
      {kDemoEbankHost, "/help/assistant.html", 200, "Tavrel assistant"},
      {kDemoBankHost, "/download/vlrb_itemV3.xml", 200, "<checkitems"},
      {"127.0.0.1", "/download/vlrb_itemV3.xml", 200, "<checkitems"},
      {kDemoBankHost, "/", 200, "download server"},
      {kDemoBankHost, "/download/vlrb_itemV3.xml.in", 404, ""},
      {kDemoBankHost, "/download/../ebank/index.html", 404, ""},
      {kDemoBankHost, "/download/pkg/none.exe", 404, ""},
      {kDemoPublicHost, "/help/assistant.html", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    auto res = Get(c.host, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // An empty fragment skips the body check, as for every 404 case.
    if (!c.contains.empty()) {
      EXPECT_NE(res->body.find(c.contains), std::string::npos);
    }
  }
}

TEST_F(DemoBankTest, TimeServerAnswersSntpWithItsClock) {
  // Each offset gets its own bank whose time server runs that many seconds from the system clock;
  // the bank is reset at the end of the pass.
  for (int64_t offset : {int64_t{0}, int64_t{86400 * 3}, int64_t{-3600}}) {
    SCOPED_TRACE(offset);
    DemoBankOptions options;
    options.timeOffsetSeconds = offset;
    Start(options);
    std::string request(48, '\0');
    request[0] = 0x1B;  // version 3, client
    // Bytes 40 to 47 are the transmit timestamp; filling them with 0xC8 to 0xCF makes the echo
    // checked below distinguishable from zeros.
    for (int i = 40; i < 48; ++i) request[i] = static_cast<char>(0xA0 + i);
    // Read before the request is sent, plus the offset: the time the reply should carry.
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           offset;
    const std::string reply = AskTime(request);
    ASSERT_EQ(reply.size(), 48u);
    const auto byte = [&](int i) { return static_cast<uint8_t>(reply[i]); };
    // The first byte packs leap indicator (top two bits), version (next three) and mode (low
    // three).
    EXPECT_EQ(byte(0) >> 6, 0) << "no leap warning";
    EXPECT_EQ((byte(0) >> 3) & 7, 3) << "version";
    EXPECT_EQ(byte(0) & 7, 4) << "server mode";
    EXPECT_EQ(byte(1), 2) << "stratum";
    // Bytes 24 to 31 of the reply, the originate timestamp, must copy the request's transmit
    // bytes.
    EXPECT_EQ(reply.substr(24, 8), request.substr(40, 8)) << "originate = the request's transmit";
    // Whole seconds of the reply's transmit timestamp, big-endian in bytes 40 to 43; the fraction
    // in 44 to 47 is ignored.
    const uint32_t transmit = (uint32_t{byte(40)} << 24) | (uint32_t{byte(41)} << 16) |
                              (uint32_t{byte(42)} << 8) | byte(43);
    // For example a transmit of 2208989000 gives 200 Unix seconds.
    const int64_t unix = static_cast<int64_t>(transmit) - kNtpEraOffset;
    // Two seconds either way cover the round trip and the dropped fraction.
    EXPECT_LE(std::llabs(unix - before), 2) << "transmit time " << unix << ", expected " << before;
    bank_.reset();
  }
}

TEST_F(DemoBankTest, UpdateOfferedAsTheBuiltProgramOneRevisionAhead) {
  const std::string built = BuiltVersion();
  struct Case {
    DemoUpdate update;
    bool newer;
    // The imperative attribute's text expected for each update mode.
    const char* imperative;
  } cases[] = {{DemoUpdate::None, false, "false"},
               {DemoUpdate::Optional, true, "false"},
               {DemoUpdate::Mandatory, true, "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.update));
    DemoBankOptions options;
    options.update = c.update;
    Start(options);
    ItemConfig config = Document();
    EXPECT_EQ(config.appInfo.attributes.Get("imperative"), c.imperative);
    ASSERT_EQ(config.appInfo.detects.size(), 1u);
    const auto& detect = config.appInfo.detects[0];
    const std::string url = config.ResolveUrl(GetAttribute(detect, "remote"));
    auto res = Get(kDemoBankHost, url.substr(url.find('/', 7)));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    Platform::FileVersion served;
    // The version is read from the served package bytes themselves, 0 meaning it was found.
    ASSERT_EQ(Platform::ParseFileVersion(reinterpret_cast<const uint8_t*>(res->body.data()),
                                         res->body.size(), &served),
              0);
    const std::string servedText =
        std::to_string(served.major) + "." + std::to_string(served.minor) + "." +
        std::to_string(served.build) + "." + std::to_string(served.revision);
    // What the document asks for is what the package carries.
    EXPECT_EQ(GetAttribute(detect, "version"), ">=" + servedText);
    if (c.newer) {
      EXPECT_NE(servedText, built);
    } else {
      EXPECT_EQ(servedText, built);
    }
    bank_.reset();
  }
}

TEST_F(DemoBankTest, SiteWhoseDocumentNamesAMissingFileDoesNotStart) {
  Testing::TempDir site;
  fs::create_directories(fs::path(site.path()) / "download");
  // The template names pkg/gone.exe, which the site does not hold, so filling its @MD5(...)@
  // fails.
  std::ofstream(fs::path(site.path()) / "download/vlrb_itemV3.xml.in")
      << "<checkitems><config type=\"install\"><entry md5=\"@MD5(pkg/gone.exe)@\">pkg/gone.exe"
         "</entry></config></checkitems>\n";
  DemoBankOptions options;
  options.siteDir = site.path();
  options.binDir = Testing::BinDir();
  DemoBank bank(options);
  std::string error;
  // Start fails and the error names the missing file.
  EXPECT_FALSE(bank.Start(&error));
  EXPECT_NE(error.find("pkg/gone.exe"), std::string::npos) << error;

  // An '@' that opens no placeholder (an address, say) stays as written.
  std::ofstream(fs::path(site.path()) / "download/vlrb_itemV3.xml.in")
      << "<checkitems><data name=\"mail\">help@bank.example @APP_VERSION@</data></checkitems>\n";
  DemoBank second(options);
  ASSERT_TRUE(second.Start(&error)) << error;
  EXPECT_NE(second.Document().find("help@bank.example " + BuiltVersion()), std::string::npos)
      << second.Document();
}

// The real program, started as scripts start it.
class DemoBankProgram : public Testing::BackgroundProgram {
 public:
  // The built tavrel_demo_bank goes first; WithProgram is static so it can build the argument list
  // before the base is constructed.
  explicit DemoBankProgram(std::vector<std::string> args)
      : BackgroundProgram(WithProgram(std::move(args))) {}

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), Testing::BinDir() + "/tavrel_demo_bank");
    return args;
  }
};

class DemoMachineTest : public ::testing::Test {
 protected:
  Testing::RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    // TAVREL_BROWSER=none is set for every tavrelctl run of these tests.
    return Testing::RunProgram(args, input, {"TAVREL_BROWSER=none"});
  }
  // Lines that are not JSON are discarded without exceptions; only "result" events are kept, in
  // output order, so indexes follow the request lines.
  static std::vector<json> Results(const std::string& out) {
    std::vector<json> results;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      json e = json::parse(line, nullptr, false);
      if (!e.is_discarded() && e.value("event", "") == "result") results.push_back(e["value"]);
    }
    return results;
  }

  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(DemoMachineTest, FreshMachineSetUpForTheDemoLoadsProbesAndSynchronises) {
  // --setup-machine prepares pc_ for the demo, and --time-offset puts the bank's time server 7200
  // seconds ahead.
  DemoBankProgram bank({"--setup-machine", pc_, "--time-offset", "7200"});
  // Waits up to 60 for the address line; an empty result means it never came.
  const std::string address = bank.WaitForLine("demo bank at http://127.0.0.1:", 60);
  ASSERT_FALSE(address.empty()) << "no address line:\n" << bank.output();
  EXPECT_NE(bank.output().find("ConfigUrl http://download.bank.example/"), std::string::npos)
      << bank.output();

  // Four calls, so results 0 to 3 answer them in this order.
  auto session = Ctl({"session"}, R"(["callc","get_config"]
["callc","get_internet_state"]
["callc","sync_time"]
["callc","check_update",0]
)");
  ASSERT_EQ(session.exitCode, 0) << session.err;
  auto results = Results(session.out);
  ASSERT_EQ(results.size(), 4u) << session.out;
  EXPECT_EQ(results[0], (json{{"vt", 11}, {"v", true}})) << "get_config";
  EXPECT_EQ(results[1], (json{{"vt", 3}, {"v", 2}})) << "get_internet_state: public internet";
  EXPECT_EQ(results[2], (json{{"vt", 3}, {"v", 0}})) << "sync_time";
  // The document offers no update: the installed program is the newest.
  EXPECT_NE(session.out.find("您的Tavrel已是最新版本"), std::string::npos) << session.out;
  // The clock moved to the demo's time server, two hours ahead.
  auto info = Ctl({"machine", "info"});
  // The info text shows "(offset +N"; 9 is the length of "(offset +", so stol reads N, which must
  // lie within 5 of 7200.
  const size_t at = info.out.find("(offset +");
  ASSERT_NE(at, std::string::npos) << info.out;
  EXPECT_NEAR(std::stol(info.out.substr(at + 9)), 7200, 5) << info.out;

  // A clean exit on SIGTERM returns 0, and the output then says so.
  EXPECT_EQ(bank.Stop(SIGTERM), 0) << bank.output();
  EXPECT_NE(bank.output().find("demo bank stopped"), std::string::npos);
  EXPECT_FALSE(Testing::FailOnSanitizerReport("tavrel_demo_bank", 0, bank.output()));

  // With the bank stopped nothing answers for the bank any more.
  auto offline = Ctl({"session"}, "[\"callc\",\"get_internet_state\"]\n");
  // After the stop the same call gives one result, no longer the answer seen while the bank ran.
  auto after = Results(offline.out);
  ASSERT_EQ(after.size(), 1u) << offline.out;
  EXPECT_EQ(after[0], (json{{"vt", 3}, {"v", 0}}));
}

TEST_F(DemoMachineTest, RepairsAndInstallsLeaveEveryCheckInOrder) {
  DemoBankProgram bank({"--setup-machine", pc_});
  ASSERT_FALSE(bank.WaitForLine("demo bank at http://127.0.0.1:", 60).empty()) << bank.output();
  std::string input = "[\"callc\",\"get_config\"]\n[\"callc\",\"get_internet_state\"]\n";
  const std::vector<std::string> groups = {"registry",   "file",          "trust",  "cfca",
                                           "iehomepage", "compatibility", "service"};
  // Seven groups repaired first, then five rows installed.
  for (const auto& g : groups) input += "[\"callc\",\"do_fix\",\"" + g + "\"]\n";
  for (int row = 0; row < 5; ++row)
    input += "[\"callc\",\"do_install\"," + std::to_string(row) + "]\n";
  // The checks cover the seven repaired groups plus four that are only checked.
  std::vector<std::string> checks = groups;
  checks.insert(checks.end(), {"clsid", "host", "dns", "url"});
  for (const auto& g : checks) input += "[\"callc\",\"do_check\",\"" + g + "\"]\n";
  for (int row = 0; row < 5; ++row)
    input += "[\"callc\",\"do_check\"," + std::to_string(row) + "]\n";
  // The roots of the "cfca" repair are each confirmed.
  auto run = Testing::RunProgram(
      {Testing::BinDir() + "/tavrelctl", "--machine", pc_, "session"}, input,
      {"TAVREL_BROWSER=none", "TAVREL_DIALOG_ANSWERS=yes,yes,yes,yes,yes,yes,yes,yes"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto results = Results(run.out);
  // Index of the first check result: 2 opening calls + 7 repairs + 5 installs = 14; 14 + 11 checks
  // + 5 rows gives 30 results in all.
  const size_t first = 2 + groups.size() + 5;
  ASSERT_EQ(results.size(), first + checks.size() + 5) << run.out;
  // Install results sit at indexes 9 to 13.
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(results[2 + groups.size() + row], (json{{"vt", 3}, {"v", 0}}))
        << "install of row " << row;
  for (size_t i = 0; i < checks.size(); ++i)
    EXPECT_EQ(results[first + i], (json{{"vt", 11}, {"v", true}})) << "check " << checks[i];
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(results[first + checks.size() + row], (json{{"vt", 3}, {"v", 0}}))
        << "check of row " << row;
  // SIGINT must end the bank cleanly as well.
  EXPECT_EQ(bank.Stop(SIGINT), 0) << bank.output();
}

TEST_F(DemoMachineTest, OfferedUpdateReplacesTheProgramWithTheNewOne) {
  DemoBankProgram bank({"--setup-machine", pc_, "--update", "optional"});
  ASSERT_FALSE(bank.WaitForLine("demo bank at http://127.0.0.1:", 60).empty()) << bank.output();
  // The installed program's path on the emulated drive.
  const std::string program =
      pc_ + "/drive_c/Program Files (x86)/Kestrane/Tavrel/tavrel_assistant.exe";
  // One yes answer confirms the offered update.
  auto run = Testing::RunProgram({Testing::BinDir() + "/tavrelctl", "--machine", pc_, "session"},
                                 "[\"callc\",\"get_config\"]\n[\"callc\",\"check_update\",0]\n",
                                 {"TAVREL_BROWSER=none", "TAVREL_DIALOG_ANSWERS=yes"});
  // The restarted program runs on: ended here, found on the emulated PC.
  std::string error;
  // The machine is opened here only to list the processes the update started.
  std::shared_ptr<Platform::Machine> machine(Platform::Machine::Open(pc_, &error));
  ASSERT_TRUE(machine) << error;
  auto platform =
      Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Native, "tavrelctl", &error);
  ASSERT_TRUE(platform) << error;
  // Snapshots the emulated process list and returns the ids of entries whose exe name contains
  // tavrel_assistant; the ids are sent host signals directly below.
  auto assistants = [&] {
    std::vector<uint32_t> ids;
    std::vector<Platform::ProcessEntry> list;
    platform->processes().SnapshotProcesses(&list);
    for (const auto& e : list)
      if (Platform::WideToUtf8(e.exeFile).find("tavrel_assistant") != std::string::npos)
        ids.push_back(e.processId);
    return ids;
  };
  for (uint32_t id : assistants()) ::kill(static_cast<pid_t>(id), SIGTERM);
  // Waits up to 30 for every such process to be gone.
  EXPECT_TRUE(Testing::WaitFor([&] { return assistants().empty(); }, 30))
      << "the restarted program did not end on SIGTERM";

  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"fn\":\"onUpdateConfirmed\""), std::string::npos) << run.out;
  // A symlink at this path is taken as the program not having been replaced.
  ASSERT_FALSE(fs::is_symlink(program)) << "the program was not replaced";
  Platform::FileVersion installed;
  ASSERT_EQ(Platform::ReadFileVersion(program, &installed), 0);
  EXPECT_NE(std::to_string(installed.major) + "." + std::to_string(installed.minor) + "." +
                std::to_string(installed.build) + "." + std::to_string(installed.revision),
            BuiltVersion());
  // The new program is what the document asks for: nothing more to offer.
  auto again = Testing::RunProgram({Testing::BinDir() + "/tavrelctl", "--machine", pc_, "session"},
                                   "[\"callc\",\"get_config\"]\n[\"callc\",\"check_update\",0]\n",
                                   {"TAVREL_BROWSER=none"});
  // A second session against the same document finds nothing newer to offer.
  EXPECT_NE(again.out.find("您的Tavrel已是最新版本"), std::string::npos) << again.out;
  EXPECT_EQ(bank.Stop(SIGTERM), 0) << bank.output();
}

TEST_F(DemoMachineTest, SetupKeepsTheUsersOwnConfigurationAddressAndRemapsThePorts) {
  // The user's own ConfigUrl is written before any demo setup.
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  ASSERT_EQ(Ctl({"reg", "add", "HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings", "/v",
                 "ConfigUrl", "/d", "http://portal.example/mine.xml", "/f"})
                .exitCode,
            0);
  std::ostringstream out;
  std::string error;
  // Setup runs twice; the second call with 5001 and 5002 must replace the first call's ports
  // rather than add to them.
  ASSERT_TRUE(SetupDemoMachine(pc_, Testing::BinDir(), 4001, 4002, out, &error)) << error;
  ASSERT_TRUE(SetupDemoMachine(pc_, Testing::BinDir(), 5001, 5002, out, &error)) << error;
  auto query = Ctl(
      {"reg", "query", "HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings", "/v", "ConfigUrl"});
  EXPECT_NE(query.out.find("http://portal.example/mine.xml"), std::string::npos) << query.out;
  auto map = Ctl({"net", "show"});
  EXPECT_NE(map.out.find("download.bank.example (bank) -> 127.0.0.1:5001"), std::string::npos)
      << map.out;
  EXPECT_NE(map.out.find("ntp.bank.example:123 -> 127.0.0.1:5002"), std::string::npos) << map.out;
  // No mapping to port 4001 may remain.
  EXPECT_EQ(map.out.find(":4001"), std::string::npos) << "the old port stays mapped:\n" << map.out;

  // While the assistant runs, its demo bank's ports stay mapped.
  std::shared_ptr<Platform::Machine> machine(Platform::Machine::Open(pc_, &error));
  ASSERT_TRUE(machine) << error;
  // A platform of the assistant process kind; holding kSingleRunMutex through it makes the
  // assistant look running.
  auto running = Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Assistant,
                                                  "tavrel_assistant", &error);
  ASSERT_TRUE(running) << error;
  std::unique_ptr<Platform::MutexHandle> single;
  bool exists = true;
  ASSERT_EQ(running->processes().CreateMutex(Assistant::kSingleRunMutex, &single, &exists), 0);
  // exists false: nothing else held the mutex before.
  ASSERT_FALSE(exists);
  // Setup is refused while the mutex is held, and the map keeps port 5001.
  EXPECT_FALSE(SetupDemoMachine(pc_, Testing::BinDir(), 6001, 6002, out, &error));
  EXPECT_NE(error.find("already runs"), std::string::npos) << error;
  EXPECT_NE(Ctl({"net", "show"}).out.find("-> 127.0.0.1:5001"), std::string::npos);
  // Releasing the mutex lets setup remap to 6001.
  single.reset();
  EXPECT_TRUE(SetupDemoMachine(pc_, Testing::BinDir(), 6001, 6002, out, &error)) << error;
  EXPECT_NE(Ctl({"net", "show"}).out.find("-> 127.0.0.1:6001"), std::string::npos);
}

}  // namespace
}  // namespace Kestrane::Tools
