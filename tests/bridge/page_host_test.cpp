// The page host in process, without a browser: an HTTP client of the test
// plays the page (as the shim does) against the real loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "bridge/async_call.h"
#include "bridge/bridge_fixture.h"
#include "bridge/cbs_dialog.h"
#include "bridge/page_resources.h"
#include "bridge/script_json.h"
#include "inspect/os_info.h"
#include "platform/message_loop.h"
#include "support/websocket_client.h"

namespace Kestrane::UI::Testing {
namespace {

using json = nlohmann::json;
using Platform::MessageLoop;

// DISP_E_UNKNOWNNAME as a signed 32-bit status, in the form it appears in the JSON the page sends.
constexpr int32_t kUnknownName = static_cast<int32_t>(0x80020006);

// What a page does over HTTP: posts bridge requests with the token and its
// page id, and reads its event stream on a thread of its own.
class FakePage {
 public:
  // Takes the port, token and origin from the host it plays against. The 60-second read timeout
  // ends any request the host never answers.
  FakePage(const CBSDialog& host, std::string id)
      : cli_("127.0.0.1", Port(host)), token_(host.Token()), id_(std::move(id)), port_(Port(host)) {
    cli_.set_read_timeout(60, 0);
  }
  ~FakePage() { CloseStream(); }

  static int Port(const CBSDialog& host) {
    return std::stoi(host.Origin().substr(host.Origin().rfind(':') + 1));
  }

  // Answers the status; *answer gets the JSON body.
  int Post(const std::string& path, const json& body, json* answer = nullptr,
           httplib::Headers extra = {}) {
    // The token and page id headers are sent by default. Any header named in extra first erases
    // the default, because Headers is a multimap and would otherwise carry both. Returns -1 when
    // no response arrived.
    httplib::Headers h = {{"X-Tavrel-Token", token_}, {"X-Tavrel-Page", id_}};
    for (auto& e : extra) h.erase(e.first);
    h.insert(extra.begin(), extra.end());
    auto res = cli_.Post(path.c_str(), h, body.dump(), "application/json");
    if (!res) return -1;
    if (answer) *answer = json::parse(res->body, nullptr, false);
    return res->status;
  }

  // The answer is either {"final": value} or a conversation: "calls" to run in the page plus the
  // "conv" id to continue with.
  json Callc(const std::vector<json>& args) {
    json answer;
    EXPECT_EQ(Post("/bridge/callc", json{{"args", args}}, &answer), 200);
    return answer;
  }

  // As the shim does: each call-out on the stream is answered by `answer`
  // (on the stream's thread) and the result posted; a null result posts
  // nothing.
  using Answer = std::function<json(const json& event)>;
  void OpenStream(Answer answer = nullptr) {
    // The stream uses a client of its own on its own thread, because the page's main client may be
    // blocked in a request the host is still handling.
    answer_ = std::move(answer);
    stream_ = std::thread([this] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(60, 0);
      std::string buffer;
      c.Get(("/bridge/events?t=" + token_ + "&p=" + id_).c_str(), [&](const char* data, size_t n) {
        buffer.append(data, n);
        // Server-sent events end with a blank line. Only "data: " events are parsed, and the
        // unfinished tail stays in buffer until more arrives.
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          std::string event = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (event.rfind("data: ", 0) == 0) {
            json e = json::parse(event.substr(6));
            {
              // The event is stored and counted before the answer runs, so NextEvent and seen()
              // see it even while an answer blocks, as a nested callc does.
              std::lock_guard g(lock_);
              events_.push_back(e);
              seen_++;
            }
            json result = answer_ ? answer_(e) : json();
            if (!result.is_null()) {
              // Replies go on a fresh client, since the stream's client is busy reading.
              httplib::Client r("127.0.0.1", port_);
              r.Post("/bridge/reply", {{"X-Tavrel-Token", token_}, {"X-Tavrel-Page", id_}},
                     json{{"results", {result}}}.dump(), "application/json");
            }
          }
          connected_ = true;
        }
        // The stream keeps reading until stop_ is set. The check happens only when data arrives,
        // so closing may wait for the next data or for the read timeout.
        return !stop_.load();
      });
    });
  }
  void CloseStream() {
    stop_ = true;
    // The destructor calls this, so destroying a FakePage waits for its stream thread to end.
    if (stream_.joinable()) stream_.join();
  }
  bool NextEvent(json* e) {
    std::lock_guard g(lock_);
    if (events_.empty()) return false;
    *e = events_.front();
    events_.pop_front();
    return true;
  }
  const std::string& id() const { return id_; }
  int seen() {
    std::lock_guard g(lock_);
    return seen_;
  }

 private:
  httplib::Client cli_;
  std::string token_;
  std::string id_;
  int port_ = 0;
  std::thread stream_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::mutex lock_;
  std::deque<json> events_;
  int seen_ = 0;
  Answer answer_;
};

// Tagged values as the bridge's JSON writes them, with VARIANT type numbers: 8 for strings and 3
// for 32-bit integers. The tests also use 0 for empty, 9 for an object ref, 11 for booleans and 19
// for unsigned integers.
json Str(const char* s) { return json{{"vt", 8}, {"v", s}}; }
json Int(int v) { return json{{"vt", 3}, {"v", v}}; }

class PageHostTest : public BridgeTest {
 protected:
  // Drains this thread's queue, so a quit posted by an earlier test's last host is not counted in
  // quits_.
  PageHostTest() {
    // The quit of an earlier test's last host is not this test's.
    Platform::Message m;
    while (MessageLoop::PeekMessage(&m)) {
    }
  }

  std::unique_ptr<CBSDialog> MakeHost(Assistant::PageHostParams p = {}) {
    // Page 131 is the default only when neither a resource nor a start address is given.
    if (p.pageResource == 0 && p.startUrl.empty()) p.pageResource = 131;
    p.callHandler = reinterpret_cast<void*>(&CallcHandler);
    return CBSDialog::Create(p, PageHostEnvironment{});
  }

