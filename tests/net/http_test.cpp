// The HTTP client against real loopback servers on a fresh emulated PC whose
// network map sends the bank's host to them.
#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_options.h"
#include "net/raw_server.h"
#include "platform/linux/proxy_script.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Network {
namespace {

using Platform::W;
using Testing::RawServer;
using Testing::WaitFor;

// The result every cancelled Get or Download below is expected to return: the WinHTTP
// operation-cancelled error wrapped as an HRESULT.
constexpr HRESULT kCancelled = HResultFromWin32(Platform::ERROR_WINHTTP_OPERATION_CANCELLED);

// Runs at scope exit: frees servers and transfers a failed assertion left
// waiting, so a failure never hangs the program.
struct AtExit {
  // Called unconditionally by the destructor, so it must hold a callable; an empty std::function
  // would throw there.
  std::function<void()> f;
  ~AtExit() { f(); }
};

// Only the blank line after the headers is added, so each header passed in must end with its own
// CRLF. For example, RawResponse("Content-Length: 2\r\n", "ok") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
std::string RawResponse(std::string_view headers, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// One event the agent reported to a download callback.
struct Event {
  // The kind of report: Progress, Finished, HttpError or Failed.
  HttpEventKind kind;
  // Meaning follows the kind. For Progress and Finished they are bytes so far and the announced
  // length. For HttpError, first is the status. For Failed, first is the HRESULT.
  int64_t first, second;
};
struct Recorder {
  std::vector<Event> events;
  // The default of -1 never stops a transfer.
  int stopAfter = -1;  // answer 0 at this progress report
};
// Has the shape of a download callback, and the context must point to a Recorder. A Progress event
// answers 0 once the event count passes stopAfter: with stopAfter 0, the first Progress makes the
// count 1 > 0 and stops the download. Every other kind answers 1.
int Record(void* context, HttpEventKind kind, int64_t first, int64_t second) {
  auto* r = static_cast<Recorder*>(context);
  r->events.push_back({kind, first, second});
  if (kind == HttpEventKind::Progress && r->stopAfter >= 0 &&
      static_cast<int>(r->events.size()) > r->stopAfter) {
    return 0;
  }
  return 1;
}

// Serves fixed routes from an httplib server on a loopback port chosen at bind time, on its own
// thread. The emulated network maps the bank's name to that server, so the agent's URLs reach it.
class HttpTest : public ::testing::Test {
 protected:
  // The client port a request came from: equal ports mean two requests shared one connection.
  struct Seen {
    std::string target;
    int remotePort;
  };

  // Only the /echo, /a/ and /missing handlers call Note, so seen() counts just those requests.
  void SetUp() override {
    server_.Get(R"(/echo.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.set_content(req.target, "text/plain");
    });
    server_.Get(R"(/a/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.set_content("path " + req.target, "text/plain");
    });
    server_.Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      Note(req);
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      // The length is given explicitly because the literal holds a NUL; built from the char
      // pointer alone, the string would stop at 'a'.
      res.set_content(std::string("a\0b\xff\r\n", 6), "application/octet-stream");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(BigBody(), "application/octet-stream");
    });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Writes 50 pieces of 10 bytes, 500 in all, in a single call, then ends the chunked body.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        for (int i = 0; i < 50; ++i) sink.write("0123456789", 10);
        sink.done();
        return true;
      });
    });
    // The target is served by the /a/ route, so a followed redirect answers "path /a/target.xml".
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/a/target.xml");
    });
    server_.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& res) {
      // With no script set, the script URL answers 404, which the first proxy test relies on.
      if (pacScript_.empty()) {
        res.status = 404;
      } else {
        res.set_content(pacScript_, "application/x-ns-proxy-autoconfig");
      }
    });
    // Redirects to itself without end, so only the client's redirect limit ends the request.
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Returns the bound port. A value of zero or less means the bind failed, and the assertion
    // stops the setup.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The wait for is_running keeps the first request from racing the server's start.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(WaitFor([this] { return server_.is_running(); }));
    // Sends the bank's host, on the default port, to this server; Raw and the tests add further
    // rules by host and port.
    ASSERT_EQ(net().Map("bank", "127.0.0.1:" + std::to_string(port_)), 0);
  }

  // Stop must come before join, because listen_after_bind only returns once the server is stopped.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  // 5 << 20 is 5,242,880 bytes, built once through a static local. Byte i is (i * 131) >> 7 cut to
  // a char; for example, i = 100 gives 13100 >> 7 = 102.
  static const std::string& BigBody() {
    static const std::string body = [] {
      std::string s(5 << 20, '\0');
      for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 7);
      return s;
    }();
    return body;
  }

  // Handlers run on server threads while the test thread reads seen(), so both go through the
  // mutex.
  void Note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.target, req.remote_port});
  }
  // Returns a copy taken under the lock, so callers can read it while the server keeps writing.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Platform::Network& net() { return machine_.platform().network(); }
  // Each call makes a new agent on this machine's transport, network and files. The relative-URL
  // test expects a fresh agent to have nothing to resolve against yet.
  std::unique_ptr<AssistantHttp> Agent() {
    return std::make_unique<AssistantHttp>(machine_.platform().httpTransport(), &net(),
                                           &machine_.platform().files());
  }
  // The rest must begin with '/' or a ':' port to give a well-formed URL.
  static WString Bank(std::string_view rest) {
    return W("http://download.bank.example" + std::string(rest));
  }
  // A raw server reached as the bank on another port.
  WString Raw(RawServer& raw, std::string_view path) {
    EXPECT_EQ(net().Map("bank:81", "127.0.0.1:" + std::to_string(raw.port())), 0);
    return W("http://download.bank.example:81" + std::string(path));
  }

  Testing::TestMachine machine_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::string pacScript_;  // served as /proxy.pac when set
};

