// get_config, is_config_loaded and get_data as the page uses them: the real
// program in `tavrelctl session` on a fresh machine folder, the configuration
// served by a loopback HTTP server or read from a file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/raw_server.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

// Reads the sample configuration from the source tree as raw bytes. A file that cannot be opened
// gives an empty string, which SetUp rejects by looking for "<checkitems".
std::string SampleDocument() {
  // From the source tree, not __FILE__: a compiler cache may make that relative.
  std::filesystem::path p = std::filesystem::path(TAVREL_SOURCE_DIR) / "examples/vlrb_itemV3.xml";
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One setItemInfo call-out: row, attribute name, value.
using Row = std::tuple<uint32_t, std::string, std::string>;

// Holds the program's run and each output line parsed as a JSON event, in output order; the
// helpers below search these events.
struct Session {
  RunResult run;
  std::vector<json> events;

  // Returns the value of the first result event with this seq, or null JSON if there is none, so a
  // missing answer compares unequal to any tagged value. Input lines are numbered from 1.
  json ResultOf(int64_t seq) const {
    for (const auto& e : events)
      if (e.value("event", "") == "result" && e.value("seq", int64_t(-1)) == seq)
        return e.value("value", json());
    return json();
  }
  // Collects every setItemInfo call-out as (row, name, value) and checks that each has three
  // tagged arguments. Rows keep output order, so comparing them with SampleRows also checks the
  // order of the call-outs.
  std::vector<Row> Rows() const {
    std::vector<Row> rows;
    for (const auto& e : events) {
      if (e.value("event", "") != "callout" || e.value("fn", "") != "setItemInfo") continue;
      const json& a = e["args"];
      EXPECT_EQ(a.size(), 3u);
      EXPECT_EQ(a[0]["vt"], 19) << "the row is an unsigned integer";
      rows.emplace_back(a[0]["v"].get<uint32_t>(), a[1]["v"].get<std::string>(),
                        a[2]["v"].get<std::string>());
    }
    return rows;
  }
  // Positions of the call-outs of `fn` and of the result of line `seq`.
  std::vector<size_t> CalloutsOf(const std::string& fn) const {
    // Returns indices into events, so a test can compare them to see which call-out came first.
    std::vector<size_t> at;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].value("event", "") == "callout" && events[i].value("fn", "") == fn)
        at.push_back(i);
    return at;
  }
};

// The tagged forms that a boolean (vt 11) and a string (vt 8) result take in the events, for
// comparing with ResultOf.
json Bool(bool v) { return json{{"vt", 11}, {"v", v}}; }
json Str(const std::string& v) { return json{{"vt", 8}, {"v", v}}; }

// Builds a session line that stores url under the ConfigUrl setting; a later get_config loads from
// it.
std::string SaveUrl(const std::string& url) {
  return json::array({"callc", "save_settings", "ConfigUrl", url}).dump();
}
const char kGetConfig[] = R"(["callc","get_config"])";
const char kIsLoaded[] = R"(["callc","is_config_loaded"])";
std::string GetData(const std::string& name) {
  return json::array({"callc", "get_data", name}).dump();
}

// The sample's items as the page hears of them on a 64-bit system; on a
// 32-bit one the 64-bit driver takes no row.
const std::vector<Row>& SampleRows(bool is64) {
  // Rows are grouped by item, and within each item the attribute names are sorted. Item 3 is the
  // 64-bit driver, marked by its bit attribute.
  static const std::vector<Row> rows64 = {
      {0, "cls", "addon"},
      {0, "desc", "Ostrel password input control"},
      {0, "name", "网银安全控件"},
      {0, "version", "3.1.0.0"},
      {1, "cls", "addon"},
      {1, "name", "网银签名控件"},
      {1, "version", "2.4.0.1"},
      {2, "cls", "driver"},
      {2, "name", "USB Key驱动"},
      {2, "version", "1.6.3.0"},
      {3, "bit", "64"},
      {3, "cls", "driver"},
      {3, "name", "USB Key驱动(64位)"},
      {3, "version", "1.6.3.0"},
      {4, "cls", "key"},
      {4, "keyid", "0x2F1A0305|2F1A0306"},
      {4, "name", "二代USB Key管理工具"},
      {4, "type", "TN_1"},
      {4, "version", "4.2.0.0"},
  };
  // Derives the 32-bit list. Item 3 is dropped, and the key item that was row 4 becomes row 3, so
  // the row numbers stay contiguous.
  static const std::vector<Row> rows32 = [] {
    std::vector<Row> r;
    for (const Row& row : rows64) {
      if (std::get<0>(row) == 3) continue;
      r.push_back(row);
      if (std::get<0>(row) == 4) std::get<0>(r.back()) = 3;
    }
    return r;
  }();
  return is64 ? rows64 : rows32;
}

class GetConfigSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = SampleDocument();
    ASSERT_NE(sample_.find("<checkitems"), std::string::npos);
    server_.Get("/download/vlrb_itemV3.xml",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content(sample_, "text/xml");
                });
    server_.Get("/other.xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<checkitems><data name=\"time_svr1\">late.example</data><item name=\"late\"/>"
          "</checkitems>",
          "text/xml");
    });
    // Answers after 11 s, or when the test ends.
    server_.Get("/slow.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(slowLock_);
      // Waits up to 11 s, one second past the load's 10 s limit. It returns early once TearDown
      // sets stopping_, so stopping the server does not wait out the full 11 s.
      slowWake_.wait_for(lock, std::chrono::seconds(11), [this] { return stopping_; });
      res.set_content("<checkitems><data name=\"time_svr1\">slow</data></checkitems>", "text/xml");
    });
    server_.Get("/missing.xml", [](const httplib::Request&, httplib::Response& res) {
      // A 404 that still carries a well-formed document: the load must fail on the status, not on
      // the body.
      res.status = 404;
      res.set_content("<checkitems><item name=\"error page\"/></checkitems>", "text/xml");
    });
    // Announces a whole document and drops the connection after half of it.
    server_.Get("/dropped.xml", [this](const httplib::Request&, httplib::Response& res) {
      // Announces the full length but writes only half in the first call. The next call has a
      // non-zero offset and returns false, so the body ends short of the announced length.
      res.set_content_provider(sample_.size(), "text/xml",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(sample_.data(), sample_.size() / 2);
                                 return true;
                               });
    });
    // Binds an unused loopback port. The server then runs on its own thread until TearDown stops
    // it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }));
  }

  // stopping_ is set under the lock before notifying, so a slow handler waiting on the condition
  // cannot miss the wake-up. The server is stopped before the join because listen_after_bind
  // returns only then.
  void TearDown() override {
    {
      std::lock_guard g(slowLock_);
      stopping_ = true;
    }
    slowWake_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Creates a fresh machine folder with the given profile; the 32-bit test passes win10-x86.
  void Init(const std::string& profile = "win10-x64") {
    RunResult r = Ctl({"machine", "init", "--profile", profile});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Its documents are unsigned on purpose; signatures are tested on their own.
    Testing::SetConfigSignaturePolicy(pc_, "off");
  }

  // Runs tavrelctl against this test's machine folder, with input fed on standard input.
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }

  // Sends each line, followed by a newline, to a single session run, then parses every output line
  // as a JSON event. A line that does not parse is reported and skipped.
  Session Run(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    Session s;
    s.run = Ctl({"session"}, input);
    EXPECT_EQ(s.run.exitCode, 0) << s.run.err;
    std::istringstream out(s.run.out);
    for (std::string line; std::getline(out, line);) {
      json e = json::parse(line, nullptr, false);
      EXPECT_FALSE(e.is_discarded()) << line.substr(0, 200);
      if (!e.is_discarded()) s.events.push_back(std::move(e));
    }
    return s;
  }

  std::string sample_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex slowLock_;
  std::condition_variable slowWake_;
  bool stopping_ = false;
  Testing::TempDir dir_;
  // pc_ is declared after dir_, so the temporary folder already exists when its path is read here.
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(GetConfigSessionTest, TheSampleFromALoopbackServerReachesThePageRowByRow) {
  Init();
  // A key of the sample's key item is plugged: registering its ids makes
  // the refresh at the end announce it.
  RunResult plug = Ctl({"usb", "plug", "2F1A:0306"});
  ASSERT_EQ(plug.exitCode, 0) << plug.err;

  Session s = Run({kIsLoaded, SaveUrl(Url("/download/vlrb_itemV3.xml")), kGetConfig, kIsLoaded,
                   GetData("time_svr1"), GetData("time_svr4"), GetData("missing"),
                   R"(["callc","get_data",5])"});
  EXPECT_EQ(s.ResultOf(1), Bool(false));
  EXPECT_EQ(s.ResultOf(3), Bool(true)) << s.run.out;
  EXPECT_EQ(s.Rows(), SampleRows(true));
  EXPECT_EQ(s.ResultOf(4), Bool(true));
  EXPECT_EQ(s.ResultOf(5), Str("ntp.bank.example"));
  EXPECT_EQ(s.ResultOf(6), Str("203.0.113.123"));
  EXPECT_EQ(s.ResultOf(7), Str(""));
  EXPECT_EQ(s.ResultOf(8), json({{"vt", 0}})) << "a key that is no string gives no answer";

  std::vector<size_t> plugged = s.CalloutsOf("onKeyPlugged");
  ASSERT_EQ(plugged.size(), 1u) << s.run.out;
  // The plugged device 2F1A:0306 matches an id in the key item's keyid list, and that item's type
  // TN_1 is passed to onKeyPlugged.
  EXPECT_EQ(s.events[plugged[0]]["args"], json::array({Str("TN_1")}));
  EXPECT_GT(plugged[0], s.CalloutsOf("setItemInfo").back()) << "the refresh comes last";
}