  // Pumps this thread (the host's user-interface thread) until `done`.
  bool PumpUntil(const std::function<bool()>& done, double seconds = 30) {
    // Each round dispatches every queued message, counting quits, then serves sent calls for up to
    // 20 ms and checks done again. Returns true as soon as done holds, which may be before any
    // pumping, and false once the time is past.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Platform::Message m;
      while (MessageLoop::PeekMessage(&m)) {
        if (m.kind == Platform::Message::Kind::Quit) quits_++;
        MessageLoop::Dispatch(m);
      }
      MessageLoop::ServeSentUntil(done, std::chrono::milliseconds(20),
                                  std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs `fn` on another thread while this one pumps.
  void Meanwhile(const std::function<void()>& fn) {
    // The host's replies need this thread, its user-interface thread, so every request that waits
    // for the host is made on another thread while this one pumps.
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    // After 30 s the failure is recorded, but the thread still uses fn and done in this frame, so
    // pumping goes on for up to 90 s more and the run aborts if it still has not ended.
    if (!PumpUntil([&] { return done.load(); })) {
      ADD_FAILURE() << "a request to the host did not end within 30 s";
      // The thread uses this frame: it can be neither left behind nor waited
      // for without end. The clients' own time-out (60 s) should end it.
      if (!PumpUntil([&] { return done.load(); }, 90)) {
        std::fprintf(stderr, "a request to the host hangs; stopping the run\n");
        std::abort();
      }
    }
    t.join();
  }
  // Quit messages seen by PumpUntil, counted per test.
  int quits_ = 0;
};

TEST_F(PageHostTest, RequestsWithoutTheTokenOrFromElsewhereAreRefusedAndChangeNothing) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  const int port = FakePage::Port(*host);
  const std::string ours = "127.0.0.1:" + std::to_string(port);
  // If it ran, this body would store probe = 7, so the stored value shows whether any case got
  // through.
  json body{{"args", {Str("save_settings"), Str("probe"), Int(7)}}};
  struct Case {
    const char* what;
    httplib::Headers headers;
  } cases[] = {
      {"no token", {{"X-Tavrel-Page", "p1"}}},
      {"a wrong token", {{"X-Tavrel-Token", std::string(32, '0')}, {"X-Tavrel-Page", "p1"}}},
      {"a foreign Host",
       {{"X-Tavrel-Token", host->Token()},
        {"X-Tavrel-Page", "p1"},
        {"Host", "evil.example:" + std::to_string(port)}}},
      {"another port in Host",
       {{"X-Tavrel-Token", host->Token()}, {"X-Tavrel-Page", "p1"}, {"Host", "127.0.0.1:1"}}},
      {"a foreign Origin",
       {{"X-Tavrel-Token", host->Token()},
        {"X-Tavrel-Page", "p1"},
        {"Origin", "http://evil.example"}}},
      {"our host on another port as Origin",
       {{"X-Tavrel-Token", host->Token()},
        {"X-Tavrel-Page", "p1"},
        {"Origin", "http://127.0.0.1:1"}}},
  };
  for (const auto& c : cases) {
    std::atomic<int> status{0};
    Meanwhile([&] {
      httplib::Client cli("127.0.0.1", port);
      auto res = cli.Post("/bridge/callc", c.headers, body.dump(), "application/json");
      status = res ? res->status : -1;
    });
    EXPECT_EQ(status, 403) << c.what;
  }
  EXPECT_EQ(Assistant::Settings().GetInt(Assistant::kSettingsSection, u"probe", -1), -1)
      << "nothing was stored";
  // A host has a document only once a page has claimed it; no refused request may do that.
  EXPECT_FALSE(host->HasDocument()) << "no refused request claims the host";

  // The same request with the token, our Host and our own origin is served.
  std::atomic<int> status{0};
  Meanwhile([&] {
    FakePage page(*host, "p1");
    // The same body with the right token, the default Host and an Origin of our own address and
    // port is served and stores 7.
    status = page.Post("/bridge/callc", body, nullptr, {{"Origin", "http://" + ours}});
  });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Assistant::Settings().GetInt(Assistant::kSettingsSection, u"probe", -1), 7);

  // Pages need the token too: a bare address is refused, the address with the
  // token becomes a cookie and the plain address.
  httplib::Client cli("127.0.0.1", port);
  // A page address without the token is refused. With ?t= and the token, it answers 303 to the
  // plain address and sets a cookie named with the port whose value is the token.
  auto bare = cli.Get("/res/131");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  auto first = cli.Get(("/res/131?t=" + host->Token()).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/res/131");
  EXPECT_NE(first->get_header_value("Set-Cookie")
                .find("tavrel_" + std::to_string(port) + "=" + host->Token()),
            std::string::npos);
}

TEST_F(PageHostTest, TheCallOutStreamOnTheWebSocketIsGuardedAndCarriesEachCallOutOnce) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  const std::string port = std::to_string(FakePage::Port(*host));
  // The socket's address is in the shim of every page.
  httplib::Client cli("127.0.0.1", FakePage::Port(*host));
  // The socket's port appears only in the served shim, so the page is fetched with the cookie and
  // the port is read after the WSBASE marker.
  auto served = cli.Get("/res/131", {{"Cookie", "tavrel_" + port + "=" + host->Token()}});
  ASSERT_TRUE(served);
  const std::string marker = "WSBASE = 'ws://127.0.0.1:";
  size_t at = served->body.find(marker);
  ASSERT_NE(at, std::string::npos);
  const int wsPort = std::stoi(served->body.substr(at + marker.size()));
  const std::string ours = "http://127.0.0.1:" + port, token = host->Token();