// The cases set the limits: a host of 99 code units passes and 100 fails; a path of 511 passes and
// 512 fails; a long query part fails too. The default ports are 80 and 443, credentials are
// dropped from the host, and the scheme is matched in any case. Other schemes fail, as do an empty
// host, port 0, ports above 65535, digits mixed with letters, and a space in the host.
TEST(CrackUrlTest, CutsUrlsIntoBoundedParts) {
  struct Case {
    std::u16string url;
    int32_t error;
    int32_t scheme;
    std::u16string host;
    uint16_t port;
    std::u16string path, extra;
  };
  // Each pair sits on either side of a limit, one code unit apart.
  const std::u16string host99(99, u'h'), host100(100, u'h');
  const std::u16string path511 = u"/" + std::u16string(510, u'p'),
                       path512 = u"/" + std::u16string(511, u'p');
  const Case cases[] = {
      {u"HTTP://Host.Example:8080/a/b.xml?x=1#top", 0, INTERNET_SCHEME_HTTP, u"Host.Example", 8080,
       u"/a/b.xml", u"?x=1#top"},
      {u"https://h/", 0, INTERNET_SCHEME_HTTPS, u"h", 443, u"/", u""},
      {u"http://h", 0, INTERNET_SCHEME_HTTP, u"h", 80, u"", u""},
      {u"http://user:pw@h:81/p", 0, INTERNET_SCHEME_HTTP, u"h", 81, u"/p", u""},
      {u"http://" + host99 + u"/", 0, INTERNET_SCHEME_HTTP, host99, 80, u"/", u""},
      {u"http://h" + path511, 0, INTERNET_SCHEME_HTTP, u"h", 80, path511, u""},
      {u"http://" + host100 + u"/", Platform::ERROR_INSUFFICIENT_BUFFER},
      {u"http://" + std::u16string(5000, u'h') + u"/", Platform::ERROR_INSUFFICIENT_BUFFER},
      {u"http://h" + path512, Platform::ERROR_INSUFFICIENT_BUFFER},
      {u"http://h/?" + std::u16string(600, u'q'), Platform::ERROR_INSUFFICIENT_BUFFER},
      {u"ftp://h/", Platform::ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"no scheme", Platform::ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"http://", Platform::ERROR_WINHTTP_INVALID_URL},
      {u"http://:80/", Platform::ERROR_WINHTTP_INVALID_URL},
      {u"http://h:99999/", Platform::ERROR_WINHTTP_INVALID_URL},
      {u"http://h:0/", Platform::ERROR_WINHTTP_INVALID_URL},
      {u"http://h:8x/", Platform::ERROR_WINHTTP_INVALID_URL},
      {u"http://h o/", Platform::ERROR_WINHTTP_INVALID_URL},
  };
  for (const auto& c : cases) {
    // Cut to 60 units so the 5000-unit host does not flood the failure output.
    SCOPED_TRACE(Platform::WideToUtf8(c.url.substr(0, 60)));
    UrlComponents parts;
    ASSERT_EQ(CrackUrl(c.url, &parts), c.error);
    // For the error cases only the code is checked; the parts' contents are not.
    if (c.error) continue;
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.extra, c.extra);
  }
}

TEST_F(HttpTest, GetReturnsTheBodyOfThePathAloneWithTheQueryGivenApart) {
  auto agent = Agent();
  std::string body;
  // The URL's own query stays behind; the one given separately goes after '?'.
  EXPECT_EQ(agent->Get(Bank("/echo/x?dropped=1"), "", &body), 0);
  // /echo answers with the request target, so the body is exactly the path and query that were
  // sent.
  EXPECT_EQ(body, "/echo/x");
  EXPECT_EQ(agent->Get(Bank("/echo/y"), "a=1&b=2", &body), 0);
  EXPECT_EQ(body, "/echo/y?a=1&b=2");
  // A scheme in capitals is absolute all the same.
  EXPECT_EQ(agent->Get(W("HTTP://download.bank.example/echo/z"), "", &body), 0);
  EXPECT_EQ(body, "/echo/z");
  // Bytes stay bytes.
  EXPECT_EQ(agent->Get(Bank("/binary"), "", &body), 0);
  EXPECT_EQ(body, std::string("a\0b\xff\r\n", 6));
  EXPECT_EQ(agent->Get(Bank("/chunked"), "", &body), 0);
  // The 500 bytes of the chunked route: 50 pieces of 10.
  EXPECT_EQ(body.size(), 500u);
  EXPECT_EQ(agent->Get(Bank("/big"), "", &body), 0);
  // EXPECT_TRUE with == keeps a failure from printing two 5 MB strings.
  EXPECT_TRUE(body == BigBody());
  EXPECT_EQ(agent->Get(Bank("/redirect"), "", &body), 0);
  // The redirect was followed, and "path " comes from the /a/ route that served the target.
  EXPECT_EQ(body, "path /a/target.xml");
}

