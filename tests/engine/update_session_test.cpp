// check_update as the page calls it: the real program in `tavrelctl session`
// on a fresh machine folder, whose configuration's "appinfo" record detects
// the installed program by its file version and fetches the new one from a
// loopback server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/assistant_app.h"
#include "net/raw_server.h"
#include "platform/emulated/elf_version.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/emulated/machine.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/demo_bank/demo_signing_key.h"

namespace Kestrane::Assistant {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

constexpr char kProgram[] = R"(C:\Program Files (x86)\Kestrane\Tavrel\tavrel_assistant.exe)";
constexpr char kUpToDate[] = "您的Tavrel已是最新版本";
constexpr char kQuestion[] = "应用程序有更新发布\n是否立即应用";
constexpr char kMandatory[] = "应用程序有重要更新\n需要立即应用";
constexpr char kFound[] = "发现更新";
constexpr char kTitle[] = "Tavrel网银助手";

Platform::FileVersion BuiltVersion() {
  Platform::FileVersion v;
  EXPECT_EQ(Platform::ReadFileVersion(Testing::BinDir() + "/tavrel_assistant", &v), 0);
  return v;
}

std::string VersionText(const Platform::FileVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) +
         "." + std::to_string(v.revision);
}

// The built program with its version record one revision ahead: the "new
// program" the update fetches.
std::string NewerProgram() {
  std::string image = Testing::ReadHostFile(Testing::BinDir() + "/tavrel_assistant");
  const std::string magic(Platform::kVersionMagic, sizeof Platform::kVersionMagic);
  // The record itself, not the reader's copy of the magic: its strings follow.
  for (size_t at = image.find(magic); at != std::string::npos; at = image.find(magic, at + 1)) {
    if (image.compare(at + 16, 11, "ProductName") != 0) continue;
    uint16_t revision = static_cast<uint8_t>(image[at + 14]) |
                        static_cast<uint16_t>(static_cast<uint8_t>(image[at + 15]) << 8);
    ++revision;
    image[at + 14] = static_cast<char>(revision & 0xFF);
    image[at + 15] = static_cast<char>(revision >> 8);
    return image;
  }
  ADD_FAILURE() << "the program carries no version record";
  return {};
}

json Check(const json& silent, const char* verb = "callc") {
  return json::array({verb, "check_update", silent});
}

// What one session showed: for each call, the texts of the dialogs it showed
// (with their instruction and answer), and the page functions called.
struct SessionLog {
  std::vector<std::vector<json>> dialogs;
  std::vector<json> allDialogs;  // asynchronous calls' too
  std::vector<json> callouts;
  std::string out;
};

class UpdateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = Ctl({"machine", "init", "--profile", "win10-x64"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Its documents are unsigned on purpose; signatures are tested on their own.
    Testing::SetConfigSignaturePolicy(pc_, "off");
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_.Get("/new/tavrel_assistant.exe",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++downloads_;
                  if (newProgram_.empty())
                    res.status = 404;
                  else
                    res.set_content(newProgram_, "application/octet-stream");
                });
    server_.Get("/new/tavrel_assistant.exe.sig",
                [this](const httplib::Request&, httplib::Response& res) {
                  if (packageSig_.empty())
                    res.status = 404;
                  else
                    res.set_content(packageSig_, "text/plain");
                });
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }))
        << "the test server did not start";
  }

  void TearDown() override {
    StopNewInstances();
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  RunResult Ctl(std::vector<std::string> args, const std::string& input = "",
                std::vector<std::string> env = {}) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input, env);
  }

  // The appinfo record: the program's own file at `version`, fetched from
  // the test server.
  void Publish(const std::string& attributes, const std::string& detect) {
    std::ofstream(config_, std::ios::binary)
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<checkitems><appinfo " << attributes << ">"
        << detect << "</appinfo></checkitems>\n";
  }
  std::string FileDetect(const std::string& version) {
    return "<detect dtype=\"file\" version=\"" + version +
           "\" remote=\"http://127.0.0.1:" + std::to_string(port_) +
           "/new/tavrel_assistant.exe\">" + kProgram + "</detect>";
  }

  SessionLog Session(const std::vector<json>& calls, const std::string& answers) {
    std::string input = json::array({"callc", "save_settings", "ConfigUrl", config_}).dump() +
                        "\n" + json::array({"callc", "get_config"}).dump() + "\n";
    for (const json& c : calls) input += c.dump() + "\n";
    // The restarted program shows no browser window; it announces its page.
    RunResult r =
        Ctl({"session"}, input, {"TAVREL_DIALOG_ANSWERS=" + answers, "TAVREL_BROWSER=none"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    SessionLog log;
    log.out = r.out;
    log.dialogs.resize(calls.size());
    std::vector<json> pending;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      json e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      const std::string event = e.value("event", "");
      if (event == "dialog") pending.push_back(e);
      if (event == "dialog") log.allDialogs.push_back(e);
      if (event == "callout") log.callouts.push_back(e);
      if (event != "result") continue;
      // A call's dialogs come before its result.
      const int64_t seq = e.value("seq", int64_t(0)) - 3;
      if (seq >= 0 && seq < int64_t(calls.size())) log.dialogs[size_t(seq)] = pending;
      pending.clear();
    }
    return log;
  }

  std::string HostProgram() const {
    return pc_ + "/drive_c/Program Files (x86)/Kestrane/Tavrel/tavrel_assistant.exe";
  }

  std::unique_ptr<Platform::EmulatedPlatform> OpenPc() {
    std::string error;
    auto machine = std::shared_ptr<Platform::Machine>(Platform::Machine::Open(pc_, &error));
    EXPECT_TRUE(machine) << error;
    if (!machine) return nullptr;
    auto p =
        Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Native, "probe", &error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  // Host ids of the emulated PC's running assistants.
  std::vector<uint32_t> RunningAssistants() {
    std::vector<uint32_t> ids;
    auto p = OpenPc();
    if (!p) return ids;
    std::vector<Platform::ProcessEntry> list;
    p->processes().SnapshotProcesses(&list);
    for (const auto& e : list)
      if (Platform::WideToUtf8(e.exeFile).find("tavrel_assistant") != std::string::npos)
        ids.push_back(e.processId);
    return ids;
  }

  void StopNewInstances() {
    for (uint32_t id : RunningAssistants()) ::kill(static_cast<pid_t>(id), SIGTERM);
    EXPECT_TRUE(Testing::WaitFor([&] { return RunningAssistants().empty(); }, 30))
        << "the restarted program did not end on SIGTERM";
  }

  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
  std::string config_ = dir_.path() + "/items.xml";
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::string newProgram_;
  std::string packageSig_;  // set between sessions only
  std::atomic<int> downloads_{0};
};

json Silent(int v) { return {{"vt", 3}, {"v", v}}; }

TEST_F(UpdateSessionTest, TheUpToDateNoticeShowsFirstThenNotOnceThenAlwaysAndNeverWhenSilent) {
  Publish("", FileDetect(VersionText(BuiltVersion())));
  SessionLog log = Session(
      {
          Check(Silent(1)),                      // silent: nothing, the counter stays 1
          Check(Silent(0)),                      // shown; the counter goes to 0
          Check(json{{"vt", 11}, {"v", true}}),  // silent as a boolean
          Check(Silent(0)),                      // not shown; the counter goes negative
          Check(Silent(0)),                      // shown again
          Check(json{{"vt", 0}}),                // a missing flag is a user's check
          Check(Silent(5)),
      },
      "");
  const std::vector<size_t> shown = {0, 1, 0, 0, 1, 1, 0};
  ASSERT_EQ(log.dialogs.size(), shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    ASSERT_EQ(log.dialogs[i].size(), shown[i]) << log.out;
    if (!shown[i]) continue;
    const json& d = log.dialogs[i][0];
    EXPECT_EQ(d.value("text", ""), kUpToDate);
    EXPECT_EQ(d.value("title", ""), kTitle);
    EXPECT_EQ(d.value("instruction", ""), "");
    EXPECT_EQ(d.value("kind", 0), 1);
  }
  EXPECT_TRUE(log.callouts.empty() ||
              std::none_of(log.callouts.begin(), log.callouts.end(),
                           [](const json& c) { return c.value("fn", "") == "onUpdateConfirmed"; }));
  EXPECT_EQ(downloads_.load(), 0);
}

// A record with nothing to detect finds the program current.
TEST_F(UpdateSessionTest, ARecordWithoutDetectionFindsNoUpdate) {
  for (const char* document : {
           "<checkitems/>",
           "<checkitems><appinfo imperative=\"1\"/></checkitems>",
           "<checkitems><appinfo imperative=\"1\"><installer>x.exe</installer></appinfo>"
           "</checkitems>",
       }) {
    SCOPED_TRACE(document);
    std::ofstream(config_, std::ios::binary) << document;
    SessionLog log = Session({Check(Silent(0))}, "");
    ASSERT_EQ(log.allDialogs.size(), 1u) << log.out;
    EXPECT_EQ(log.allDialogs[0].value("text", ""), kUpToDate);
  }
}

// Every kind of available update asks (or, when mandatory, tells); a "No"
// leaves the program as it is.
TEST_F(UpdateSessionTest, AnUpdateTheUserDeclinesInstallsNothing) {
  const Platform::FileVersion built = BuiltVersion();
  Platform::FileVersion next = built;
  ++next.revision;
  struct Case {
    const char* name;
    std::string attributes, detect;
  } cases[] = {
      {"a newer version", "", FileDetect(VersionText(next))},
      {"a mandatory flag that is not true", "imperative=\"yes\"", FileDetect(VersionText(next))},
      {"a detection error", "", "<detect dtype=\"nosuch\">x</detect>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.attributes, c.detect);
    SessionLog log = Session({Check(Silent(1))}, "no");
    ASSERT_EQ(log.dialogs[0].size(), 1u) << log.out;
    const json& d = log.dialogs[0][0];
    EXPECT_EQ(d.value("text", ""), kQuestion);
    EXPECT_EQ(d.value("instruction", ""), kFound);
    EXPECT_EQ(d.value("title", ""), kTitle);
    EXPECT_EQ(d.value("answer", ""), "no");
    for (const json& call : log.callouts) EXPECT_NE(call.value("fn", ""), "onUpdateConfirmed");
    EXPECT_EQ(downloads_.load(), 0);
    EXPECT_TRUE(fs::is_symlink(HostProgram())) << "the installed program is untouched";
    EXPECT_TRUE(RunningAssistants().empty());
  }
}

// An update whose download fails leaves the program as it is and running.
TEST_F(UpdateSessionTest, AFailedInstallNeitherReplacesNorRestarts) {
  Platform::FileVersion next = BuiltVersion();
  ++next.revision;
  Publish("imperative=\"true\"", FileDetect(VersionText(next)));  // newProgram_ empty: 404
  SessionLog log = Session({Check(Silent(1))}, "");
  ASSERT_EQ(log.allDialogs.size(), 1u) << log.out;
  EXPECT_EQ(log.allDialogs[0].value("text", ""), kMandatory);
  ASSERT_FALSE(log.callouts.empty()) << log.out;
  EXPECT_EQ(log.callouts.front().value("fn", ""), "onUpdateConfirmed");
  EXPECT_GE(downloads_.load(), 1);
  EXPECT_TRUE(fs::is_symlink(HostProgram())) << "the installed program is untouched";
  EXPECT_TRUE(RunningAssistants().empty()) << "no restart after a failed install";
  EXPECT_EQ(Testing::ReadHostFile(pc_ + "/state/process.log").find("page at"), std::string::npos);
}

// A server that never delivers the new program whole: the installed one
// stays, nothing half-downloaded is left beside it, and nothing restarts.
TEST_F(UpdateSessionTest, AHostileUpdateServerLeavesTheProgramAsItWas) {
  Platform::FileVersion next = BuiltVersion();
  ++next.revision;
  struct Case {
    const char* name;
    std::function<void(Testing::RawServer::Conn&)> answer;
  };
  const std::string megabyte(1 << 20, '\x7f');
  const Case cases[] = {
      {"dropped in the body",
       [&](Testing::RawServer::Conn& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n" + megabyte);
       }},
      {"4 GB announced, 16 MB sent",
       [&](Testing::RawServer::Conn& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n")) return;
         for (int i = 0; i < 16 && c.Send(megabyte); ++i) {
         }
       }},
      {"megabytes of headers",
       [](Testing::RawServer::Conn& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
         for (int i = 0; i < 40000 && c.Send("X-Filler-" + std::to_string(i) + ": " +
                                             std::string(50, 'f') + "\r\n");
              ++i) {
         }
       }},
      {"not HTTP", [](Testing::RawServer::Conn& c) { c.Send("SSH-2.0-OpenSSH\r\n\r\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::RawServer raw(
        [&](Testing::RawServer::Conn& conn, const std::string&) { c.answer(conn); });
    Publish("imperative=\"true\"",
            "<detect dtype=\"file\" version=\"" + VersionText(next) +
                "\" remote=\"http://127.0.0.1:" + std::to_string(raw.port()) +
                "/new/tavrel_assistant.exe\">" + kProgram + "</detect>");
    SessionLog log = Session({Check(Silent(1))}, "");
    ASSERT_EQ(log.allDialogs.size(), 1u) << log.out;
    EXPECT_EQ(log.allDialogs[0].value("text", ""), kMandatory);
    EXPECT_GE(raw.connections(), 1);
    EXPECT_TRUE(fs::is_symlink(HostProgram())) << "the installed program is untouched";
    EXPECT_FALSE(fs::exists(HostProgram() + ".download")) << "no half program beside it";
    EXPECT_TRUE(RunningAssistants().empty()) << "no restart after a failed install";
  }
}

// On a PC that requires signatures the new program takes the old one's place
// only with the bank's signature beside it, even under a signed document.
TEST_F(UpdateSessionTest, AnUpdatePackageWithoutAGoodSignatureIsNotInstalled) {
  newProgram_ = NewerProgram();
  ASSERT_FALSE(newProgram_.empty());
  Platform::FileVersion next = BuiltVersion();
  ++next.revision;
  Testing::SetConfigSignaturePolicy(pc_, "require");
  Publish("imperative=\"true\"", FileDetect(VersionText(next)));
  const std::string key = dir_.path() + "/demo.pem", other = dir_.path() + "/other.exe";
  std::ofstream(key, std::ios::binary) << Tools::kDemoSigningKeyPem;
  std::ofstream(other, std::ios::binary) << newProgram_ << "x";
  for (const std::string& file : {config_, other}) {
    RunResult r = Ctl({"config", "sign", "--key", key, file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  struct Case {
    const char* name;
    std::string record;
    const char* debugSays;
  } cases[] = {
      {"no signature", "", "no signature at"},
      {"a signature of other bytes", Testing::ReadHostFile(other + ".sig"), "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    packageSig_ = c.record;
    downloads_ = 0;
    SessionLog log = Session({Check(Silent(1))}, "");
    ASSERT_EQ(log.allDialogs.size(), 1u) << "the signed document offers the update\n" << log.out;
    EXPECT_EQ(log.allDialogs[0].value("text", ""), kMandatory);
    EXPECT_GE(downloads_.load(), 1);
    EXPECT_TRUE(fs::is_symlink(HostProgram())) << "the installed program is untouched";
    EXPECT_TRUE(RunningAssistants().empty()) << "no restart after a refused package";
    EXPECT_NE(Testing::ReadHostFile(pc_ + "/debug.log").find(c.debugSays), std::string::npos);
  }
}

// Yes (or a mandatory update) installs the new program, restarts into it, and
// the program then finds itself current.
TEST_F(UpdateSessionTest, AnAcceptedOrMandatoryUpdateInstallsRestartsAndIsThenCurrent) {
  newProgram_ = NewerProgram();
  ASSERT_FALSE(newProgram_.empty());
  Platform::FileVersion next = BuiltVersion();
  ++next.revision;
  struct Case {
    const char* name;
    const char* verb;
    std::string attributes, answers, text, answer;
  } cases[] = {
      {"the user agrees", "callc", "", "yes", kQuestion, "yes"},
      {"a mandatory update", "callc", "imperative=\"TRUE\"", "", kMandatory, "ok"},
      // As the page's automatic check runs: on the queue worker.
      {"a mandatory update found by a queued check", "asyncallc", "imperative=\"1\"", "",
       kMandatory, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pc_);
    ASSERT_EQ(Ctl({"machine", "init", "--profile", "win10-x64"}).exitCode, 0);
    Testing::SetConfigSignaturePolicy(pc_, "off");
    downloads_ = 0;
    Publish(c.attributes, FileDetect(">=" + VersionText(next)));

    SessionLog log = Session({Check(Silent(1), c.verb)}, c.answers);
    ASSERT_EQ(log.allDialogs.size(), 1u) << log.out;
    EXPECT_EQ(log.allDialogs[0].value("text", ""), c.text);
    EXPECT_EQ(log.allDialogs[0].value("instruction", ""), kFound);
    EXPECT_EQ(log.allDialogs[0].value("answer", ""), c.answer);
    EXPECT_EQ(downloads_.load(), 1);

    // onUpdateConfirmed first, then the download's progress under item -1.
    std::vector<std::string> order;
    for (const json& call : log.callouts) order.push_back(call.value("fn", ""));
    ASSERT_FALSE(order.empty()) << log.out;
    EXPECT_EQ(order.front(), "onUpdateConfirmed");
    size_t progress = 0;
    for (const json& call : log.callouts) {
      if (call.value("fn", "") != "setProgress") continue;
      ++progress;
      ASSERT_EQ(call["args"].size(), 3u) << call;
      EXPECT_EQ(call["args"][2].value("v", 0), -1) << call;
    }
    EXPECT_GE(progress, 1u) << log.out;

    // The new program is in place and started: it passed the single-run
    // check, since it went on to open its page, and holds the mutex.
    Platform::FileVersion installed;
    ASSERT_EQ(Platform::ReadFileVersion(HostProgram(), &installed), 0);
    EXPECT_EQ(VersionText(installed), VersionText(next));
    EXPECT_TRUE(Testing::WaitFor(
        [&] {
          return Testing::ReadHostFile(pc_ + "/state/process.log").find("page at") !=
                 std::string::npos;
        },
        60))
        << "the restarted program did not open its page:\n"
        << Testing::ReadHostFile(pc_ + "/state/process.log");
    EXPECT_EQ(RunningAssistants().size(), 1u);
    {
      auto p = OpenPc();
      ASSERT_TRUE(p);
      std::unique_ptr<Platform::MutexHandle> mutex;
      bool exists = false;
      p->processes().CreateMutex(kSingleRunMutex, &mutex, &exists);
      EXPECT_TRUE(exists) << "the new instance holds the single-run mutex";
    }
    StopNewInstances();

    // Started again, the installed program stays and finds no update.
    log = Session({Check(Silent(0))}, "");
    ASSERT_EQ(log.dialogs[0].size(), 1u) << log.out;
    EXPECT_EQ(log.dialogs[0][0].value("text", ""), kUpToDate);
    EXPECT_EQ(downloads_.load(), 1);
    EXPECT_TRUE(RunningAssistants().empty()) << "no second restart";
    ASSERT_EQ(Platform::ReadFileVersion(HostProgram(), &installed), 0);
    EXPECT_EQ(VersionText(installed), VersionText(next));
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