  // Each handshake lacks one check and gets 403. A handshake with every check passed but no page
  // id is a bad request, 400.
  struct Case {
    const char* what;
    std::string target, origin, hostHeader;
    int status;
  } cases[] = {
      {"no token", "/bridge/ws?p=p1", ours, "", 403},
      {"a wrong token", "/bridge/ws?t=" + std::string(32, '0') + "&p=p1", ours, "", 403},
      {"a foreign origin", "/bridge/ws?t=" + token + "&p=p1", "http://evil.example", "", 403},
      {"our host on another port as origin", "/bridge/ws?t=" + token + "&p=p1",
       "http://127.0.0.1:1", "", 403},
      {"a foreign Host", "/bridge/ws?t=" + token + "&p=p1", ours,
       "evil.example:" + std::to_string(wsPort), 403},
      {"another path", "/bridge/events?t=" + token + "&p=p1", ours, "", 403},
      {"no page id", "/bridge/ws?t=" + token, ours, "", 400},
  };
  for (const auto& c : cases) {
    Kestrane::Testing::WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(wsPort));
    EXPECT_EQ(ws.Handshake(wsPort, c.target, c.origin, c.hostHeader), c.status) << c.what;
  }
  EXPECT_FALSE(host->HasDocument()) << "no refused socket claims the host";

  Kestrane::Testing::WebSocketClient ws;
  ASSERT_TRUE(ws.Connect(wsPort));
  // 101 accepts the upgrade, and the accepted socket alone claims the host.
  ASSERT_EQ(ws.Handshake(wsPort, "/bridge/ws?t=" + token + "&p=p1", ours), 101);
  EXPECT_TRUE(host->HasDocument());
  // The page defines setItemInfo only, and answers on the socket.
  std::atomic<int> seen{0};
  std::mutex orderLock;
  std::vector<int> order;  // setItemInfo's first argument, as the page saw them
  // Plays the page on the socket: it reads text frames until the socket closes, answers
  // setItemInfo with "r" and every other name as unknown, and records setItemInfo's first argument
  // in arrival order.
  std::thread page([&] {
    std::string text;
    while (ws.ReceiveText(&text)) {
      json e = json::parse(text);
      ++seen;
      if (e["name"] == "setItemInfo" && e["args"].is_array() && !e["args"].empty()) {
        std::lock_guard g(orderLock);
        order.push_back(e["args"][0].value("v", -1));
      }
      json r = e["name"] == "setItemInfo"
                   ? json{{"id", e["id"]}, {"status", 0}, {"value", Str("r")}}
                   : json{{"id", e["id"]}, {"status", kUnknownName}};
      ws.SendText(json{{"results", {r}}}.dump());
    }
  });
  struct Call {
    const char16_t* fn;
    int32_t status;
  } calls[] = {{u"setItemInfo", 0}, {u"notDefined", kUnknownName}};
  for (const auto& c : calls) {
    // Starts at 1, which no outcome uses, so a status never written fails the check.
    std::atomic<int32_t> status{1};
    ScriptValue result;
    Meanwhile([&] { status = host->CallScript(c.fn, nullptr, 0, &result); });
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(result, ScriptValue::String(u"r"));
    }
  }
  // Two calls made and two events seen: no call-out was delivered twice.
  EXPECT_EQ(seen, 2) << "each call-out once";

  // The page's tasks may come on the socket too; they run in the order sent.
  {
    std::lock_guard g(orderLock);
    order.clear();
  }
  // Twenty tasks with an empty callback (vt 0) each run call_js setItemInfo i. The page thread
  // records i, so order shows the run order.
  for (int i = 0; i < 20; ++i)
    ws.SendText(
        json{{"async",
              {{"queued", true},
               {"args",
                {json{{"vt", 0}}, Str("call_js"), Str("setItemInfo"), json{{"vt", 3}, {"v", i}}}}}}}
            .dump());
  // A task whose args is not an array, then one nested 200,000 deep: both are dropped without
  // closing the socket. Task 20 after them must still arrive, so expected is the unbroken 0 to 20.
  ws.SendText(R"({"async":{"queued":true,"args":"not an array"}})");
  // A task nested 200,000 deep is dropped and the socket goes on.
  ws.SendText(R"({"async":{"queued":true,"args":[{"vt":0},"call_js","setItemInfo",)" +
              std::string(200000, '[') + std::string(200000, ']') + "]}}");
  ws.SendText(
      json{{"async",
            {{"queued", true},
             {"args",
              {json{{"vt", 0}}, Str("call_js"), Str("setItemInfo"), json{{"vt", 3}, {"v", 20}}}}}}}
          .dump());
  auto ordered = [&] {
    std::lock_guard g(orderLock);
    return order.size() >= 21;
  };
  EXPECT_TRUE(PumpUntil(ordered));
  {
    std::lock_guard g(orderLock);
    std::vector<int> expected(21);
    for (int i = 0; i < 21; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
  }

  // The page's socket goes: the host has no document any more.
  ws.Shutdown();
  page.join();
  EXPECT_TRUE(PumpUntil([&] { return !host->HasDocument(); }));
}

TEST_F(PageHostTest, ServesThePagesWithTheShimFirstAndTheDocumentsByName) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  httplib::Client cli("127.0.0.1", FakePage::Port(*host));
  httplib::Headers cookie = {
      {"Cookie", "other=1; tavrel_" + std::to_string(FakePage::Port(*host)) + "=" + host->Token()}};
  // The five variants differ in the panel shown first; all but the first
  // also carry the old-browser picture script.
  const char* firstPanel[] = {"checkIndex", "ukey_mgr", "hyper_link", "Setup", "nav_help"};
  // Pages 129 to 133, with firstPanel indexed by n - 129. The eight characters after "<head>" (six
  // characters) must be "<script>", so the shim is the head's first element.
  for (int n = 129; n <= 133; ++n) {
    auto res = cli.Get(("/res/" + std::to_string(n)).c_str(), cookie);
    ASSERT_TRUE(res) << n;
    EXPECT_EQ(res->status, 200) << n;
    size_t head = res->body.find("<head>");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(res->body.compare(head + 6, 8, "<script>"), 0) << "the shim comes first in the head";
    EXPECT_NE(res->body.find(host->Token()), std::string::npos);
    EXPECT_NE(res->body.find("data-page=\"" + std::to_string(n) + "\" data-first-panel=\"" +
                             firstPanel[n - 129] + "\""),
              std::string::npos)
        << n;
    EXPECT_EQ(res->body.find("js/ie6png.js") != std::string::npos, n != 129) << n;
    EXPECT_NE(
        res->body.find("<div id=\"" + std::string(firstPanel[n - 129]) + "\" class=\"panel\">"),
        std::string::npos)
        << n;
  }
  // Names match without case (CSS.CSS), and '@' works raw or percent-encoded as %40. A missing
  // resource number, a missing file and another folder give 404. The Content-Type is compared as a
  // prefix, so a charset suffix still matches.
  struct Doc {
    const char* path;
    int status;
    const char* type;
  } docs[] = {{"/res/css/css.css", 200, "text/css"},
              {"/res/css/CSS.CSS", 200, "text/css"},
              {"/res/js/main.js", 200, "application/javascript"},
              {"/res/images/logo.svg", 200, "image/svg+xml"},
              {"/res/js/jquery-1.8.3.min.js", 200, "application/javascript"},
              {"/res/images/p1-8.gif", 200, "image/gif"},
              {"/res/images/p1-8@1.5x.gif", 200, "image/gif"},
              {"/res/images/p1-8%402x.gif", 200, "image/gif"},
              {"/res/128", 404, ""},
              {"/res/js/missing.js", 404, ""},
              {"/res/other/css.css", 404, ""}};
  for (const auto& d : docs) {
    auto res = cli.Get(d.path, cookie);
    ASSERT_TRUE(res) << d.path;
    EXPECT_EQ(res->status, d.status) << d.path;
    if (d.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type").rfind(d.type, 0), 0u) << d.path;
    }
  }
  EXPECT_NE(FindPageResource("JS", "MAIN.JS"), nullptr);
  // The resource type and name are matched without case. No resource exists under type "23" and
  // name "134".
  EXPECT_EQ(FindPageResource("23", "134"), nullptr);
}