TEST_F(HttpTest, RelativeUrlsFollowTheLastAbsoluteOne) {
  auto agent = Agent();
  std::string body = "untouched";
  // Nothing to be relative to yet: no connection, a failure, body untouched.
  EXPECT_LT(agent->Get(u"b.xml", "", &body), 0);
  // A relative URL with no earlier absolute one fails without writing the body.
  EXPECT_EQ(body, "untouched");

  EXPECT_EQ(agent->Get(Bank("/a/"), "", &body), 0);
  // The base keeps its trailing slash, so "c.xml" resolves to "/a/c.xml".
  EXPECT_EQ(agent->basePath(), u"/a/");
  EXPECT_EQ(agent->Get(u"b.xml", "v=2", &body), 0);
  // The separate query is added to the resolved path just as it is for an absolute URL.
  EXPECT_EQ(body, "path /a/b.xml?v=2");
  EXPECT_EQ(agent->ResolveUrl(u"c.xml"), u"/a/c.xml");
}

TEST_F(HttpTest, OneConnectionPerHostAndPortReused) {
  // Maps the capitalised host with port 8080 to the same server, so the later request to port 8080
  // is served.
  ASSERT_EQ(net().Map("DOWNLOAD.BANK.EXAMPLE:8080", "127.0.0.1:" + std::to_string(port_)), 0);
  auto agent = Agent();
  std::string body;
  ASSERT_EQ(agent->Get(Bank("/echo/1"), "", &body), 0);
  ASSERT_EQ(agent->Get(Bank("/echo/2"), "", &body), 0);
  // The same host in other letters is another connection, as is another port.
  ASSERT_EQ(agent->Get(W("http://DOWNLOAD.bank.example/echo/3"), "", &body), 0);
  // The connected host keeps the letters the URL gave.
  EXPECT_EQ(agent->connectedHost(), u"DOWNLOAD.bank.example");
  ASSERT_EQ(agent->Get(W("http://download.bank.example:8080/echo/4"), "", &body), 0);
  EXPECT_EQ(agent->connectedPort(), 8080);
  auto s = seen();
  ASSERT_EQ(s.size(), 4u);
  // Equal client ports show the second request reused the first connection; different ports below
  // show new connections.
  EXPECT_EQ(s[0].remotePort, s[1].remotePort);
  EXPECT_NE(s[1].remotePort, s[2].remotePort);
  EXPECT_NE(s[2].remotePort, s[3].remotePort);
}

TEST_F(HttpTest, FailuresLeaveTheBodyAlone) {
  auto agent = Agent();
  std::string body = "before";
  // 400 and above: success, body untouched.
  EXPECT_EQ(agent->Get(Bank("/missing"), "", &body), 0);
  EXPECT_EQ(body, "before");
  // /loop redirects to itself until the agent gives up with the redirect-failed error.
  EXPECT_EQ(agent->Get(Bank("/loop"), "", &body),
            HResultFromWin32(Platform::ERROR_WINHTTP_REDIRECT_FAILED));
  // A host no rule knows and DNS cannot find.
  EXPECT_LT(agent->Get(W("http://no-such-host.invalid/x"), "", &body), 0);
  // A host name too long for the cracking buffer, a path too long for its
  // own: clean failures, and the last connection is not reused for them.
  EXPECT_LT(agent->Get(W("http://" + std::string(300, 'h') + "/x"), "", &body), 0);
  // 2000 path characters exceed the 511 the cracker allows, so this fails before any request is
  // sent.
  EXPECT_LT(agent->Get(W("http://download.bank.example/" + std::string(2000, 'p')), "", &body), 0);
  EXPECT_EQ(body, "before");
  // Only /missing was recorded: /loop does not call Note, and the overlong URLs never reached the
  // server.
  EXPECT_EQ(seen().size(), 1u);  // only /missing reached the server
  // A mapped port where nothing listens.
  ASSERT_EQ(net().Map("bank:8080", "127.0.0.1:1"), 0);
  EXPECT_EQ(agent->Get(W("http://download.bank.example:8080/echo/closed"), "", &body),
            HResultFromWin32(Platform::ERROR_WINHTTP_CANNOT_CONNECT));

  // Takes the emulated PC offline, then brings it back, to show the agent works again afterwards.
  ASSERT_EQ(net().SetConnected(false), 0);
  EXPECT_LT(agent->Get(Bank("/echo/offline"), "", &body), 0);
  EXPECT_EQ(body, "before");
  ASSERT_EQ(net().SetConnected(true), 0);
  EXPECT_EQ(agent->Get(Bank("/echo/online"), "", &body), 0);
  EXPECT_EQ(body, "/echo/online");
}

