// Items detected, installed and uninstalled on fresh emulated PCs. Installers
// are shell scripts served by a loopback server; run on the emulated PC they
// register their add-on through tavrelctl and drop its file, so detection
// after an installation really changes.
#include "engine/item_install.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_options.h"
#include "config/item_config.h"
#include "engine/check_fix.h"
#include "engine/download_notify.h"
#include "engine/install_progress.h"
#include "net/http.h"
#include "net/raw_server.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using Platform::Utf8ToWide;
using Platform::WideToUtf8;

// The CLSID the installers register and the detect entries name.
constexpr char kAddOn[] = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
// The file each installer drops, in the emulated PC's naming.
constexpr char16_t kAddOnFile[] = u"C:\\Vendor\\addon.dll";

// Wraps a value in single quotes for the generated shell scripts.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// An installer: records its arguments, registers the add-on's server in the
// view the assistant reads and drops the server's file. tavrelctl's standard
// error goes to a file the test checks for sanitizer reports.
std::string InstallerScript(Testing::TestMachine& m, const std::string& log,
                            const std::string& errors, const std::string& view, size_t padTo = 0) {
  // HostPath maps the emulated path onto the host file system, where the shell script writes.
  const std::string dll = m.HostPath(kAddOnFile);
  std::string s = "#!/bin/sh\n";
  // Each run appends its arguments, each followed by "|", and then one newline, so each run is one
  // log line, for example "/S|".
  s += "printf '%s|' \"$@\" >> " + Quote(log) + "\nprintf '\\n' >> " + Quote(log) + "\n";
  // Registers the add-on's server through tavrelctl in the given registry view; if that fails the
  // script exits with 3.
  s += Quote(Testing::BinDir() + "/tavrelctl") + " reg add 'HKCR\\CLSID\\" + kAddOn +
       "\\InprocServer32' /ve /d '" + WideToUtf8(kAddOnFile) + "' /f " + view + " >/dev/null 2>>" +
       Quote(errors) + " || exit 3\n";
  s += "mkdir -p " + Quote(dll.substr(0, dll.rfind('/'))) + " && printf addon > " + Quote(dll) +
       "\n";
  s += "exit 0\n";
  // Padding after the exit, so a download is long enough to report progress.
  if (s.size() < padTo) s += "#" + std::string(padTo - s.size() - 2, 'x') + "\n";
  return s;
}

// Splits on '\n'; text after the last newline is dropped, so an empty or missing log gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// One call to the download report hook, kept whole for the assertions.
struct Report {
  DownloadReportKind kind;
  bool hasProgress;
  int32_t percent, row;
};
// The hook is a plain function, so its reports go to globals; every access to g_reports takes this
// lock.
std::mutex g_reportsLock;
std::vector<Report> g_reports;

void RecordReport(DownloadReportKind kind, bool hasProgress, int32_t percent, int32_t row) {
  std::lock_guard g(g_reportsLock);
  g_reports.push_back({kind, hasProgress, percent, row});
}

class ItemInstallTest : public ::testing::Test {
 protected:
  explicit ItemInstallTest(const std::string& profile = "win10-x64") : machine_(profile) {}