TEST_F(PageHostTest, CallcConversationRunsCallOutsInThePageAndEndsWithTheAnswer) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  json first, second;
  Meanwhile([&] {
    FakePage page(*host, "p1");
    // get_command needs nothing from the page, so it ends at once with a final Int 0.
    first = page.Callc({Str("get_command")});
    // call_js: the call-out comes inside the conversation, arguments in the
    // page's order.
    json r = page.Callc(
        {Str("call_js"), Str("note"), Int(1), Str("two"), json{{"vt", 11}, {"v", true}}});
    // call_js must run in the page, so the answer is a conversation listing one call with the
    // page's arguments in order (vt 11 is a boolean). Continuing with its result ends with an
    // empty final, because call_js answers nothing.
    ASSERT_TRUE(r.contains("calls")) << r.dump();
    ASSERT_EQ(r["calls"].size(), 1u);
    const json& c = r["calls"][0];
    EXPECT_EQ(c["op"], "call");
    EXPECT_EQ(c["name"], "note");
    EXPECT_EQ(c["args"], json::array({Int(1), Str("two"), json{{"vt", 11}, {"v", true}}}));
    json results = json::array({json{{"id", c["id"]}, {"status", 0}, {"value", Int(3)}}});
    ASSERT_EQ(page.Post("/bridge/callc/continue", json{{"conv", r["conv"]}, {"results", results}},
                        &second),
              200);
  });
  EXPECT_EQ(first, json::parse(R"({"final":{"vt":3,"v":0}})"));
  EXPECT_EQ(second, json::parse(R"({"final":{"vt":0}})"));
  EXPECT_TRUE(host->HasDocument());
}

TEST_F(PageHostTest, CallOutsFromWorkersComeOnTheStreamAndGetThePagesRealStatus) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  // No page connected: a call-out fails at once and is not kept.
  ScriptValue none[1] = {ScriptValue::Int(1)};
  // With no page claiming the host, a call-out fails at once with E_POINTER and is not held for a
  // later page.
  EXPECT_EQ(host->CallScript(u"note", none, 1, nullptr), E_POINTER_RESULT);

  FakePage page(*host, "p1");
  // The page defines setItemInfo only.
  page.OpenStream([](const json& e) {
    if (e["name"] != "setItemInfo") return json{{"id", e["id"]}, {"status", kUnknownName}};
    return json{{"id", e["id"]}, {"status", 0}, {"value", Str("r")}};
  });
  // A callc from this page claims the host, so later call-outs go to its stream.
  Meanwhile([&] { page.Callc({Str("get_command")}); });  // the page is there

  struct Case {
    const char* fn;
    int32_t status;
  } cases[] = {{"setItemInfo", 0}, {"notDefined", kUnknownName}};
  for (const auto& c : cases) {
    std::atomic<int32_t> status{1};
    ScriptValue result;
    Meanwhile([&] {
      // Arguments are given last first, as IDispatch::Invoke holds them. The event lists them in
      // page order, so the unsigned 4000000000 comes first and keeps vt 19 although it exceeds the
      // 32-bit signed range.
      ScriptValue args[3] = {ScriptValue::String(u"v"), ScriptValue::String(u"name"),
                             ScriptValue::UInt(4000000000u)};
      status = host->CallScript(Platform::Utf8ToWide(c.fn), args, 3, &result);
    });
    json e;
    ASSERT_TRUE(page.NextEvent(&e)) << c.fn;
    EXPECT_EQ(e["op"], "call");
    EXPECT_EQ(e["name"], c.fn);
    // setItemInfo gets its index, an unsigned 32-bit integer, first.
    EXPECT_EQ(e["args"],
              json::parse(R"([{"vt":19,"v":4000000000},{"vt":8,"v":"name"},{"vt":8,"v":"v"}])"));
    EXPECT_EQ(status, c.status) << c.fn;
    if (c.status == 0) {
      EXPECT_EQ(result, ScriptValue::String(u"r"));
    }
  }

  // A reply for an id never sent, or answered already, changes nothing.
  json answer;
  std::atomic<int> code{0};
  Meanwhile([&] {
    // A reply whose id matches nothing pending is still answered 200, with ignored counting the
    // results it skipped, here 1.
    code =
        page.Post("/bridge/reply", json{{"results", {{{"id", 999999}, {"status", 0}}}}}, &answer);
  });
  EXPECT_EQ(code, 200);
  EXPECT_EQ(answer["ignored"], 1);
}

TEST_F(PageHostTest, ACallcMadeWhileTheHostWaitsForThePageIsServedAndCarriesThePendingCallOut) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  FakePage page(*host, "p1");
  json nested, after;
  std::atomic<bool> answered{false};  // the stream thread has stored both
  // Before answering, the page calls callc (its ready handler, say): it is
  // served although the user-interface thread waits for the page, and it
  // carries the call-out the page has not answered yet.
  page.OpenStream([&](const json& e) {
    nested = page.Callc({Str("get_command")});
    if (nested.contains("calls")) {
      json results = json::array();
      for (auto& c : nested["calls"]) results.push_back(json{{"id", c["id"]}, {"status", 0}});
      page.Post("/bridge/callc/continue", json{{"conv", nested["conv"]}, {"results", results}},
                &after);
    }
    answered = true;
    return json{{"id", e["id"]}, {"dup", true}, {"status", 0}};  // ran once already
  });
  Meanwhile([&] { page.Callc({Str("get_command")}); });
  std::atomic<int32_t> status{1};
  Meanwhile([&] {
    ScriptValue args[1] = {ScriptValue::String(u"TN_1")};
    status = host->CallScript(u"onKeyPlugged", args, 1, nullptr);
  });
  // The call-out is answered inside the nested conversation, which may
  // release the waiting caller before the page has read its reply.
  ASSERT_TRUE(Kestrane::Testing::WaitFor([&] { return answered.load(); }));
  json e;
  ASSERT_TRUE(page.NextEvent(&e));
  ASSERT_TRUE(nested.contains("calls")) << nested.dump();
  // The nested conversation carried the same call-out id the stream delivered, and after is
  // get_command's final 0.
  EXPECT_EQ(nested["calls"][0]["id"], e["id"]);
  EXPECT_EQ(after, json::parse(R"({"final":{"vt":3,"v":0}})"));
  EXPECT_EQ(status, 0);
}