TEST_F(HttpTest, DownloadWritesTheFileAndReportsEachStep) {
  auto agent = Agent();
  const std::u16string file = u"C:\\Windows\\Temp\\big.bin";
  Recorder r;
  ASSERT_EQ(agent->Download(Bank("/big"), file, &Record, &r), 0);
  EXPECT_TRUE(Testing::ReadHostFile(machine_.HostPath(file)) == BigBody());
  // At least one Progress report and a closing Finished report.
  ASSERT_GE(r.events.size(), 2u);
  const int64_t size = static_cast<int64_t>(BigBody().size());
  int64_t last = 0;
  // Every report but the last is Progress, with a byte count that strictly grows and a total equal
  // to the body's size, since the server announces the length.
  for (size_t i = 0; i + 1 < r.events.size(); ++i) {
    EXPECT_EQ(r.events[i].kind, HttpEventKind::Progress);
    EXPECT_GT(r.events[i].first, last);
    EXPECT_EQ(r.events[i].second, size);
    last = r.events[i].first;
  }
  // The last report is Finished, carrying the full byte count.
  EXPECT_EQ(r.events.back().kind, HttpEventKind::Finished);
  EXPECT_EQ(r.events.back().first, size);

  // Without a callback the download runs all the same.
  ASSERT_EQ(agent->Download(Bank("/chunked"), u"C:\\Windows\\Temp\\c.txt", nullptr, nullptr), 0);
  EXPECT_EQ(Testing::ReadHostFile(machine_.HostPath(u"C:\\Windows\\Temp\\c.txt")).size(), 500u);
}

TEST_F(HttpTest, DownloadOfAnErrorStatusMakesNoFile) {
  auto agent = Agent();
  const std::u16string file = u"C:\\Windows\\Temp\\missing.bin";
  Recorder r;
  // An error status returns 0, creates no file, and is reported once as HttpError with the status
  // in first.
  EXPECT_EQ(agent->Download(Bank("/missing"), file, &Record, &r), 0);
  EXPECT_FALSE(std::filesystem::exists(machine_.HostPath(file)));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, HttpEventKind::HttpError);
  EXPECT_EQ(r.events[0].first, 404);

  // A file that cannot be made: its error, reported as a failure event.
  r.events.clear();
  // The folder does not exist, so opening the file fails with path-not-found. That same HRESULT is
  // returned and carried in the Failed event.
  HRESULT hr = agent->Download(Bank("/big"), u"C:\\No\\Such\\Folder\\x.bin", &Record, &r);
  EXPECT_EQ(hr, HResultFromWin32(Platform::ERROR_PATH_NOT_FOUND));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, HttpEventKind::Failed);
  EXPECT_EQ(r.events[0].first, hr);
}

TEST_F(HttpTest, DownloadChecksTheAnnouncedLength) {
  struct Case {
    const char* name;
    std::string response;
    HRESULT result;
    int64_t expected;
    size_t fileSize;
  };
  // No length with a close at the end succeeds with an expected length of 0. One byte short fails.
  // A length of 2^32 is kept in 64 bits, and the transfer fails after 10 bytes. Extra bytes past
  // the announced 5 are not written.
  const Case cases[] = {
      {"no length, closed at the end", RawResponse("Connection: close\r\n", std::string(700, 'x')),
       0, 0, 700},
      {"one byte short", RawResponse("Content-Length: 1000\r\n", std::string(999, 'x')), E_FAIL,
       1000, 999},
      {"4 GB announced", RawResponse("Content-Length: 4294967296\r\n", std::string(10, 'x')),
       E_FAIL, 4294967296LL, 10},
      {"more than announced",
       RawResponse("Content-Length: 5\r\nConnection: close\r\n", "1234567890"), 0, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new raw server for each case sends the canned response for any request.
    RawServer raw([&](RawServer::Conn& conn, const std::string&) { conn.Send(c.response); });
    // A new agent for each case, so no connection carries over between raw servers.
    auto agent = Agent();
    const std::u16string file = u"C:\\Windows\\Temp\\len.bin";
    Recorder r;
    EXPECT_EQ(agent->Download(Raw(raw, "/f"), file, &Record, &r), c.result);
    // What arrived stays on disk either way.
    EXPECT_EQ(Testing::ReadHostFile(machine_.HostPath(file)).size(), c.fileSize);
    ASSERT_FALSE(r.events.empty());
    // The final event's second field is the announced length, or 0 when none was sent.
    EXPECT_EQ(r.events.back().kind, c.result < 0 ? HttpEventKind::Failed : HttpEventKind::Finished);
    EXPECT_EQ(r.events.back().second, c.expected);
  }
}

TEST_F(HttpTest, ACallbackThatAnswersZeroStopsTheDownload) {
  auto agent = Agent();
  Recorder r;
  // The first Progress report answers 0, so the events are that report and then Failed.
  r.stopAfter = 0;
  const std::u16string file = u"C:\\Windows\\Temp\\stopped.bin";
  EXPECT_EQ(agent->Download(Bank("/big"), file, &Record, &r), E_FAIL);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].kind, HttpEventKind::Failed);
  // Part of the body was written before the stop, but not all of it.
  EXPECT_LT(Testing::ReadHostFile(machine_.HostPath(file)).size(), BigBody().size());
  // The stopped transfer's connection is not used again half-read.
  std::string body;
  // Works only if the agent drops the stopped connection instead of reading leftover body bytes as
  // the next reply.
  EXPECT_EQ(agent->Get(Bank("/echo/after"), "", &body), 0);
  EXPECT_EQ(body, "/echo/after");
}