  void SetUp() override {
    machine_.MakeCurrent();
    // Installs the emulated PC's programs before this test's set-up goes on.
    machine_.InstallPrograms();
    Network::SetAssistantHttp(nullptr);  // a new agent on this test's machine
    // Each test starts from default options; downloads then go beside the program, into the folder
    // DownloadFolder returns.
    AppOptions::Reset();
    AppOptions::Set(kOptionDownloadBesideProgram, 1);
    log_ = dir_.path() + "/installer.log";
    errors_ = dir_.path() + "/tavrelctl.err";
    // On a 64-bit OS the installer registers in the 32-bit view ("/reg:32"); on a 32-bit OS no
    // switch is given.
    const std::string view = machine_.machine()->profile().os64 ? "/reg:32" : "";
    Serve("/pkg/setup.exe", InstallerScript(machine_, log_, errors_, view));
    // The same installer padded to 1 MiB, so its download lasts long enough to send progress
    // reports.
    Serve("/pkg/big.exe", InstallerScript(machine_, log_, errors_, view, 1 << 20));
    // gone.exe is counted like the others but always answers 404.
    server_.Get("/pkg/gone.exe", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.status = 404;
    });
    // Binds any free loopback port, then serves on its own thread; the wait makes sure the server
    // is up before any request.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }))
        << "the loopback server did not start";
    {
      // Clears reports left by an earlier test before the hook goes live.
      std::lock_guard g(g_reportsLock);
      g_reports.clear();
    }
    SetDownloadReportHook(&RecordReport);
  }

  // Undoes SetUp: hook, published configuration and options are reset before the server stops.
  // Afterwards tavrelctl's standard error is checked for sanitizer reports.
  void TearDown() override {
    SetDownloadReportHook(nullptr);
    PublishItemConfig(nullptr);
    AppOptions::Reset();
    Network::SetAssistantHttp(nullptr);  // lets go of its connection first
    server_.stop();
    // Joins the serving thread once stop has ended its listen loop.
    thread_.join();
    Testing::FailOnSanitizerReport("tavrelctl run by an installer", 0,
                                   Testing::ReadHostFile(errors_));
  }

  // Keeps the body for Md5Of and counts each request for Requests.
  void Serve(const std::string& path, const std::string& body) {
    bodies_[path] = body;
    server_.Get(path, [this, body](const httplib::Request& req, httplib::Response& res) {
      Count(req.path);
      res.set_content(body, "application/octet-stream");
    });
  }
  void Count(const std::string& path) {
    std::lock_guard g(countLock_);
    ++requests_[path];
  }
  int Requests(const std::string& path) {
    std::lock_guard g(countLock_);
    // operator[] gives 0 for a path that was never asked for.
    return requests_[path];
  }
  // The base ends in "/", so relative installer paths such as "pkg/setup.exe" resolve under it.
  std::string Base() { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The MD5 of a served body, as the emulated PC's own digest of it.
  std::string Md5Of(const std::string& path) {
    auto& files = Platform::Platform::Current().files();
    EXPECT_EQ(files.CreateDirectory(u"C:\\stage"), 0);
    EXPECT_EQ(files.WriteFile(u"C:\\stage\\body", bodies_.at(path)), 0);
    return FileDigestHex(u"C:\\stage\\body", DigestKind::Md5);
  }

  // Publishes a document with the loopback server as its base.
  std::shared_ptr<ItemConfig> Publish(const std::string& body) {
    // Parsing must succeed; the configuration is then published, so the engine's calls read it as
    // the current one.
    auto config = std::make_shared<ItemConfig>();
    EXPECT_TRUE(ParseItemConfig("<checkitems base=\"" + Base() + "\">" + body + "</checkitems>",
                                config.get()));
    PublishItemConfig(config);
    return config;
  }

  // One entry per installer run, in run order.
  std::vector<std::string> InstallerRuns() { return Lines(Testing::ReadHostFile(log_)); }

  WString DownloadFolder() {
    // The Download folder beside the program: the module's file name plus "\..\Download",
    // canonicalized.
    return Platform::CanonicalizePath(Platform::Platform::Current().files().ModuleFileName() +
                                      u"\\..\\Download");
  }

  Testing::TempDir dir_;
  Testing::TestMachine machine_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::map<std::string, std::string> bodies_;
  std::mutex countLock_;
  std::map<std::string, int> requests_;
  std::string log_, errors_;
};

TEST(InstallerCommandTest, ThePathTakesTheFirstPlaceholderQuotedOnce) {
  // The path already carries its own quotes. The cases show that a placeholder written as "%1" in
  // quotes wins over an earlier bare %1, that otherwise only the first bare %1 is replaced, and
  // that a command without %1 comes back unchanged.
  const WString path = u"\"C:\\Users\\张 三\\Temp\\setup.exe\"";
  struct Case {
    const char16_t *command, *expected;
  } cases[] = {
      {u"\"%1\" /S", u"\"C:\\Users\\张 三\\Temp\\setup.exe\" /S"},
      {u"runner.exe %1 /quiet", u"runner.exe \"C:\\Users\\张 三\\Temp\\setup.exe\" /quiet"},
      {u"%1 /a \"%1\" /b", u"%1 /a \"C:\\Users\\张 三\\Temp\\setup.exe\" /b"},
      {u"%1 /log %1.txt", u"\"C:\\Users\\张 三\\Temp\\setup.exe\" /log %1.txt"},
      {u"msiexec /i pkg.msi", u"msiexec /i pkg.msi"},
      {u"\"%1", u"\"\"C:\\Users\\张 三\\Temp\\setup.exe\""},
  };
  // Only the first placeholder is replaced, and the path ends up inside one pair of quotes.
  for (const Case& c : cases)
    EXPECT_EQ(WideToUtf8(SubstituteInstallerPath(c.command, path)), WideToUtf8(c.expected))
        << WideToUtf8(c.command);
}

TEST(InstallerCommandTest, TheFileNameIsTheLastPartOfTheUrlAndNeverClimbsOut) {
  struct Case {
    const char16_t *url, *name;
  } cases[] = {
      {u"http://cdn/a/b/setup.exe", u"setup.exe"},
      {u"setup.exe", u"setup.exe"},
      {u"http://cdn/a/..\\..\\..\\Windows\\evil.exe", u"evil.exe"},
      {u"http://cdn/a/", u""},
      {u"http://cdn/a/..", u""},
  };
  // The name is what follows the last "/" or "\", so "..\" runs cannot climb out of the folder; a
  // trailing separator or a bare ".." gives an empty name.
  for (const Case& c : cases)
    EXPECT_EQ(WideToUtf8(InstallerFileName(c.url)), WideToUtf8(c.name)) << WideToUtf8(c.url);
}