TEST_F(PageHostTest, AWaitingCallOutIsReleasedWhenThePageGoes) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  auto page = std::make_unique<FakePage>(*host, "p1");
  // OpenStream with no answer function reads events and never replies.
  page->OpenStream();  // never answers
  Meanwhile([&] { page->Callc({Str("get_command")}); });
  std::atomic<int32_t> status{1};
  // Waits until the call-out reached the page, then destroys the FakePage, closing its stream
  // without an answer. The waiting CallScript must then return a negative status.
  std::thread leaver([&] {
    EXPECT_TRUE(Kestrane::Testing::WaitFor([&] { return page->seen() > 0; }))
        << "the call-out never reached the page";
    page.reset();  // the page's connection goes without an answer
  });
  Meanwhile([&] { status = host->CallScript(u"neverAnswered", nullptr, 0, nullptr); });
  leaver.join();
  EXPECT_LT(status, 0);
  EXPECT_TRUE(PumpUntil([&] { return !host->HasDocument(); }));
}

TEST_F(PageHostTest, BadRequestsAreRefused) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  const int port = FakePage::Port(*host);
  // 200,000 opening and 200,000 closing brackets, used to check that deep nesting is refused with
  // 400 rather than followed.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "/bridge/callc", "{not json", 400},
      {"not an object", "/bridge/callc", "[1,2]", 400},
      {"a value that is none", "/bridge/callc", R"({"args":[{"vt":77}]})", 400},
      {"too many arguments", "/bridge/callc", R"({"args":[1,2,3,4,5,6]})", 400},
      {"an unknown conversation", "/bridge/callc/continue", R"({"conv":12345,"results":[]})", 404},
      {"a result without status", "/bridge/reply", R"({"results":[{"id":1}]})", 400},
      {"an unknown callback", "/bridge/async", R"({"args":[{"vt":9,"ref":"x"},"log"]})", 400},
      {"an oversized body", "/bridge/callc", std::string(2 << 20, ' '), 413},
      {"an argument nested 200,000 deep", "/bridge/callc",
       R"({"args":["save_settings","deep",)" + deep + "]}", 400},
      {"a tagged value nested 200,000 deep", "/bridge/callc",
       R"({"args":["save_settings","deep",{"vt":8,"v":)" + deep + "}]}", 400},
      {"a result nested 200,000 deep", "/bridge/callc/continue",
       R"({"conv":1,"results":[{"id":1,"status":0,"value":)" + deep + "}]}", 400},
      {"a reply nested 200,000 deep", "/bridge/reply",
       R"({"results":[{"id":1,"status":0,"value":)" + deep + "}]}", 400},
      {"a task nested 200,000 deep", "/bridge/async",
       R"({"args":[{"vt":0},"save_settings","deep",)" + deep + "]}", 400},
  };
  for (const auto& c : cases) {
    std::atomic<int> status{0};
    Meanwhile([&] {
      httplib::Client cli("127.0.0.1", port);
      auto res = cli.Post(c.path, {{"X-Tavrel-Token", host->Token()}, {"X-Tavrel-Page", "p1"}},
                          c.body, "application/json");
      status = res ? res->status : -1;
      // The answer quotes little or nothing of what was sent.
      if (res) EXPECT_LT(res->body.size(), 300u) << c.what;
    });
    EXPECT_EQ(status, c.status) << c.what;
  }
  // None of it ran, and the host goes on.
  EXPECT_EQ(Assistant::Settings().GetString(Assistant::kSettingsSection, u"deep", u"none"),
            u"none");
  // A valid request after all the refused ones still runs, storing "after" where nothing was
  // stored before.
  FakePage page(*host, "p1");
  Meanwhile([&] {
    EXPECT_EQ(page.Callc({Str("save_settings"), Str("deep"), Str("after")}),
              json::parse(R"({"final":{"vt":0}})"));
  });
  EXPECT_EQ(Assistant::Settings().GetString(Assistant::kSettingsSection, u"deep", u"none"),
            u"after");
}

TEST_F(PageHostTest, ASecondPageNeverDrivesTheHost) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  FakePage first(*host, "first"), second(*host, "second");
  first.OpenStream();
  // The first page claims the host. The second page's callc is refused with 409 and stores nothing
  // until the first says bye.
  Meanwhile([&] { first.Callc({Str("get_command")}); });
  std::atomic<int> status{0};
  Meanwhile([&] {
    status =
        second.Post("/bridge/callc", json{{"args", {Str("save_settings"), Str("second"), Int(1)}}});
  });
  EXPECT_EQ(status, 409);
  EXPECT_EQ(Assistant::Settings().GetInt(Assistant::kSettingsSection, u"second", -1), -1);
  // Once the first page is gone the other may take over.
  Meanwhile([&] { status = first.Post("/bridge/bye", json::object()); });
  EXPECT_EQ(status, 200);
  Meanwhile([&] { status = second.Post("/bridge/callc", json{{"args", {Str("get_command")}}}); });
  EXPECT_EQ(status, 200);
}

// Centring needs both the completed navigation and the screen size the page reports, in either
// order. It happens once, for the first document only; the later size and navigation do not centre
// again.
TEST_F(PageHostTest, TheFirstDocumentIsCentredOnTheScreenItsPageReportsWhicheverReportComesFirst) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  FakePage page(*host, "p1");
  // The page's size and its completion travel apart; here the completion
  // comes first, before the host knows the screen.
  Meanwhile([&] {
    page.Post("/bridge/nav", json{{"phase", "complete"}, {"url", "http://127.0.0.1/res/129"}});
  });
  ASSERT_TRUE(PumpUntil([&] { return !host->CurrentAddress().empty(); }, 5));
  EXPECT_EQ(host->CentredCount(), 0) << "not centred on a screen nobody reported";
  Meanwhile([&] {
    page.Post("/bridge/size", json{{"w", 480}, {"h", 200}, {"sw", 1920}, {"sh", 1080}});
  });
  EXPECT_TRUE(PumpUntil([&] { return host->CentredCount() == 1; }, 5))
      << "centred once the page reported its screen";
  Meanwhile([&] {
    page.Post("/bridge/size", json{{"w", 400}, {"h", 100}, {"sw", 1920}, {"sh", 1080}});
    page.Post("/bridge/nav", json{{"phase", "complete"}, {"url", "http://127.0.0.1/res/130"}});
  });
  ASSERT_TRUE(PumpUntil([&] { return host->CurrentAddress() == "http://127.0.0.1/res/130"; }, 5));
  EXPECT_EQ(host->CentredCount(), 1) << "centred after the first document only";
}