TEST(DownloadProgressTest, AdapterFillsTheRecordWithA64BitPercent) {
  struct Case {
    HttpEventKind kind;
    int64_t first, second;
    int64_t bytes;
    int32_t percent;
    uint8_t hasProgress;
  };
  // 30,000,000 × 100 is 3,000,000,000, above the 32-bit maximum of 2,147,483,647, so the percent
  // needs a 64-bit product to come out as 50. Failed and HttpError give 0 bytes and no progress,
  // but totalLength still copies second.
  const Case cases[] = {
      {HttpEventKind::Progress, 50, 200, 50, 25, 1},
      // bytes x 100 no longer fits 32 bits here.
      {HttpEventKind::Progress, 30'000'000, 60'000'000, 30'000'000, 50, 1},
      {HttpEventKind::Progress, 3'000'000'000LL, 4'000'000'000LL, 3'000'000'000LL, 75, 1},
      {HttpEventKind::Finished, 777, 0, 777, 0, 1},  // no length: no percent
      {HttpEventKind::Finished, 10, 10, 10, 100, 1},
      {HttpEventKind::Failed, E_FAIL, 1000, 0, 0, 0},
      {HttpEventKind::HttpError, 404, 0, 0, 0, 0},
  };
  // Static because the callback lambda captures nothing, so it can only reach statics.
  static std::vector<DownloadProgress> got;
  for (const auto& c : cases) {
    got.clear();
    // The context fields are the URL, the file path, the progress callback and a user value that
    // is passed through to each record.
    DownloadContext ctx{u"http://x/y", u"C:\\y", [](DownloadProgress* p) { got.push_back(*p); },
                        42};
    // The adapter answers 1 in every case, so it never stops a download itself.
    EXPECT_EQ(DownloadProgressAdapter(&ctx, c.kind, c.first, c.second), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytesReceived, c.bytes);
    EXPECT_EQ(got[0].totalLength, c.second);
    EXPECT_EQ(got[0].percent, c.percent);
    EXPECT_EQ(got[0].hasProgress, c.hasProgress);
    EXPECT_EQ(got[0].userValue, 42);
    EXPECT_EQ(std::u16string(got[0].url), u"http://x/y");
  }
  // A context with no callback, or no context at all, still answers 1.
  DownloadContext silent{u"u", u"f", nullptr, 0};
  EXPECT_EQ(DownloadProgressAdapter(&silent, HttpEventKind::Progress, 1, 2), 1);
  EXPECT_EQ(DownloadProgressAdapter(nullptr, HttpEventKind::Progress, 1, 2), 1);
}

// Hostile servers: what they send never grows without bound in memory, and a
// caller can always get out.
TEST_F(HttpTest, EndlessBodiesEndAtTheLimitOrTheCancel) {
  // Announces 4 GiB, then sends 64 KiB chunks until a send fails because the client is gone.
  RawServer raw([](RawServer::Conn& conn, const std::string&) {
    if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n")) return;
    std::string chunk(64 * 1024, 'z');
    while (conn.Send(chunk)) {
    }
  });
  auto agent = Agent();
  const WString url = Raw(raw, "/endless");
  std::string body = "kept";
  // 8 << 20 is 8 MiB. Going over it gives E_OUTOFMEMORY without touching the body.
  agent->SetBodyLimit(8 << 20);
  EXPECT_EQ(agent->Get(url, "", &body), E_OUTOFMEMORY);
  EXPECT_EQ(body, "kept");

  // 1 << 40 is far beyond what the test lets arrive, so only the cancel can end this Get.
  agent->SetBodyLimit(uint64_t{1} << 40);
  TransferCancel cancel;
  auto result = std::async(std::launch::async, [&] { return agent->Get(url, "", &body, &cancel); });
  // Declared after the future, so it is destroyed first: an early ASSERT return cancels before the
  // future's destructor blocks waiting for the Get.
  AtExit stop{[&] { cancel.Cancel(); }};
  // The first Get used one connection, so a second shows this Get has reached the server.
  ASSERT_TRUE(WaitFor([&] { return raw.connections() >= 2; }));
  cancel.Cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), kCancelled);
  EXPECT_EQ(body, "kept");

  // A download too: the file holds what came, the result says it failed.
  TransferCancel cancel2;
  Recorder r;
  auto download = std::async(std::launch::async, [&] {
    return agent->Download(url, u"C:\\Windows\\Temp\\endless.bin", &Record, &r, &cancel2);
  });
  AtExit stop2{[&] { cancel2.Cancel(); }};
  // A third connection shows the download has started.
  ASSERT_TRUE(WaitFor([&] { return raw.connections() >= 3; }));
  cancel2.Cancel();
  ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Any failure code is accepted for the cancelled download.
  EXPECT_LT(download.get(), 0);
}