TEST_F(GetConfigSessionTest, A32BitSystemGivesThe64BitItemNoRow) {
  Init("win10-x86");
  Session s = Run({SaveUrl(Url("/download/vlrb_itemV3.xml")), kGetConfig});
  EXPECT_EQ(s.ResultOf(2), Bool(true)) << s.run.out;
  EXPECT_EQ(s.Rows(), SampleRows(false));
  EXPECT_TRUE(s.CalloutsOf("onKeyPlugged").empty()) << "no key is plugged";
}

TEST_F(GetConfigSessionTest, LocalFilesOnTheDriveAndOnTheHost) {
  Init();
  std::filesystem::create_directories(pc_ + "/drive_c/Config");
  std::ofstream(pc_ + "/drive_c/Config/items.xml", std::ios::binary) << sample_;
  std::string hostFile = dir_.path() + "/host items.xml";
  std::ofstream(hostFile, std::ios::binary) << sample_;

  // The drive path differs in case from the file written, so this load must find the file
  // regardless of case. The host path contains a space.
  for (const std::string& source : {std::string("C:\\CONFIG\\Items.xml"), hostFile}) {
    SCOPED_TRACE(source);
    Session s = Run({SaveUrl(source), kGetConfig, GetData("time_svr2"), kIsLoaded});
    EXPECT_EQ(s.ResultOf(2), Bool(true)) << s.run.out;
    EXPECT_EQ(s.Rows(), SampleRows(true));
    EXPECT_EQ(s.ResultOf(3), Str("time.windows.com"));
    EXPECT_EQ(s.ResultOf(4), Bool(true));
  }
}

TEST_F(GetConfigSessionTest, FailedLoadsAnswerFalseAndLeaveNothingLoaded) {
  Init();
  std::ofstream(dir_.path() + "/broken.xml") << "<checkitems><item name=\"a\">";
  const std::string sources[] = {
      Url("/missing.xml"),         // 404: the error page counts as an empty body
      Url("/dropped.xml"),         // the connection goes away in the body
      Url("/nothing-here.xml"),    // 404 without a document
      "http://127.0.0.1:1/x.xml",  // nothing listens
      dir_.path() + "/broken.xml", dir_.path() + "/absent.xml", "C:\\absent\\items.xml",
  };
  std::vector<std::string> lines;
  for (const auto& source : sources) {
    // A good load first, so that a failure must also empty what was there.
    lines.push_back(SaveUrl(Url("/download/vlrb_itemV3.xml")));
    lines.push_back(kGetConfig);
    lines.push_back(SaveUrl(source));
    lines.push_back(kGetConfig);
    lines.push_back(kIsLoaded);
    lines.push_back(GetData("time_svr1"));
  }
  Session s = Run(lines);
  for (size_t i = 0; i < std::size(sources); ++i) {
    SCOPED_TRACE(sources[i]);
    int64_t base = int64_t(i) * 6;
    EXPECT_EQ(s.ResultOf(base + 2), Bool(true));
    EXPECT_EQ(s.ResultOf(base + 4), Bool(false));
    EXPECT_EQ(s.ResultOf(base + 5), Bool(false));
    EXPECT_EQ(s.ResultOf(base + 6), Str(""));
  }
  // Only the good loads reported rows.
  EXPECT_EQ(s.Rows().size(), SampleRows(true).size() * std::size(sources));
}