TEST_F(PageHostTest, ElementEventsSizeAndNavigation) {
  Assistant::PageHostParams p;
  p.captioned = true;  // a border: the height grows by 20 (no DOCHOSTUIFLAG_SCROLL_NO)
  p.width = 300;       // also the largest width
  auto host = MakeHost(p);
  ASSERT_TRUE(host);
  FakePage page(*host, "p1");
  Meanwhile([&] {
    page.Post("/bridge/size", json{{"w", 480}, {"h", 200}, {"sw", 1920}, {"sh", 1080}});
    page.Post("/bridge/nav", json{{"phase", "before"}, {"url", "http://127.0.0.1/res/130"}});
    page.Post("/bridge/nav", json{{"phase", "complete"}, {"url", "http://127.0.0.1/RES/131#Top"}});
    page.Post("/bridge/nav", json{{"phase", "complete"}, {"url", "http://127.0.0.1/res/132/"}});
  });
  PumpUntil([&] { return host->CurrentAddress() == "http://127.0.0.1/res/132"; });
  EXPECT_EQ(host->CurrentAddress(), "http://127.0.0.1/res/132");
  EXPECT_EQ(host->CentredCount(), 1) << "centred once, after the first document";
  // The page asked for 480 by 200. The width is capped at 300, and the caption's 20 makes the
  // height 220. ResizeToContent(100, 0) then sets the width to 100 and leaves the height at 220.
  EXPECT_EQ(host->LastSize(), std::make_pair(300, 220));
  host->ResizeToContent(100, 0);
  EXPECT_EQ(host->LastSize(), std::make_pair(100, 220));
  std::string log = DebugLog();
  // Addresses are normalised for CurrentAddress, but the log keeps the address as the page sent
  // it, with case and fragment.
  EXPECT_NE(log.find("_OnBeforeNavigate2 http://127.0.0.1/res/130"), std::string::npos) << log;
  EXPECT_NE(log.find("_onNavagateComplete http://127.0.0.1/RES/131#Top"), std::string::npos) << log;

  struct Ev {
    const char* id;
    int show;
  } events[] = {
      {"ui_minimize", 6}, {"ui_maximize", 3}, {"ui_restore", 9}, {"ui_close", 9}, {"ui_title", 9}};
  for (const auto& e : events) {
    Meanwhile([&] { page.Post("/bridge/ui", json{{"id", e.id}, {"event", "click"}}); });
    EXPECT_EQ(host->LastShowCommand(), e.show) << e.id;
  }
  EXPECT_EQ(quits_, 0);
  Meanwhile([&] { page.Post("/bridge/ui", json{{"id", "ui_quit"}, {"event", "click"}}); });
  PumpUntil([&] { return quits_ > 0; }, 5);
  EXPECT_EQ(quits_, 1) << "ui_quit posts quit";
}

TEST_F(PageHostTest, CreationRecordAndTheLiveHostList) {
  Assistant::PageHostParams wrong;
  wrong.size = 60;
  // A size of 60 is refused and no host is made.
  EXPECT_EQ(MakeHost(wrong), nullptr);
  const size_t before = CBSDialog::LiveHosts();
  auto a = MakeHost();
  auto b = MakeHost();
  ASSERT_TRUE(a && b);
  // Each live host is counted, and each gets a token of its own.
  EXPECT_EQ(CBSDialog::LiveHosts(), before + 2);
  EXPECT_NE(a->Token(), b->Token());
  a->DestroyWindow();
  // A short pump with a done that never holds just lets the first host's destruction run; no quit
  // may follow while the second host lives.
  PumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(quits_, 0) << "another host still lives";
  b->DestroyWindow();
  PumpUntil([&] { return quits_ > 0; }, 5);
  EXPECT_EQ(quits_, 1) << "the last host posts quit";
  EXPECT_EQ(b->GetHostWindow(), 0u);
  // The cross-thread message: a null block or an unknown code fails.
  int32_t block = 0;
  // An unknown code (7) and a null block each fail with E_FAIL.
  EXPECT_EQ(a->OnCrossThreadMessage(7, &block), E_FAIL_RESULT);
  EXPECT_EQ(a->OnCrossThreadMessage(kCrossCallScript, nullptr), E_FAIL_RESULT);
}

// The handler is passed as a plain function pointer, which cannot capture, so its calls are kept
// in a global that each test clears first.
std::vector<std::tuple<uint32_t, uintptr_t, intptr_t>> g_messages;
intptr_t RecordMessage(uint32_t message, uintptr_t first, intptr_t second) {
  g_messages.emplace_back(message, first, second);
  return 0;
}

TEST_F(PageHostTest, ClosingTheWindowEndsTheHostThenTellsTheRegisteredMessageHandler) {
  g_messages.clear();
  Assistant::PageHostParams p;
  p.pageResource = 131;
  p.registeredMessageHandler = reinterpret_cast<void*>(&RecordMessage);
  auto host = MakeHost(p);
  ASSERT_TRUE(host);
  host->CloseWindow();
  // The window is gone before the handler runs, and the handler hears message 0x10 once, with both
  // parameters zero.
  EXPECT_EQ(host->GetHostWindow(), 0u) << "destroyed before the handler hears of it";
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], std::make_tuple(0x10u, uintptr_t{0}, intptr_t{0}));
  PumpUntil([&] { return quits_ > 0; }, 5);
  EXPECT_EQ(quits_, 1) << "the last host posts quit";
  // The end of the main loop destroys it again: nothing more happens.
  host->DestroyWindow();
  host->CloseWindow();
  EXPECT_EQ(g_messages.size(), 1u);
}

