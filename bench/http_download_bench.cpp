// A 256 MB download from a loopback server to a file: the assistant's agent
// beside `curl -o` on the same server. Goal: at least 0.8 of curl's
// throughput, resident memory growing by less than 16 MB.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/http.h"
#include "platform/http_transport.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

// 256 MiB, or 268,435,456 bytes. The reporter in main also divides by it to turn a time into a
// rate.
constexpr size_t kBodySize = 256u << 20;

// Reads the VmRSS line of /proc/self/status. atoll skips the blanks after the colon and stops at
// the unit, so the result is in kilobytes. It returns 0 when the line is missing.
int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

class Server {
 public:
  // The whole body is served from this single 1 MiB buffer of one repeated byte.
  Server() : chunk_(1 << 20, 'b') {
    server_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBodySize, "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The offset is ignored because every byte is the same. Each call
                                 // writes at most one chunk, and fewer when less than 1 MiB is
                                 // asked for.
                                 size_t n = std::min(length, chunk_.size());
                                 return sink.write(chunk_.data(), n);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  std::string chunk_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A function-local static gives both benchmarks one server. It starts on first use and stops at
// program exit.
Server& TheServer() {
  static Server server;
  return server;
}

std::string Target() {
  // The folder is static, so both benchmarks write the same path and each iteration overwrites the
  // file.
  static Kestrane::Testing::TempDir dir;
  return dir.path() + "/download.bin";
}

// The benchmarks and the reporter fill these, and main reads them after all runs.
double g_agentRate = 0, g_curlRate = 0;
int64_t g_rssGrowthKb = 0;

void BM_AgentDownload(benchmark::State& state) {
  Server& server = TheServer();
  auto transport = Kestrane::Platform::CreateCurlHttpTransport(nullptr);
  Kestrane::Network::AssistantHttp agent(*transport, nullptr, nullptr);
  const auto url = Kestrane::Platform::Utf8ToWide(server.url());
  const auto file = Kestrane::Platform::Utf8ToWide(Target());
  const int64_t before = ResidentKb();
  int64_t peak = before;
  for (auto _ : state) {
    if (agent.Download(url, file, nullptr, nullptr) != 0) state.SkipWithError("download failed");
    // Resident size is sampled after each download. The growth is the highest sample minus the
    // value before the loop.
    peak = std::max(peak, ResidentKb());
  }
  g_rssGrowthKb = peak - before;
  state.counters["rss_growth_kb"] = static_cast<double>(g_rssGrowthKb);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBodySize));
}
BENCHMARK(BM_AgentDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlCommand(benchmark::State& state) {
  Server& server = TheServer();
  // Single quotes keep the shell from splitting or expanding the path and the URL.
  const std::string command = "curl -s -o '" + Target() + "' '" + server.url() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBodySize));
}
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The adjusted real time is in milliseconds because of Unit(kMillisecond), so multiplying by 1e3
  // gives bytes per second. For example, 500 ms gives 256 MiB / 0.5 s = 512 MiB/s. Runs are
  // matched to a benchmark by a substring of the name.
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        double rate = static_cast<double>(kBodySize) / r.GetAdjustedRealTime() * 1e3;  // per second
        if (r.benchmark_name().find("Agent") != std::string::npos) g_agentRate = rate;
        if (r.benchmark_name().find("Curl") != std::string::npos) g_curlRate = rate;
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is printed only when both benchmarks ran, for example when neither was left out by a
  // filter.
  if (g_agentRate > 0 && g_curlRate > 0) {
    std::printf(
        "agent/curl throughput ratio: %.2f (goal >= 0.80); resident growth %lld KB (goal < "
        "16384)\n",
        g_agentRate / g_curlRate, static_cast<long long>(g_rssGrowthKb));
  }
  // Removes the downloaded file. The static temporary folder is removed only at exit, after this
  // line.
  std::filesystem::remove(Target());
  benchmark::Shutdown();
  return 0;
}