TEST_F(ItemInstallTest, DetectionFollowsTheEntriesInOrder) {
  // Add-on A is registered and switched off; B is not registered at all.
  auto& reg = Platform::Platform::Current().registry();
  const std::string a = "{00000000-0000-0000-0000-00000000000A}";
  {
    std::unique_ptr<Platform::RegistryKey> key;
    // A's server points at a file that exists, so A counts as registered.
    ASSERT_EQ(
        reg.CreateKey(Platform::Hive::ClassesRoot, u"CLSID\\" + Utf8ToWide(a) + u"\\InprocServer32",
                      Platform::KEY_ALL_ACCESS, &key),
        0);
    ASSERT_EQ(Platform::RegWriteString(*key, u"", u"C:\\Windows\\System32\\kernel32.dll"), 0);
    ASSERT_EQ(reg.CreateKey(
                  Platform::Hive::CurrentUser,
                  u"Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\" + Utf8ToWide(a),
                  Platform::KEY_ALL_ACCESS, &key),
              0);
    // Flags 1 under the user's Ext\Settings key is what switches A off, as the kCheckAddonOff
    // results show.
    ASSERT_EQ(Platform::RegWriteDword(*key, u"Flags", 1), 0);
  }
  const std::string off = "<detect dtype=\"clsid\">" + a + "</detect>";
  const std::string missing =
      "<detect dtype=\"clsid\">{00000000-0000-0000-0000-00000000000B}</detect>";
  const std::string present = "<detect dtype=\"file\">C:\\Windows\\System32\\kernel32.dll</detect>";
  // An all-zero MD5 against the existing file, which the file's digest is expected not to match,
  // giving kCheckNeedsUpdate.
  const std::string stale =
      "<detect dtype=\"file\" md5=\"00000000000000000000000000000000\">"
      "C:\\Windows\\System32\\kernel32.dll</detect>";
  struct Case {
    const char* name;
    std::string detects;
    // stop and noStop are the expected results with stopping on and off. Missing then off: the
    // stopping walk ends at kCheckFailed, while the full walk ends at the later kCheckAddonOff. An
    // unknown dtype gives kCheckNoDetect either way.
    int32_t stop, noStop;
  } cases[] = {
      {"no detect entries", "", kCheckOk, kCheckOk},
      {"present", present, kCheckOk, kCheckOk},
      {"an update", present + stale, kCheckNeedsUpdate, kCheckNeedsUpdate},
      {"the first error ends a stopping walk", missing + off, kCheckFailed, kCheckAddonOff},
      {"an error outweighs an update", stale + off, kCheckAddonOff, kCheckAddonOff},
      {"a keyword without handler", present + "<detect dtype=\"nosuch\">x</detect>" + missing,
       kCheckNoDetect, kCheckNoDetect},
  };
  for (const Case& c : cases) {
    // Each case publishes a new configuration with one item, replacing the one before.
    auto config = Publish("<item name=\"x\">" + c.detects + "</item>");
    EXPECT_EQ(DetectItem(config->items[0], true), c.stop) << c.name;
    EXPECT_EQ(DetectItem(config->items[0], false), c.noStop) << c.name;
  }
  // The results are written into the loaded configuration itself.
  auto config = Publish("<item>" + missing + off + "</item>");
  DetectItem(config->items[0], false);
  // CurrentItemConfig returns the published configuration, which holds the results written by
  // DetectItem.
  EXPECT_EQ(CurrentItemConfig()->items[0].detects[0].lastResult, kCheckFailed);
  EXPECT_EQ(CurrentItemConfig()->items[0].detects[1].lastResult, kCheckAddonOff);
}

TEST_F(ItemInstallTest, AnInstallerIsFetchedCheckedRunAndThenDetected) {
  // The digest is upper-cased, so this test passes only if digest matching ignores letter case.
  auto config = Publish("<item name=\"Add-on\"><installer md5=\"" +
                        Platform::AsciiUpper(Md5Of("/pkg/setup.exe")) +
                        "\" command='\"%1\" /S'>pkg/setup.exe</installer>"
                        "<detect dtype=\"clsid\">" +
                        kAddOn + "</detect></item>");
  ConfigItem& item = config->items[0];
  // Before the installation the CLSID is not registered.
  EXPECT_EQ(DetectItemHere(item), kCheckFailed);
  // The row that download reports carry, as the progress test further down checks.
  SetCurrentInstallRow(4);
  EXPECT_EQ(InstallItemHere(item), kCheckOk);
  EXPECT_EQ(DetectItemHere(item), kCheckOk);
  // The installer is the script itself, so "%1" becomes its $0 and only "/S" reaches its argument
  // list.
  EXPECT_EQ(InstallerRuns(), std::vector<std::string>{"/S|"});
  const WString local = DownloadFolder() + u"\\setup.exe";
  EXPECT_TRUE(FileExists(local)) << "installers stay in the download folder";

  // Again: the file there still matches, so it runs without a download.
  EXPECT_EQ(InstallItemHere(item), kCheckOk);
  // A single request across two installations: the file kept in the download folder matched its
  // digest and ran without a download.
  EXPECT_EQ(Requests("/pkg/setup.exe"), 1);
  EXPECT_EQ(InstallerRuns().size(), 2u);
}