// The query entry builds its answers in the page: a new "Object" whose
// members are put in name order, lists as a new "Array" given each object by
// its push member, in list order.
TEST_F(PageHostTest, QueryAnswersAreObjectsMadeInThePage) {
  // The stream answers each "new" with the next ref from 100. Notices without an id are releases
  // and get no reply, because a null answer posts nothing.
  auto host = MakeHost();
  ASSERT_TRUE(host);
  FakePage page(*host, "p1");
  std::atomic<int64_t> nextRef{100};
  page.OpenStream([&](const json& e) {
    if (!e.contains("id")) return json();  // a release notice
    json reply = {{"id", e["id"]}, {"status", 0}};
    if (e["op"] == "new") reply["value"] = json{{"vt", 9}, {"ref", nextRef++}};
    return reply;
  });
  Meanwhile([&] { page.Callc({Str("get_command")}); });  // the page is there

  ScriptValue all, firewalls;
  std::atomic<int32_t> handledAll{-1}, handledFirewalls{-1};
  Meanwhile([&] {
    // The Security Center objects answer a thread with COM only.
    Platform::ComInitialize();
    handledAll = host->QueryTable(ScriptValue::String(u"do_get"), ScriptValue::String(u"version"),
                                  ScriptValue::String(u"all"), {}, &all);
    handledFirewalls = host->QueryTable(ScriptValue::Int(8), ScriptValue::Int(19),
                                        ScriptValue::Int(21), {}, &firewalls);
    Platform::ComUninitialize();
  });
  EXPECT_EQ(handledAll, 1);
  EXPECT_EQ(handledFirewalls, 1);
  ASSERT_TRUE(all.isObject() && all.objectValue());
  // The first Object made is the whole "all" answer, ref 100. The firewall list gets ref 102
  // because its entry, ref 101, is made first.
  EXPECT_EQ(all.objectValue()->Handle(), 100);
  ASSERT_TRUE(firewalls.isObject() && firewalls.objectValue());
  EXPECT_EQ(firewalls.objectValue()->Handle(), 102) << "the list is made after its entries";

  std::vector<std::string> ops;
  // Builds one line per request that has an id, skipping plain calls. put and invoke lines name
  // the ref and member, and put also shows the value, so order and content are compared at once.
  for (json e; page.NextEvent(&e);) {
    if (!e.contains("id")) continue;
    std::string op = e["op"].get<std::string>();
    if (op == "new") op += " " + e["name"].get<std::string>();
    if (op == "put")
      op += " " + std::to_string(e["ref"].get<int64_t>()) + "." + e["name"].get<std::string>() +
            "=" + e["value"].dump();
    if (op == "invoke")
      op += " " + std::to_string(e["ref"].get<int64_t>()) + "." + e["name"].get<std::string>() +
            e["args"].dump();
    if (op != "call") ops.push_back(op);
  }
  // Members are put in name order, and the list is filled by its push member with the entry's ref.
  const std::vector<std::string> expected = {
      "new Object",
      "put 100.chrome=" + Str("").dump(),
      "put 100.firefox=" + Str("").dump(),
      "put 100.ie=" + json{{"vt", 8}, {"v", Platform::WideToUtf8(System::GetIeVersion())}}.dump(),
      "put 100.system=" +
          json{{"vt", 8}, {"v", Platform::WideToUtf8(System::GetOsDisplayName())}}.dump(),
      "new Object",
      "put 101.company=" + Str("Microsoft Corporation").dump(),
      "put 101.enable=" + json{{"vt", 11}, {"v", true}}.dump(),
      "put 101.name=" + Str("Windows Firewall").dump(),
      "put 101.version=" + Str("").dump(),
      "new Array",
      "invoke 102.push" + json::array({json{{"vt", 9}, {"ref", 101}}}).dump(),
  };
  EXPECT_EQ(ops, expected);
}

TEST_F(PageHostTest, AddressesAreComparedWithoutFragmentCaseOrTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"http://127.0.0.1:5/res/131#x", "http://127.0.0.1:5/res/131"},
               {"HTTP://127.0.0.1:5/Res/131/", "http://127.0.0.1:5/res/131"},
               {"http://a/b#c#d", "http://a/b#c"},
               {"C:\\Pages\\Start.htm", "file:///c:/pages/start.htm"}};
  for (const auto& c : cases) EXPECT_EQ(CBSDialog::NormaliseAddress(c.in), c.out) << c.in;
}

