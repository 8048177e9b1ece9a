// get_config end to end in process: the document fetched from a loopback
// server, parsed, and every item reported to a headless page whose call-outs
// are written out as the session writes them. Goals: the sample under 20 ms;
// generated documents growing linearly with their item count.
#include <benchmark/benchmark.h>
// The server writes head and body separately: without this, Nagle's
// algorithm and the client's delayed acknowledgement add tens of
// milliseconds to every answer that a real server would not.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/assistant_app.h"
#include "app/settings.h"
#include "bridge/callc_handler.h"
#include "bridge/headless_host.h"
#include "config/item_config.h"
#include "net/http.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;
using Platform::WString;
using UI::ScriptValue;

std::string SampleDocument() {
  // Not __FILE__: with a compiler cache's base folder it is relative to the build.
  std::ifstream in(std::string(TAVREL_SOURCE_DIR) + "/examples/vlrb_itemV3.xml", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Items shaped like the sample's: five attributes, two detects, an
// installer and an uninstaller each.
std::string GeneratedDocument(int items) {
  std::string doc = "<checkitems><config type=\"host\"><entry>h</entry></config>";
  doc += "<data name=\"time_svr1\">ntp.example</data>";
  for (int i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    doc +=
        "<item name=\"item " + n + "\" cls=\"addon\" version=\"1.0." + n +
        "\" desc=\"generated\" size=\"" + n + "\"><detect dtype=\"clsid\" version=\"&gt;=1.0\">{" +
        n + "}</detect><detect dtype=\"file\">%windir%\\f" + n +
        ".dll</detect><installer md5=\"0123456789abcdef0123456789abcdef\" parameter=\"/S\">pkg/" +
        n + ".exe</installer><uninstaller type=\"regid\">u" + n + "</uninstaller></item>";
  }
  return doc + "</checkitems>";
}

// A fresh machine, the application object and a loopback server for one
// document.
struct Bench {
  explicit Bench(std::string document) : body(std::move(document)) {
    pc.MakeCurrent();
    Network::SetAssistantHttp(nullptr);
    app = std::make_unique<Assistant::CAssistantApp>();
    Assistant::SetSettings(u"Kestrane", app->ApplicationName());

    server.Get("/items.xml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/xml");
    });
    // A bank server answers without waiting on small writes; so does this one.
    server.set_tcp_nodelay(true);
    int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    Assistant::Settings().WriteString(
        Assistant::kSettingsSection, u"ConfigUrl",
        Platform::W("http://127.0.0.1:" + std::to_string(port) + "/items.xml"));
  }
  ~Bench() {
    server.stop();
    thread.join();
    Network::SetAssistantHttp(nullptr);
    app.reset();
  }

  std::string body;
  Testing::TestMachine pc;
  std::unique_ptr<Assistant::CAssistantApp> app;
  httplib::Server server;
  std::thread thread;
};

void RunGetConfig(benchmark::State& state, const std::string& document, bool fromFile = false) {
  Bench b(document);
  if (fromFile) {
    Platform::Platform::Current().files().WriteFile(u"C:\\items.xml", document);
    Assistant::Settings().WriteString(Assistant::kSettingsSection, u"ConfigUrl", u"C:\\items.xml");
  }
  size_t written = 0, callouts = 0;
  UI::HeadlessHost host([&](const nlohmann::ordered_json& event) {
    written += event.dump().size() + 1;
    ++callouts;
  });
  const ScriptValue none;
  ScriptValue result;
  for (auto _ : state) {
    UI::CallcHandler(&result, &host, ScriptValue::String(u"get_config"), none, none, none, none);
    if (!result.isBool() || !result.boolValue()) {
      state.SkipWithError("get_config did not load the document");
      break;
    }
  }
  state.counters["callouts/run"] =
      benchmark::Counter(double(callouts) / double(std::max<int64_t>(state.iterations(), 1)));
  state.counters["bytes out/run"] =
      benchmark::Counter(double(written) / double(std::max<int64_t>(state.iterations(), 1)));
  state.SetComplexityN(state.range(0));
}

void BM_GetConfigSample(benchmark::State& state) { RunGetConfig(state, SampleDocument()); }
BENCHMARK(BM_GetConfigSample)->Arg(5)->Unit(benchmark::kMillisecond);

// The fetch alone: the share of the HTTP client in the above.
void BM_HttpGetSample(benchmark::State& state) {
  Bench b(SampleDocument());
  const WString url =
      Assistant::Settings().GetString(Assistant::kSettingsSection, u"ConfigUrl", u"");
  std::string body;
  for (auto _ : state) {
    if (Network::HttpGet(url, &body) < 0) {
      state.SkipWithError("HttpGet failed");
      break;
    }
  }
}
BENCHMARK(BM_HttpGetSample)->Unit(benchmark::kMillisecond);

// The same from a file on the machine's drive: the part that is not HTTP.
void BM_GetConfigSampleFromFile(benchmark::State& state) {
  RunGetConfig(state, SampleDocument(), true);
}
BENCHMARK(BM_GetConfigSampleFromFile)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_GetConfigGenerated(benchmark::State& state) {
  RunGetConfig(state, GeneratedDocument(int(state.range(0))));
}
BENCHMARK(BM_GetConfigGenerated)
    ->RangeMultiplier(4)
    ->Range(625, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The walk alone, without fetch and call-outs.
void BM_ParseItemConfig(benchmark::State& state) {
  const std::string doc = GeneratedDocument(int(state.range(0)));
  for (auto _ : state) {
    Assistant::ItemConfig config;
    benchmark::DoNotOptimize(Assistant::ParseItemConfig(doc, &config));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseItemConfig)
    ->RangeMultiplier(4)
    ->Range(625, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