TEST_F(GetConfigSessionTest, ASlowServerIsGivenUpAfterTenSecondsAndCannotTouchTheNextLoad) {
  Init();
  auto start = std::chrono::steady_clock::now();
  Session s = Run({SaveUrl(Url("/slow.xml")), kGetConfig, kIsLoaded,
                   SaveUrl(Url("/download/vlrb_itemV3.xml")), kGetConfig,
                   // Past the moment the slow server would have answered.
                   R"(["callc","delay_ms",1500])", kIsLoaded, GetData("time_svr1")});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(s.ResultOf(2), Bool(false)) << s.run.out;
  EXPECT_EQ(s.ResultOf(3), Bool(false));
  EXPECT_EQ(s.ResultOf(5), Bool(true));
  EXPECT_EQ(s.ResultOf(7), Bool(true));
  EXPECT_EQ(s.ResultOf(8), Str("ntp.bank.example"));
  EXPECT_EQ(s.Rows(), SampleRows(true));
  // At least 10 s shows the program waited on the slow load instead of failing at once.
  EXPECT_GE(seconds, 10.0) << "the load was waited for";
}

// Servers that never send a usable document: each load answers false within
// the load's 10 s, leaves nothing loaded, keeps the program's memory far from
// what the server announces, and the next good load is whole.
TEST_F(GetConfigSessionTest, HostileServersFailTheLoadInTimeAndLeaveTheNextOneWhole) {
  Init();
  struct Case {
    const char* path;
    double atMostSeconds;
    std::function<void(Testing::RawServer::Conn&)> answer;
  };
  // 64 KiB of '<', sent repeatedly as body data.
  const std::string chunk(64 * 1024, '<');
  const Case cases[] = {
      // Past the transfer's body limit long before the load's time is up.
      {"/endless-4g.xml", 9.0,
       [&](Testing::RawServer::Conn& c) {
         // 4294967296 is 2^32, a length beyond any 32-bit count; the loop keeps sending until Send
         // fails.
         if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n<checkitems>")) return;
         while (c.Send(chunk)) {
         }
       }},
      {"/endless-chunked.xml", 9.0,
       [&](Testing::RawServer::Conn& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         // Hex 10000 is 65536, the size of chunk, so each piece is a valid chunk of a chunked body
         // that never ends.
         const std::string piece = "10000\r\n" + chunk + "\r\n";
         while (c.Send(piece)) {
         }
       }},
      {"/megabyte-headers.xml", 9.0,
       [](Testing::RawServer::Conn& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
         // Up to 40000 header lines of about 70 bytes each, roughly 2.7 MB of headers with no
         // blank line to end them.
         for (int i = 0; i < 40000 && c.Send("X-Filler-" + std::to_string(i) + ": " +
                                             std::string(50, 'f') + "\r\n");
              ++i) {
         }
       }},
      {"/dropped-in-headers.xml", 9.0,
       [](Testing::RawServer::Conn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Len"); }},
      // A byte every 100 ms forever: only the load's own limit ends it.
      {"/drip.xml", 14.0,
       [](Testing::RawServer::Conn& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<checkitems>")) return;
         // stopping() lets the loop end when the raw server shuts down. At one byte per 100 ms,
         // the 100000 announced bytes would take hours, so this case allows 14 s for the load's
         // own limit to cut it off.
         while (!c.stopping() && c.Send("<"))
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
       }},
  };
  // byPath maps each path to its case. The handler answers the case whose request line starts with
  // "GET ", the path, and a space.
  std::map<std::string, const Case*> byPath;
  for (const auto& c : cases) byPath[c.path] = &c;
  Testing::RawServer raw([&](Testing::RawServer::Conn& conn, const std::string& head) {
    for (const auto& [path, c] : byPath)
      if (head.find("GET " + std::string(path) + " ") == 0) return c->answer(conn);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(raw.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    Session s = Run({SaveUrl(Url("/download/vlrb_itemV3.xml")), kGetConfig, SaveUrl(base + c.path),
                     kGetConfig, kIsLoaded, GetData("time_svr1"),
                     SaveUrl(Url("/download/vlrb_itemV3.xml")), kGetConfig, GetData("time_svr1")});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(s.ResultOf(2), Bool(true)) << s.run.out.substr(0, 500);
    EXPECT_EQ(s.ResultOf(4), Bool(false));
    EXPECT_EQ(s.ResultOf(5), Bool(false));
    EXPECT_EQ(s.ResultOf(6), Str(""));
    EXPECT_EQ(s.ResultOf(8), Bool(true));
    EXPECT_EQ(s.ResultOf(9), Str("ntp.bank.example"));
    EXPECT_EQ(s.Rows().size(), 2 * SampleRows(true).size()) << "only the good loads made rows";
    EXPECT_LT(seconds, c.atMostSeconds) << "the load's limit is 10 s";
  }
  // The largest resident size of any program run so far: a program that
  // believed the 4 GB length, or kept an endless body, would be far above.
  rusage usage{};
  // RUSAGE_CHILDREN covers every waited-for child of the test process, so this is the peak of all
  // tavrelctl runs so far, not just this test's. ru_maxrss is in kilobytes on Linux, so the bound
  // is 600 MiB.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 600 * 1024) << "KB";
}

TEST_F(GetConfigSessionTest, KeyIdsGoToTheKeyModelTheItemNames) {
  Init();
  // Each device is plugged before its session and unplugged after, so it never counts for the next
  // case. A vendor:product pair such as 2F1A:0305 matches the keyid token 2F1A0305, and
  // "garbage|zz" yields no id at all, so even device 0000:0000 is not announced.
  struct Case {
    const char* device;  // plugged while the session runs
    const char* item;
    bool announced;
  } cases[] = {
      {"0000:ABCD", R"(cls="key" type="TN_1" keyid="0x1234|5678,abcd")", true},
      {"0000:5678", R"(cls="key" type="TN_1" keyid=",,0x1234||5678,")", true},
      {"0000:ABCD", R"(cls="key" type="TN_2" keyid="abcd")", false},
      {"0000:ABCD", R"(cls="addon" type="TN_1" keyid="abcd")", false},
      {"0000:0000", R"(cls="key" type="TN_1" keyid="garbage|zz")", false},
      {"2F1A:0305", R"(cls="key" type="TN_1" KeyID="0X2f1a0305")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The case's attribute text is placed inside a single item element named k.
    std::string doc = std::string("<checkitems><item name=\"k\" ") + c.item + "/></checkitems>";
    std::ofstream(dir_.path() + "/keys.xml", std::ios::binary) << doc;
    ASSERT_EQ(Ctl({"usb", "plug", c.device}).exitCode, 0);
    Session s = Run({SaveUrl(dir_.path() + "/keys.xml"), kGetConfig});
    EXPECT_EQ(s.ResultOf(2), Bool(true)) << s.run.out;
    EXPECT_EQ(s.CalloutsOf("onKeyPlugged").size(), c.announced ? 1u : 0u) << s.run.out;
    ASSERT_EQ(Ctl({"usb", "unplug", c.device}).exitCode, 0);
  }
}

TEST_F(GetConfigSessionTest, ValuesThatAreNoUtf8ReachThePageAsReplacementCharacters) {
  Init();
  // The name attribute is written "Name" and holds a raw 0xFF byte, and an empty attribute sits
  // beside it. The expected rows show the name folded to lower case with U+FFFD for the bad byte,
  // no row for the empty attribute, and the note's references decoded.
  std::ofstream(dir_.path() + "/odd.xml", std::ios::binary)
      << "<checkitems><item Name=\"a\xFF"
         "b\" blank=\"\" note=\"&lt;&#x4E2D;&gt;\"/></checkitems>";
  Session s = Run({SaveUrl(dir_.path() + "/odd.xml"), kGetConfig});
  EXPECT_EQ(s.ResultOf(2), Bool(true)) << s.run.out;
  EXPECT_EQ(s.Rows(), (std::vector<Row>{{0, "name",
                                         "a\xEF\xBF\xBD"
                                         "b"},
                                        {0, "note", "<中>"}}));
}

}  // namespace
}  // namespace Kestrane::Assistant