// Requests that carry another run's token (a page of an earlier start that
// is still open), the owner's page id without our token, the token only as
// the cookie a browser adds by itself, or a name that a rebinding DNS points
// at the loopback: every bridge path and the socket refuse them, none of it
// claims the host, and the page that drives it goes on, each call-out once.
TEST_F(PageHostTest, AnotherRunsTokenAStolenPageIdOrAReboundNameGetNothing) {
  // Two hosts give two tokens, so the earlier host's token is valid somewhere yet must be refused
  // here.
  auto earlier = MakeHost();
  auto host = MakeHost();
  ASSERT_TRUE(earlier && host);
  ASSERT_NE(earlier->Token(), host->Token());
  const int port = FakePage::Port(*host);
  const std::string p = std::to_string(port), token = host->Token(), ours = "http://127.0.0.1:" + p;
  // The owner claims the host first, so each refusal below is checked against a host a page
  // already drives.
  FakePage owner(*host, "owner");
  owner.OpenStream([](const json& e) {
    return json{{"id", e["id"]}, {"status", 0}, {"value", Str("r")}};
  });
  Meanwhile([&] { owner.Callc({Str("get_command")}); });
  ASSERT_TRUE(host->HasDocument());

  httplib::Client res("127.0.0.1", port);
  auto served = res.Get("/res/131", {{"Cookie", "tavrel_" + p + "=" + token}});
  ASSERT_TRUE(served);
  const std::string marker = "WSBASE = 'ws://127.0.0.1:";
  const size_t at = served->body.find(marker);
  ASSERT_NE(at, std::string::npos);
  const int wsPort = std::stoi(served->body.substr(at + marker.size()));
  const std::string ws = std::to_string(wsPort);

  const json save{{"args", {Str("save_settings"), Str("stolen"), Int(1)}}};
  // Where the token goes: a header, the address, the cookie alone, or nowhere.
  enum Carried { kHeader, kAddress, kCookie, kNone };
  struct Case {
    const char* what;
    std::string token;
    Carried carried;
    // "{port}" is replaced by the bridge's port for HTTP and by the socket's port for the
    // handshake. "-" sends an empty Host over HTTP and omits the Host line from the raw handshake.
    std::string host;  // with the port as "{port}"; empty: ours; "-": none
    std::string origin;
  } cases[] = {
      {"another run's token, the owner's page id", earlier->Token(), kHeader, "", ours},
      {"another run's token in the address", earlier->Token(), kAddress, "", ours},
      {"the owner's page id alone", "", kNone, "", ours},
      {"our token only as the cookie a foreign page makes the browser send", token, kCookie, "",
       ""},
      {"a token one character short", token.substr(0, token.size() - 1), kHeader, "", ours},
      {"a token with one more character", token + "0", kHeader, "", ours},
      {"a rebound name", token, kHeader, "bank.evil.example:{port}", ours},
      {"a rebound name that starts like ours", token, kHeader, "127.0.0.1.evil.example:{port}",
       ours},
      {"a rebound name below localhost", token, kHeader, "evil.localhost:{port}", ours},
      {"our name and port with more after it", token, kHeader, "127.0.0.1:{port}.evil.example",
       ours},
      {"no Host", token, kHeader, "-", ours},
      {"the rebound site as Origin", token, kHeader, "", "http://bank.evil.example:" + p},
      {"an Origin that starts like ours", token, kHeader, "", ours + ".evil.example"},
      {"an opaque Origin", token, kHeader, "", "null"},
      {"our Origin over https", token, kHeader, "", "https://127.0.0.1:" + p},
  };
  auto withPort = [](std::string h, const std::string& port) {
    const size_t at = h.find("{port}");
    if (at != std::string::npos) h.replace(at, 6, port);
    return h;
  };
  // Every case is tried on all four bridge paths, and each must answer 403.
  const char* paths[] = {"/bridge/callc", "/bridge/async", "/bridge/reply", "/bridge/bye"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers headers = {{"X-Tavrel-Page", "owner"}};
    if (c.carried == kHeader) headers.emplace("X-Tavrel-Token", c.token);
    if (c.carried == kCookie) headers.emplace("Cookie", "tavrel_" + p + "=" + c.token);
    if (!c.host.empty()) headers.emplace("Host", c.host == "-" ? "" : withPort(c.host, p));
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    const std::string query = c.carried == kAddress ? "?t=" + c.token : "";
    for (const char* path : paths) {
      std::atomic<int> status{0};
      Meanwhile([&] {
        httplib::Client cli("127.0.0.1", port);
        auto r = cli.Post(path + query, headers, save.dump(), "application/json");
        status = r ? r->status : -1;
      });
      EXPECT_EQ(status, 403) << path;
    }
    // The socket, with the same token, name and origin in its handshake.
    const std::string t = c.carried == kHeader || c.carried == kAddress ? c.token : "";
    Kestrane::Testing::WebSocketClient sock;
    ASSERT_TRUE(sock.Connect(wsPort));
    // With no Host line, the raw handshake may be refused either as forbidden (403) or as
    // malformed (400).
    if (c.host == "-") {
      const std::string raw = "GET /bridge/ws?t=" + t +
                              "&p=owner HTTP/1.1\r\nUpgrade: websocket\r\nConnection: "
                              "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nOrigin: " +
                              c.origin + "\r\n\r\n";
      const int status = sock.SendRawHandshake(raw);
      EXPECT_TRUE(status == 403 || status == 400) << "the socket answered " << status;
    } else {
      EXPECT_EQ(
          sock.Handshake(wsPort, "/bridge/ws?t=" + t + "&p=owner", c.origin, withPort(c.host, ws)),
          403)
          << "the socket";
    }
  }
  // No case stored the value or released the owner's claim.
  EXPECT_EQ(Assistant::Settings().GetInt(Assistant::kSettingsSection, u"stolen", -1), -1)
      << "nothing was stored";
  EXPECT_TRUE(host->HasDocument()) << "no refused request let the owner go";

  // The owner drives the host still: a call-out reaches it once and its
  // answer comes back.
  const int before = owner.seen();
  std::atomic<int32_t> status{1};
  ScriptValue result;
  Meanwhile([&] { status = host->CallScript(u"setItemInfo", nullptr, 0, &result); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(result, ScriptValue::String(u"r"));
  EXPECT_EQ(owner.seen(), before + 1);
  // The owner can still store through callc, so the value goes from never stored to 2.
  Meanwhile([&] {
    EXPECT_EQ(owner.Callc({Str("save_settings"), Str("stolen"), Int(2)}).contains("final"), true);
  });
  EXPECT_EQ(Assistant::Settings().GetInt(Assistant::kSettingsSection, u"stolen", -1), 2);
}

// A page's answer callback that counts what it is given.
class CountingCallback final : public ScriptObject {
 public:
  // Only the member "call" is counted; any other name answers as unknown. Handle gives the page
  // ref 7.
  int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>&, ScriptValue*) override {
    if (name != u"call") return DISP_E_UNKNOWNNAME;
    ++calls;
    return S_OK_RESULT;
  }
  int64_t Handle() const override { return 7; }
  int calls = 0;
};

// With the bound of tasks under way reached (the first waits to deliver its
// answer on this thread, which is busy), the page's next task is refused
// with 503 and never runs; each task taken is answered once.
TEST_F(PageHostTest, ATaskPastTheBoundIsRefusedAndNeverRuns) {
  auto host = MakeHost();
  ASSERT_TRUE(host);
  auto cb = std::make_shared<CountingCallback>();
  int taken = 0;
  // Tasks are taken until the bound is reached or AsyncCallC refuses one. This thread does not
  // pump, so no task can deliver its answer and the count stays at the bound.
  while (PendingAsyncTasks() < kMaxPendingAsyncTasks &&
         AsyncCallC(host.get(), ScriptValue::Object(cb), ScriptValue::String(u"get_command"), {},
                    {}, {}, {}))
    ++taken;
  ASSERT_EQ(PendingAsyncTasks(), kMaxPendingAsyncTasks);
  int status = 0;
  json answer;
  // Not through Meanwhile: this thread must not pump, or the tasks would end.
  std::thread page([&] {
    FakePage p(*host, "p1");
    status = p.Post("/bridge/async",
                    json{{"args", {json{{"vt", 0}}, Str("save_settings"), Str("flood"), Int(1)}}},
                    &answer);
  });
  page.join();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer.value("error", ""), "too many tasks under way");
  // Pumping now lets every taken task deliver. Each callback runs once, so calls equals taken, and
  // the refused flood task never stored anything.
  EXPECT_TRUE(PumpUntil([] { return PendingAsyncTasks() == 0; }, 120))
      << PendingAsyncTasks() << " tasks left";
  EXPECT_EQ(cb->calls, taken);
  EXPECT_EQ(Assistant::Settings().GetInt(Assistant::kSettingsSection, u"flood", -1), -1)
      << "the refused task ran";
}

}  // namespace
}  // namespace Kestrane::UI::Testing