TEST_F(HttpTest, SlowDripAndSilentServersAreBoundedByTheCaller) {
  // False drips an unfinished header value, so the headers never end. True sends complete headers,
  // then the body one byte every 50 ms; 100000 bytes would take 5000 seconds.
  for (bool headersFirst : {false, true}) {
    SCOPED_TRACE(headersFirst ? "body drips" : "headers drip");
    RawServer raw([&](RawServer::Conn& conn, const std::string&) {
      if (headersFirst && !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
      std::string drip = headersFirst ? "x" : "HTTP/1.1 200 OK\r\nX-Slow: ";
      // Checking stopping() lets the handler end when the raw server shuts down.
      while (!conn.stopping() && conn.Send(drip)) {
        drip = "x";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto agent = Agent();
    TransferCancel cancel;
    std::string body;
    const WString url = Raw(raw, "/drip");
    auto result =
        std::async(std::launch::async, [&] { return agent->Get(url, "", &body, &cancel); });
    AtExit stop{[&] { cancel.Cancel(); }};
    // Waits until the raw server has read the request head, so the Get is under way.
    ASSERT_TRUE(WaitFor([&] { return !raw.heads().empty(); }));
    // Still running after 300 ms: only the caller's cancel ends it.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    cancel.Cancel();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
  }
}

TEST_F(HttpTest, HugeHeadersAndBrokenAnswersFailCleanly) {
  struct Case {
    const char* name;
    std::function<void(RawServer::Conn&)> answer;
  };
  const Case cases[] = {
      {"megabytes of headers",
       [](RawServer::Conn& c) {
         // About 40000 lines of roughly 68 bytes each, some 2.7 MB, and never the blank line that
         // ends the headers.
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
         for (int i = 0; i < 40000 && c.Send("X-Filler-" + std::to_string(i) + ": " +
                                             std::string(50, 'f') + "\r\n");
              ++i) {
         }
       }},
      {"one header line of a megabyte",
       [](RawServer::Conn& c) {
         // A single header line of 1 MiB.
         c.Send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'l') + "\r\n\r\n");
       }},
      {"not HTTP at all", [](RawServer::Conn& c) { c.Send("SSH-2.0-OpenSSH\r\n\r\n"); }},
      {"closed before answering", [](RawServer::Conn&) {}},
      {"dropped in the middle of the body",
       [](RawServer::Conn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"); }},
      {"chunked body cut short",
       [](RawServer::Conn& c) {
         // One chunk and no closing zero-length chunk.
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw([&](RawServer::Conn& conn, const std::string&) { c.answer(conn); });
    auto agent = Agent();
    std::string body = "kept";
    // Each broken answer fails with a negative code and leaves the body as it was.
    EXPECT_LT(agent->Get(Raw(raw, "/x"), "", &body), 0);
    EXPECT_EQ(body, "kept");
  }
}

TEST_F(HttpTest, OneTransferAtATimeAndAWaiterCanGiveUp) {
  std::atomic<bool> go{false};
  // Holds the answer until go is set, so the first Get keeps the agent busy.
  RawServer raw([&](RawServer::Conn& conn, const std::string&) {
    while (!go && !conn.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conn.Send(RawResponse("Content-Length: 4\r\n", "done"));
  });
  auto agent = Agent();
  const WString url = Raw(raw, "/held");
  std::string first;
  auto holder = std::async(std::launch::async, [&] { return agent->Get(url, "", &first); });
  // Releases the held handler on any early exit, so the holder's future can finish.
  AtExit free{[&] { go = true; }};
  ASSERT_TRUE(WaitFor([&] { return !raw.heads().empty(); }));

  // A second caller waits for the agent; cancelling it ends the wait.
  TransferCancel cancel;
  std::string second = "kept";
  auto waiter = std::async(std::launch::async,
                           [&] { return agent->Get(Bank("/echo/w"), "", &second, &cancel); });
  AtExit stop{[&] { cancel.Cancel(); }};
  // The second Get is still waiting after 300 ms, though its target is the idle httplib server.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), kCancelled);
  EXPECT_EQ(second, "kept");
  // Nothing reached the httplib server, so the cancelled waiter never sent its request.
  EXPECT_TRUE(seen().empty());

  go = true;
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(holder.get(), 0);
  // Once released, the first transfer completes normally.
  EXPECT_EQ(first, "done");
}

TEST_F(HttpTest, AnAbandonedTransferDropsItsConnection) {
  // Answers every request of a connection in turn, except /hold.
  std::atomic<bool> holding{false};
  // Serves each request on one connection in turn until ReadHead returns empty. A request for
  // /hold sets holding and waits until the server stops.
  RawServer raw([&](RawServer::Conn& conn, const std::string& first) {
    for (std::string head = first; !head.empty(); head = conn.ReadHead()) {
      if (head.rfind("GET /hold ", 0) == 0) {
        holding = true;
        while (!conn.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      if (!conn.Send(RawResponse("Content-Length: 2\r\n", "ok"))) return;
    }
  });
  auto agent = Agent();
  std::string body;
  ASSERT_EQ(agent->Get(Raw(raw, "/a"), "", &body), 0);
  ASSERT_EQ(agent->Get(Raw(raw, "/b"), "", &body), 0);
  // Both requests went over one kept connection.
  EXPECT_EQ(raw.connections(), 1);

  TransferCancel cancel;
  auto held = std::async(std::launch::async,
                         [&] { return agent->Get(Raw(raw, "/hold"), "", &body, &cancel); });
  AtExit stop{[&] { cancel.Cancel(); }};
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  // The /hold request also used the kept connection.
  EXPECT_EQ(raw.connections(), 1);
  cancel.Cancel();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(held.get(), kCancelled);

  // The same host and port, relative too, on a new connection.
  body.clear();
  // "c" resolves against /hold's URL. The count of 2 shows the cancelled connection was dropped
  // and a new one opened.
  ASSERT_EQ(agent->Get(u"c", "", &body), 0);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(raw.connections(), 2);
  // A transfer cancelled before it began touches nothing.
  TransferCancel early;
  early.Cancel();
  // Cancelled before the call, it returns at once without sending anything.
  EXPECT_EQ(agent->Get(Raw(raw, "/d"), "", &body, &early), kCancelled);
  ASSERT_EQ(agent->Get(u"e", "", &body), 0);
  // "e" reuses the second connection, so the early cancel left it intact.
  EXPECT_EQ(raw.connections(), 2);
}

TEST_F(HttpTest, ProxyFromTheBrowserSettings) {
  RawServer proxy([](RawServer::Conn& conn, const std::string&) {
    conn.Send(RawResponse("Content-Length: 7\r\n", "proxied"));
  });
  std::unique_ptr<Platform::RegistryKey> key;
  // Creates the current user's Internet Settings key on the emulated PC, where the agent finds its
  // proxy settings.
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Platform::Hive::CurrentUser,
                u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                Platform::KEY_ALL_ACCESS, &key),
            0);
  ASSERT_EQ(Platform::RegWriteDword(*key, u"ProxyEnable", 1), 0);
  ASSERT_EQ(Platform::RegWriteString(*key, u"ProxyServer", W("proxy.corp.example:3128")), 0);
  // Hosts under intranet.example and plain local names bypass the proxy.
  ASSERT_EQ(Platform::RegWriteString(*key, u"ProxyOverride", u"*.intranet.example;<local>"), 0);
  ASSERT_EQ(net().Map("proxy.corp.example:3128", "127.0.0.1:" + std::to_string(proxy.port())), 0);
  ASSERT_EQ(net().Map("portal.intranet.example", "127.0.0.1:" + std::to_string(port_)), 0);

  auto agent = Agent();
  std::string body;
  ASSERT_EQ(agent->Get(Bank("/cfg.xml"), "", &body), 0);
  EXPECT_EQ(body, "proxied");
  ASSERT_EQ(proxy.heads().size(), 1u);
  // Through a proxy the request line carries the absolute URL instead of just the path.
  EXPECT_EQ(proxy.heads()[0].rfind("GET http://download.bank.example/cfg.xml HTTP/1.1\r\n", 0), 0u)
      << proxy.heads()[0];
  EXPECT_NE(proxy.heads()[0].find("User-Agent: Mozilla/5.0\r\n"), std::string::npos);

  // Bypassed hosts go direct.
  ASSERT_EQ(agent->Get(W("http://portal.intranet.example/echo/direct"), "", &body), 0);
  EXPECT_EQ(body, "/echo/direct");
  // The bypassed host went direct, and the proxy still saw only the first request.
  EXPECT_EQ(proxy.heads().size(), 1u);

  // With the proxy switched off, nothing goes through it.
  ASSERT_EQ(Platform::RegWriteDword(*key, u"ProxyEnable", 0), 0);
  // A new agent is made after the change, and with the proxy off it connects directly.
  ASSERT_EQ(Agent()->Get(Bank("/echo/off"), "", &body), 0);
  EXPECT_EQ(body, "/echo/off");
  EXPECT_EQ(proxy.heads().size(), 1u);

  // A proxy script that cannot be run leaves the session's proxy in charge.
  ASSERT_EQ(Platform::RegWriteDword(*key, u"ProxyEnable", 1), 0);
  // /proxy.pac answers 404 here because pacScript_ is empty, so the fixed ProxyServer still
  // applies and the answer is "proxied".
  ASSERT_EQ(
      Platform::RegWriteString(*key, u"AutoConfigURL", u"http://download.bank.example/proxy.pac"),
      0);
  auto scripted = Agent();
  EXPECT_EQ(scripted->autoConfigUrl(), u"http://download.bank.example/proxy.pac");
  ASSERT_EQ(scripted->Get(Bank("/cfg2.xml"), "", &body), 0);
  EXPECT_EQ(body, "proxied");
}

TEST_F(HttpTest, ProxyScriptChoosesPerUrl) {
  if (!Platform::ProxyScriptEngineAvailable())
    GTEST_SKIP() << "built without a proxy-script engine";
  RawServer proxy([](RawServer::Conn& conn, const std::string&) {
    conn.Send(RawResponse("Content-Length: 7\r\n", "proxied"));
  });
  // Throws for /broken, loops forever for /endless, sends bank hosts that resolve to loopback
  // through the proxy, lets intranet hosts go direct, and sends everything else to an unreachable
  // proxy.
  pacScript_ = R"(
    function FindProxyForURL(url, host) {
      if (url.indexOf("/broken") >= 0) throw new Error("no");
      if (url.indexOf("/endless") >= 0) for (;;) {}
      if (shExpMatch(host, "*.bank.example") && dnsResolve(host) == "127.0.0.1" && !isPlainHostName(host))
        return "PROXY proxy.corp.example:3128; DIRECT";
      if (dnsDomainIs(host, ".intranet.example") && isInNet("10.1.2.3", "10.0.0.0", "255.0.0.0"))
        return "DIRECT";
      return "PROXY nowhere.invalid:1";
    })";
  // This test sets no ProxyEnable, so any failure of the script falls back to a direct connection.
  ASSERT_EQ(net().Map("proxy.corp.example:3128", "127.0.0.1:" + std::to_string(proxy.port())), 0);
  ASSERT_EQ(net().Map("portal.intranet.example", "127.0.0.1:" + std::to_string(port_)), 0);
  std::unique_ptr<Platform::RegistryKey> key;
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Platform::Hive::CurrentUser,
                u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                Platform::KEY_ALL_ACCESS, &key),
            0);
  ASSERT_EQ(
      Platform::RegWriteString(*key, u"AutoConfigURL", u"http://download.bank.example/proxy.pac"),
      0);

  auto agent = Agent();
  std::string body;
  ASSERT_EQ(agent->Get(Bank("/cfg.xml"), "", &body), 0);
  EXPECT_EQ(body, "proxied");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].rfind("GET http://download.bank.example/cfg.xml ", 0), 0u)
      << proxy.heads()[0];
  ASSERT_EQ(agent->Get(W("http://portal.intranet.example/echo/direct"), "", &body), 0);
  EXPECT_EQ(body, "/echo/direct");
  // A script that fails for a URL leaves the session's proxy (none) in charge.
  ASSERT_EQ(agent->Get(W("http://portal.intranet.example/echo/broken"), "", &body), 0);
  EXPECT_EQ(body, "/echo/broken");
  EXPECT_EQ(proxy.heads().size(), 1u);
  // One that never returns is stopped, and fails the same way.
  if (Platform::ProxyScriptTimeLimited()) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(agent->Get(W("http://portal.intranet.example/echo/endless"), "", &body), 0);
    EXPECT_EQ(body, "/echo/endless");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// The program's one agent, through the current platform.
TEST_F(HttpTest, HttpGetAndHttpDownloadUseTheProgramsAgent) {
  machine_.MakeCurrent();
  // Cleared before and after, so no agent set elsewhere is used here or left behind for later
  // tests.
  SetAssistantHttp(nullptr);
  std::string body;
  EXPECT_EQ(HttpGet(Bank("/echo/program"), &body), 0);
  EXPECT_EQ(body, "/echo/program");

  // The record borrows the texts; a progress function copies what it keeps.
  struct Report {
    DownloadProgress p;
    std::u16string file;
  };
  // Static because the captureless callback can only reach statics.
  static std::vector<Report> reports;
  reports.clear();
  const std::u16string file = u"C:\\Windows\\Temp\\program.bin";
  EXPECT_EQ(HttpDownload(
                Bank("/big"), file,
                [](DownloadProgress* p) {
                  // The record only borrows its strings, so the file path is copied before the
                  // record goes out of scope.
                  reports.push_back({*p, p->filePath});
                },
                7),
            0);
  ASSERT_FALSE(reports.empty());
  // The last report is complete: 100 percent, all bytes, and the user value and path passed in.
  EXPECT_EQ(reports.back().p.percent, 100);
  EXPECT_EQ(reports.back().p.bytesReceived, static_cast<int64_t>(BigBody().size()));
  EXPECT_EQ(reports.back().p.userValue, 7);
  EXPECT_EQ(reports.back().file, file);
  // A 404 with no callback still returns 0.
  EXPECT_EQ(HttpDownload(Bank("/missing"), u"C:\\Windows\\Temp\\m.bin", nullptr, 0), 0);
  SetAssistantHttp(nullptr);
}

// A secure server with a certificate no authority signed: refused, unless the
// relax switch is on; relative URLs keep the secure scheme.
TEST_F(HttpTest, HttpsWithTheRelaxSwitch) {
  Testing::TempDir dir;
  const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  // A self-signed certificate named for the bank's host, which no authority signed.
  auto made =
      Testing::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           key, "-out", cert, "-days", "2", "-subj", "/CN=download.bank.example"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  tls.Get(R"(/a/.*)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("secure " + req.target, "text/plain");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  // Declared after the thread, so it stops the server and joins the thread before the thread's
  // destructor runs; a still-joinable std::thread would terminate the program.
  AtExit stop{[&] {
    tls.stop();
    t.join();
  }};
  ASSERT_TRUE(WaitFor([&] { return tls.is_running(); }));
  // Sends the bank's port 443 to the TLS server.
  ASSERT_EQ(net().Map("bank:443", "127.0.0.1:" + std::to_string(port)), 0);

  auto agent = Agent();
  std::string body;
  // By default the unsigned certificate is refused with the secure-failure error.
  EXPECT_EQ(agent->Get(W("https://download.bank.example/a/"), "", &body),
            HResultFromWin32(Platform::ERROR_WINHTTP_SECURE_FAILURE));
  agent->SetRelaxCertificates(1);
  EXPECT_EQ(agent->Get(W("https://download.bank.example/a/"), "", &body), 0);
  // After a secure request the agent's request flags are the secure flag.
  EXPECT_EQ(agent->requestFlags(), Platform::WINHTTP_FLAG_SECURE);
  // The relative URL resolves against the https base, so the secure server answers it.
  EXPECT_EQ(agent->Get(u"b.xml", "", &body), 0);
  EXPECT_EQ(body, "secure /a/b.xml");
}

}  // namespace
}  // namespace Kestrane::Network