TEST_F(ItemInstallTest, AWrongDigestKeepsTheFileAndTheNextAttemptDownloadsAgain) {
  auto config = Publish(
      "<item><installer md5=\"0123456789abcdef0123456789abcdef\">pkg/setup.exe</installer>"
      "</item>");
  ConfigEntry& installer = config->items[0].installers[0];
  ItemInstall handler;
  // The downloaded file does not match the digest, so it fails; the file stays in the download
  // folder.
  EXPECT_EQ(handler.FixEntry(installer), kCheckFailed);
  EXPECT_TRUE(FileExists(DownloadFolder() + u"\\setup.exe"));
  EXPECT_EQ(handler.FixEntry(installer), kCheckFailed);
  // The kept file is not trusted on the second attempt: it is downloaded again, two requests in
  // all.
  EXPECT_EQ(Requests("/pkg/setup.exe"), 2);
  EXPECT_TRUE(InstallerRuns().empty()) << "a file that does not match never runs";

  // A 404 is a failure too, and runs nothing.
  installer.text = "pkg/gone.exe";
  EXPECT_EQ(handler.FixEntry(installer), kCheckFailed);
  EXPECT_EQ(Requests("/pkg/gone.exe"), 1);
  EXPECT_TRUE(InstallerRuns().empty());
}

// A body that ends early, or a program killed in the middle of a download,
// must never leave a file under the installer's name: without a digest to
// check, the next attempt would run it as an installer downloaded earlier.
TEST_F(ItemInstallTest, AnInstallerCutShortOrKilledMidDownloadIsNeverRun) {
  const std::string whole = bodies_.at("/pkg/big.exe");
  // Counts requests to this path: 0 is cut off, 1 hangs, and 2 and later get the whole body.
  std::atomic<int> served{0};
  std::atomic<bool> halfSent{false}, release{false};
  // First request: half the body, then the connection drops. Second: half,
  // then it waits (the downloading process is killed meanwhile). After that:
  // the whole body.
  server_.Get("/pkg/cut.exe", [&](const httplib::Request& req, httplib::Response& res) {
    Count(req.path);
    const int n = served++;
    // n is taken per request, so each response follows its own script while the provider is called
    // again at later offsets.
    res.set_content_provider(whole.size(), "application/octet-stream",
                             [&, n](size_t offset, size_t, httplib::DataSink& sink) {
                               // From the third request on, everything from the current offset to
                               // the end is sent.
                               if (n >= 2)
                                 return sink.write(whole.data() + offset, whole.size() - offset);
                               // A call with a nonzero offset comes after the first half was sent.
                               // Request 0 drops the connection here; request 1 signals halfSent
                               // and waits up to 30 s (3000 × 10 ms) for release before dropping
                               // it.
                               if (offset > 0) {
                                 if (n == 0) return false;
                                 halfSent = true;
                                 for (int i = 0; i < 3000 && !release; ++i)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return false;
                               }
                               // At offset 0 only the first half of the body is sent.
                               return sink.write(whole.data(), whole.size() / 2);
                             });
  });
  auto config = Publish("<item><installer>pkg/cut.exe</installer></item>");
  ConfigEntry& installer = config->items[0].installers[0];
  const WString local = DownloadFolder() + u"\\cut.exe";
  ItemInstall handler;

  // The first request is cut short, so the install fails and leaves no file under the installer's
  // name.
  EXPECT_EQ(handler.FixEntry(installer), kCheckFailed);
  EXPECT_FALSE(FileExists(local)) << "a body cut short took the installer's name";

  // Flushes stdio buffers before fork, so the child cannot write output the parent already
  // buffered a second time.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child runs the download that the server holds at half its body; _exit leaves without
  // running the test framework's or the program's exit handlers.
  if (child == 0) {
    ItemInstall inChild;
    inChild.FixEntry(installer);
    _exit(0);
  }
  // Waits up to 30 s until the server has sent the child half the body.
  const bool reached = Testing::WaitFor([&] { return halfSent.load(); }, 30);
  // SIGKILL gives the child no chance to clean up, just as a killed program would.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Lets the waiting server handler return now that its client is gone, so the server can stop
  // later.
  release = true;
  ASSERT_TRUE(reached) << "the killed download never got half its body within 30 s";
  // The child died by the signal and did not finish on its own.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(FileExists(local)) << "a download killed half way took the installer's name";
  EXPECT_TRUE(InstallerRuns().empty()) << "half an installer ran";

  // The next attempt downloads the whole file and runs it.
  EXPECT_EQ(handler.FixEntry(installer), kCheckOk);
  // Three requests: cut short, killed, then the whole body.
  EXPECT_EQ(Requests("/pkg/cut.exe"), 3);
  EXPECT_EQ(InstallerRuns().size(), 1u);
  // The kept file on the host is the complete body.
  EXPECT_EQ(Testing::ReadHostFile(machine_.HostPath(local)), whole);
}

// Bytes of live heap: the sanitizer's count where there is one (blocks it
// holds back after a free are not live), else the resident size.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
int64_t LiveKb() {
  // The weak symbol is null when no sanitizer runtime is linked; the resident size is the
  // fallback.
  if (__sanitizer_get_current_allocated_bytes)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// The most live heap seen while it exists, sampled every 2 ms.
class PeakSampler {
 public:
  // The live heap at construction is the baseline; the thread raises peak_ every 2 ms until it is
  // stopped.
  PeakSampler() : base_(LiveKb()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<int64_t>(peak_, LiveKb());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakSampler() { Stop(); }
  // Stops sampling first, so the peak read is final; the growth is peak minus baseline, in kB.
  int64_t GrowthKb() {
    Stop();
    return peak_ - base_;
  }

 private:
  // Safe to call twice: after the first join the thread is no longer joinable, so the destructor's
  // call does nothing.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t base_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Servers that never deliver the installer: nothing of theirs is left where
// the installer goes, so nothing is run, not now and not on the next
// attempt (an installer without a digest is run as it is found); the
// download streams to disk whatever length is announced; and a good server
// afterwards installs.
TEST_F(ItemInstallTest, HostileServersLeaveNoHalfInstallerToRun) {
  struct Case {
    const char* name;
    std::function<void(Testing::RawServer::Conn&)> answer;
  };
  const std::string megabyte(1 << 20, 'x');
  const Case cases[] = {
      {"dropped in the body",
       [&](Testing::RawServer::Conn& c) {
         // Announces 4,000,000 bytes but sends only a short script head and 1 MiB before the
         // answer ends.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n#!/bin/sh\nexit 0\n" + megabyte);
       }},
      // 48 MB of an announced 4 GB, then the connection goes.
      {"4 GB announced",
       [&](Testing::RawServer::Conn& c) {
         // Send returns false once the client is gone, which ends the answer early.
         if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n#!/bin/sh\nexit 0\n"))
           return;
         // Up to 48 sends of 1 MiB, stopping as soon as the client hangs up.
         for (int i = 0; i < 48 && c.Send(megabyte); ++i) {
         }
       }},
      {"megabytes of headers",
       [](Testing::RawServer::Conn& c) {
         // Up to 40,000 header lines of about 64 bytes each, with no blank line ever ending the
         // headers.
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
         for (int i = 0; i < 40000 && c.Send("X-Filler-" + std::to_string(i) + ": " +
                                             std::string(50, 'f') + "\r\n");
              ++i) {
         }
       }},
      {"chunked body cut short",
       [](Testing::RawServer::Conn& c) {
         // One chunk and then nothing more: the terminating zero-length chunk never comes.
         c.Send(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n#!/bin/sh\nexit 0\n\r\n");
       }},
      {"closed before answering", [](Testing::RawServer::Conn&) {}},
  };
  const WString local = DownloadFolder() + u"\\setup.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new raw server per case; its port goes into the installer's absolute URL.
    Testing::RawServer raw(
        [&](Testing::RawServer::Conn& conn, const std::string&) { c.answer(conn); });
    auto config = Publish("<item><installer>http://127.0.0.1:" + std::to_string(raw.port()) +
                          "/pkg/setup.exe</installer></item>");
    ConfigEntry& installer = config->items[0].installers[0];
    ItemInstall handler;
    // Samples the heap across both attempts of the case.
    PeakSampler heap;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(handler.FixEntry(installer), kCheckFailed) << "attempt " << attempt;
      EXPECT_FALSE(FileExists(local)) << "attempt " << attempt;
      // No partial ".part" file is left behind either.
      EXPECT_FALSE(FileExists(local + u".part")) << "attempt " << attempt;
    }
    EXPECT_TRUE(InstallerRuns().empty());
    EXPECT_GE(raw.connections(), 2) << "each attempt asked again";
    // With up to 48 MiB arriving in the 4 GB case, growth under 16 MiB shows the body was not held
    // in memory.
    EXPECT_LT(heap.GrowthKb(), 16 * 1024) << "the body went to disk as it came";
  }
  // After the hostile servers, a good relative URL on the loopback server still installs into the
  // same folder.
  auto config = Publish("<item><installer command='\"%1\" /S'>pkg/setup.exe</installer></item>");
  ItemInstall handler;
  EXPECT_EQ(handler.FixEntry(config->items[0].installers[0]), kCheckOk);
  EXPECT_EQ(InstallerRuns(), std::vector<std::string>{"/S|"});
  EXPECT_TRUE(FileExists(local));
}

TEST_F(ItemInstallTest, ATemporaryFolderWithBlanksAndChineseReachesTheInstallerAsOneArgument) {
  // With this option at 0, installers are downloaded into the folder that TMP names.
  AppOptions::Set(kOptionDownloadBesideProgram, 0);
  auto& platform = Platform::Platform::Current();
  const WString temp = u"C:\\Users\\张 三\\AppData\\Local\\Temp";
  ASSERT_EQ(platform.files().CreateDirectory(temp), 0);
  // A folder whose name has a blank and Chinese characters.
  platform.environment().Set(u"TMP", temp);
  // The installer is handed to a second script that records its own
  // arguments: the quoted placeholder gives the path once, unsplit.
  const std::string runnerLog = dir_.path() + "/runner.log";
  ASSERT_EQ(platform.files().CreateDirectory(u"C:\\Tools"), 0);
  // runner.exe is a script that overwrites its log with its own arguments.
  ASSERT_EQ(
      platform.files().WriteFile(u"C:\\Tools\\runner.exe",
                                 "#!/bin/sh\nprintf '%s|' \"$@\" > " + Quote(runnerLog) + "\n"),
      0);
  auto config = Publish(
      "<item><installer command='C:\\Tools\\runner.exe \"%1\" /quiet'>pkg/setup.exe</installer>"
      "<installer parameter=\"/S /D=x\">pkg/setup.exe</installer></item>");
  EXPECT_EQ(InstallItem(config->items[0], nullptr, 0), kCheckOk);
  // The runner received the whole path as one argument, followed by /quiet.
  EXPECT_EQ(Testing::ReadHostFile(runnerLog), WideToUtf8(temp) + "\\setup.exe|/quiet|");
  // Without a command the installer is shell-started with the parameters.
  EXPECT_EQ(InstallerRuns(), std::vector<std::string>{"/S|/D=x|"});
  EXPECT_TRUE(FileExists(temp + u"\\setup.exe"));
}

TEST_F(ItemInstallTest, AMissingFileIsDownloadedAfterTheInstallersWithProgressUnderTheRow) {
  auto config = Publish(
      "<item><installer>pkg/setup.exe</installer>"
      "<detect dtype=\"file\" remote=\"pkg/big.exe\">C:\\Vendor\\payload.bin</detect></item>");
  ConfigItem& item = config->items[0];
  // The detect entry's file does not exist yet.
  EXPECT_EQ(DetectItemHere(item), kCheckFailed);
  SetCurrentInstallRow(7);
  // The installers run, then the missing file is fetched from its remote path.
  EXPECT_EQ(InstallItemHere(item), kCheckOk);
  EXPECT_EQ(InstallerRuns().size(), 1u);
  // The file from the remote path lands at the detect entry's location, byte for byte.
  EXPECT_EQ(Testing::ReadHostFile(machine_.HostPath(u"C:\\Vendor\\payload.bin")),
            bodies_.at("/pkg/big.exe"));
  EXPECT_EQ(DetectItemHere(item), kCheckOk);
  std::lock_guard g(g_reportsLock);
  ASSERT_GE(g_reports.size(), 2u) << "a download of 1 MiB reports more than once";
  for (const Report& r : g_reports) {
    // Every report is an item download under row 7.
    EXPECT_EQ(r.kind, DownloadReportKind::Item);
    EXPECT_EQ(r.row, 7);
  }
  // The last report reaches 100 percent with progress known.
  EXPECT_EQ(g_reports.back().percent, 100);
  EXPECT_TRUE(g_reports.back().hasProgress);
}

TEST_F(ItemInstallTest, ASwitchedOffAddOnIsSwitchedOnWithoutInstallers) {
  auto config = Publish("<item><installer>pkg/setup.exe</installer><detect dtype=\"clsid\">" +
                        std::string(kAddOn) + "</detect></item>");
  ConfigItem& item = config->items[0];
  // Installed once, then switched off by the user.
  ASSERT_EQ(InstallItemHere(item), kCheckOk);
  auto& reg = Platform::Platform::Current().registry();
  std::unique_ptr<Platform::RegistryKey> key;
  ASSERT_EQ(reg.CreateKey(Platform::Hive::CurrentUser,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\" +
                              Utf8ToWide(kAddOn),
                          Platform::KEY_ALL_ACCESS, &key),
            0);
  // Flags 1 switches the add-on off for the user.
  ASSERT_EQ(Platform::RegWriteDword(*key, u"Flags", 1), 0);
  // Closes the key before detection reads it.
  key.reset();
  EXPECT_EQ(DetectItemHere(item), kCheckAddonOff);

  // Switching the add-on back on alone brings detection to kCheckOk; the run count stays 1.
  RepairDisabledAddOn(item);
  EXPECT_EQ(DetectItemHere(item), kCheckOk);
  EXPECT_EQ(InstallerRuns().size(), 1u) << "switching on needs no installer";
}

TEST_F(ItemInstallTest, TheUpdateIsNeededUntilItsRecordDetectsAndIsMandatoryOnlyWhenSaidSo) {
  struct Case {
    const char* imperative;
    bool mandatory;
  } cases[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {"", false}};
  for (const Case& c : cases) {
    Publish(std::string("<appinfo imperative=\"") + c.imperative +
            "\"><installer>pkg/setup.exe</installer><detect dtype=\"clsid\">" + kAddOn +
            "</detect></appinfo>");
    // Starts at the opposite of the expected value, so the test sees that NeedsAppUpdate writes
    // it.
    bool imperative = !c.mandatory;
    EXPECT_TRUE(NeedsAppUpdate(&imperative)) << c.imperative;
    EXPECT_EQ(imperative, c.mandatory) << c.imperative;
  }
  EXPECT_TRUE(InstallAppUpdate(&UpdateReporter, 0));
  // After the installation the CLSID detects, so no update is needed; the null pointer is accepted
  // here.
  EXPECT_FALSE(NeedsAppUpdate(nullptr));
  std::lock_guard g(g_reportsLock);
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().kind, DownloadReportKind::Update);
  // Update downloads report with the Update kind and row -1, not an item row.
  EXPECT_EQ(g_reports.back().row, -1);
}

TEST_F(ItemInstallTest, UninstallersRunTheirCommandOrTheRegisteredUninstallString) {
  auto& platform = Platform::Platform::Current();
  const std::string uninstallLog = dir_.path() + "/uninstall.log";
  ASSERT_EQ(platform.files().CreateDirectory(u"C:\\Vendor"), 0);
  ASSERT_EQ(platform.files().WriteFile(u"C:\\Vendor\\uninst.exe",
                                       "#!/bin/sh\nprintf '%s|' \"$@\" >> " + Quote(uninstallLog) +
                                           "\nprintf '\\n' >> " + Quote(uninstallLog) + "\n"),
            0);
  // Creates the Uninstall subkey for name under the given hive and, when value is not null, sets
  // its UninstallString.
  auto registerString = [&](Platform::Hive hive, const char16_t* name, const char16_t* value) {
    std::unique_ptr<Platform::RegistryKey> key;
    ASSERT_EQ(
        platform.registry().CreateKey(
            hive, WString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + name,
            Platform::KEY_ALL_ACCESS, &key),
        0);
    if (value) {
      ASSERT_EQ(Platform::RegWriteString(*key, u"UninstallString", value), 0);
    }
  };
  // The machine string quotes the program path; the user string leaves it bare.
  registerString(Platform::Hive::LocalMachine, u"Machine", u"\"C:\\Vendor\\uninst.exe\" /machine");
  registerString(Platform::Hive::CurrentUser, u"User", u"C:\\Vendor\\uninst.exe /user");
  registerString(Platform::Hive::LocalMachine, u"NoString", nullptr);
  // VENDOR is expanded in the cmd entry below.
  platform.environment().Set(u"VENDOR", u"C:\\Vendor");

  struct Case {
    const char* entry;
    int32_t result;
    const char* ran;  // the uninstaller's arguments, "" when it did not run
  } cases[] = {
      {"<uninstaller type=\"regid\">Machine</uninstaller>", kCheckOk, "/machine|"},
      {"<uninstaller type=\"regid\">User</uninstaller>", kCheckOk, "/user|"},
      {"<uninstaller type=\"cmd\">%VENDOR%\\uninst.exe /cmd</uninstaller>", kCheckOk, "/cmd|"},
      {"<uninstaller type=\"regid\">NoString</uninstaller>", kCheckFailed, ""},
      {"<uninstaller type=\"regid\">Absent</uninstaller>", kCheckFailed, ""},
      {"<uninstaller type=\"other\">C:\\Vendor\\uninst.exe</uninstaller>", kCheckFailed, ""},
      {"<uninstaller type=\"cmd\">C:\\Vendor\\nosuch.exe</uninstaller>", kCheckFailed, ""},
  };
  for (const Case& c : cases) {
    // Removes the log, so each case reads only its own run.
    std::remove(uninstallLog.c_str());
    auto config = Publish(std::string("<item>") + c.entry + "</item>");
    ItemUninstall handler;
    EXPECT_EQ(handler.FixEntry(config->items[0].uninstallers[0]), c.result) << c.entry;
    const auto runs = Lines(Testing::ReadHostFile(uninstallLog));
    // The first logged line, or empty when the uninstaller never ran.
    EXPECT_EQ(runs.empty() ? std::string() : runs[0], c.ran) << c.entry;
  }
  // As a group, a repair with no check before it runs every uninstaller.
  std::remove(uninstallLog.c_str());
  auto config = Publish(
      "<config type=\"uninstall\"><entry type=\"regid\">Machine</entry>"
      "<entry type=\"cmd\">C:\\Vendor\\uninst.exe /second</entry></config>");
  // Runs both entries in document order, the registered string first and then the command.
  EXPECT_EQ(RepairGroup(config->groups[0]), kCheckOk);
  EXPECT_EQ(Lines(Testing::ReadHostFile(uninstallLog)),
            (std::vector<std::string>{"/machine|", "/second|"}));
}

TEST_F(ItemInstallTest, AnMsiPackageInstallsAndItsRegisteredUninstallStringRemovesIt) {
  const std::string code = "{8A6E2F1C-3B4D-4E5F-9A0B-1C2D3E4F5A6B}";
  // The package's first lines carry the product code that the uninstall entry names; /i registers
  // the add-on and writes its file, and /x deletes both.
  Serve("/pkg/addon.msi",
        Testing::InstallerScriptText({
            "# msi ProductCode=" + code,
            "# msi ProductName=Add-on",
            "case \"$1\" in",
            "/i) \"$TAVRELCTL\" reg add 'HKCR\\CLSID\\" + std::string(kAddOn) +
                "\\InprocServer32' /ve /d '" + WideToUtf8(kAddOnFile) + "' /f $REGVIEW",
            "    \"$TAVRELCTL\" file put '" + WideToUtf8(kAddOnFile) + "' --text x ;;",
            "/x) \"$TAVRELCTL\" reg delete 'HKCR\\CLSID\\" + std::string(kAddOn) + "' /f $REGVIEW",
            "    \"$TAVRELCTL\" file delete '" + WideToUtf8(kAddOnFile) + "' ;;",
            "esac",
        }));
  auto config = Publish(
      "<item><installer command='msiexec /i \"%1\" /qn'>pkg/addon.msi</installer>"
      "<detect dtype=\"clsid\">" +
      std::string(kAddOn) +
      "</detect></item>"
      "<config type=\"uninstall\"><entry type=\"regid\">" +
      code + "</entry></config>");
  ConfigItem& item = config->items[0];
  EXPECT_EQ(InstallItemHere(item), kCheckOk);
  EXPECT_EQ(DetectItemHere(item), kCheckOk);
  // The uninstall string msiexec registered: "MsiExec.exe /X{...}".
  EXPECT_EQ(RepairGroup(config->groups[0]), kCheckOk);
  // After the uninstallation the CLSID is gone again and the add-on's file is removed.
  EXPECT_EQ(DetectItemHere(item), kCheckFailed);
  EXPECT_FALSE(FileExists(kAddOnFile));
}

class ItemInstall32Test : public ItemInstallTest {
 protected:
  // The same fixture on a 32-bit profile.
  ItemInstall32Test() : ItemInstallTest("win10-x86") {}
};

TEST_F(ItemInstall32Test, OnlyInstallersNotMeantFor64BitRunAndNothingIsRepaired) {
  auto config = Publish(
      "<item><installer bit=\"64\" command='\"%1\" /x64'>pkg/setup.exe</installer>"
      "<installer command='\"%1\" /x86'>pkg/setup.exe</installer>"
      "<detect dtype=\"clsid\" bit=\"64\">{00000000-0000-0000-0000-000000000064}</detect>"
      "<detect dtype=\"file\" remote=\"pkg/setup.exe\">C:\\Vendor\\never.dll</detect></item>");
  ConfigItem& item = config->items[0];
  // The 64-bit detect entry does not count here, and is not written back.
  EXPECT_EQ(DetectItemHere(item), kCheckFailed);
  // The 64-bit entry keeps the lastResult of 0 that it held before.
  EXPECT_EQ(item.detects[0].lastResult, 0);
  EXPECT_EQ(InstallItemHere(item), kCheckOk);
  // Only the installer without bit="64" runs.
  EXPECT_EQ(InstallerRuns(), std::vector<std::string>{"/x86|"});
  // The detect entry's remote file is not fetched on this profile.
  EXPECT_FALSE(FileExists(u"C:\\Vendor\\never.dll"));
}

}  // namespace
}  // namespace Kestrane::Assistant
