// Signed check-item documents as the page meets them: the real program in
// `tavrelctl session` on a fresh machine folder, documents and their ".sig"
// records served by a loopback HTTP server and signed with `tavrelctl config
// sign`.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/demo_bank/demo_signing_key.h"

namespace Kestrane::Assistant {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

// Runs the real control program against a throwaway machine folder and checks how a session treats
// check-item documents and their detached signature records. A loopback httplib server, started in
// SetUp on its own thread, serves whatever Put and Publish placed in files_ and counts every
// request per path, so a check can tell whether an item's repair fetched its installer. Sign
// writes a document into the temp folder and runs the program's sign command on it. Load drives
// one session over stdin and parses the JSON lines the program prints. Policy and key values are
// written through the program's own reg command, and NewDebugLines returns only the log text added
// since its previous call, so each check sees only its own load.
constexpr char kPolicyKey[] = "HKLM\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature";
// Results as the session prints them, a typed value with a boolean v; Load's results are compared
// against these two.
const json kTrue = {{"vt", 11}, {"v", true}};
const json kFalse = {{"vt", 11}, {"v", false}};

// Each test gets a new server, temp folder and initialized machine; the test thread and the server
// thread share files_ and requests_ only under lock_.
class SignedConfigSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is counted before the lookup, so a request that ends in 404 still shows up in
    // Requests.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(lock_);
      ++requests_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        // What a real server answers for a missing file: a page.
        res.status = 404;
        // A missing record therefore reaches the program as a 404 with an HTML body, the case
        // whose log says "no signature at".
        res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // bind_to_any_port picks a free port and returns it; a value of zero or less means binding
    // failed, and that is checked before the listen thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks this thread until server_.stop() is called in TearDown.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Sessions must not start before the server accepts connections, or their first fetch would
    // fail for reasons unrelated to signatures.
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }, 10))
        << "the loopback server did not start";
    // The built-in demo private key goes into a file so Sign can pass it with --key like any key
    // made by keygen.
    std::ofstream(demoKey_, std::ios::binary) << Tools::kDemoSigningKeyPem;
    // A fresh machine, as `machine init` makes it: nothing set by the test.
    RunResult r = Ctl({"machine", "init"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  void TearDown() override {
    // stop() must come before join(): the listen thread returns only once the server is stopped,
    // so join alone would wait forever.
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    // Uses the port bound in SetUp; every document, record and installer URL the program fetches
    // is built here.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // One item whose install downloads an installer from this server (an item
  // in order is installed again when asked, whatever the network state).
  std::string Document(const std::string& name = "Tool") const {
    // Only the item's name attribute depends on name, so Document("First") and Document("Second")
    // differ in bytes and need separate records.
    return "<checkitems><item name=\"" + name +
           "\"><detect dtype=\"file\">C:\\Windows\\System32\\kernel32.dll</detect><installer>" +
           Url("/pkg/tool.exe") + "</installer></item></checkitems>\n";
  }

  // Replaces any earlier body at that path; the next Load sees the new one.
  void Put(const std::string& path, const std::string& body) {
    std::lock_guard g(lock_);
    files_[path] = body;
  }
  void Remove(const std::string& path) {
    std::lock_guard g(lock_);
    files_.erase(path);
  }
  int Requests(const std::string& path) {
    std::lock_guard g(lock_);
    // operator[] inserts and returns 0 for a path never asked for.
    return requests_[path];
  }

  // The record `tavrelctl config sign` makes for `document`.
  std::string Sign(const std::string& document, const std::string& key, int64_t time = 0) {
    // Every call overwrites the same to_sign.xml, and the record is read back from the .sig file
    // the sign command writes beside it.
    const std::string file = dir_.path() + "/to_sign.xml";
    std::ofstream(file, std::ios::binary) << document;
    std::vector<std::string> args = {"config", "sign", "--key", key, file};
    // A time of 0 adds no --time flag and leaves the time to the sign command; the replay test
    // passes explicit times to order its records.
    if (time) args.insert(args.end(), {"--time", std::to_string(time)});
    RunResult r = Ctl(args);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed sign still returns whatever .sig holds.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Testing::ReadHostFile(file + ".sig");
  }
  // Serves `document` at /items.xml and its record beside it.
  void Publish(const std::string& document, const std::string& record) {
    Put("/items.xml", document);
    Put("/items.xml.sig", record);
  }

  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    // Every command gets the program path and this test's machine folder pc_ put in front of the
    // caller's arguments.
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }
  void MustCtl(const std::vector<std::string>& args) {
    RunResult r = Ctl(args);
    ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  }
  void SetPolicy(const std::string& policy) {
    // /reg:32 writes the 32-bit registry view, the only view whose policy and keys the program
    // reads, as the last test shows for TrustedKeys.
    MustCtl({"reg", "add", kPolicyKey, "/v", "Policy", "/d", policy, "/f", "/reg:32"});
  }

  // get_config of /items.xml, then is_config_loaded and the repair of the
  // first row: their three results.
  std::vector<json> Load() {
    // Four calls, so results carry seq 1 to 4, with seq n taken as the answer to the nth line; the
    // save_settings answer (seq 1) is only setup and is dropped on return.
    const std::string input =
        json::array({"callc", "save_settings", "ConfigUrl", Url("/items.xml")}).dump() + "\n" +
        json::array({"callc", "get_config"}).dump() + "\n" +
        json::array({"callc", "is_config_loaded"}).dump() + "\n" +
        json::array({"callc", "do_install", {{"vt", 3}, {"v", 0}}}).dump() + "\n";
    RunResult r = Ctl({"session"}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Slots start as null JSON, so a call that printed no result compares unequal to both kTrue
    // and kFalse.
    std::vector<json> results(4);
    std::istringstream out(r.out);
    // Cleared on each Load, so infoTexts_ holds only what this session put on the page.
    infoTexts_.clear();
    for (std::string line; std::getline(out, line);) {
      // With exceptions off, a line that is not JSON becomes a discarded value and is skipped
      // instead of throwing.
      json e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      // Collects each text the page's "info" item is set to: a setHtmlItemText callout with
      // exactly two arguments whose first value is "info".
      if (e.value("event", "") == "callout" && e.value("fn", "") == "setHtmlItemText" &&
          e["args"].size() == 2 && e["args"][0].value("v", json()) == "info")
        infoTexts_.push_back(e["args"][1].value("v", std::string()));
      if (e.value("event", "") != "result") continue;
      const int64_t seq = e.value("seq", int64_t(0));
      // Any seq outside 1 to 4 is ignored rather than indexing past the vector.
      if (seq >= 1 && seq <= 4) results[size_t(seq - 1)] = e.value("value", json());
    }
    return {results[1], results[2], results[3]};
  }

  // What the last Load() showed on the page's information line.
  std::vector<std::string> infoTexts_;

  // The machine's debug output since the last call.
  std::string NewDebugLines() {
    const std::string all = Testing::ReadHostFile(pc_ + "/debug.log");
    // If the log is shorter than the offset already seen, min makes substr return an empty string
    // instead of throwing.
    std::string fresh = all.substr(std::min(debugSeen_, all.size()));
    debugSeen_ = all.size();
    return fresh;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> requests_;
  Testing::TempDir dir_;
  // pc_ and demoKey_ are built from dir_, which is declared before them and so is constructed
  // first; reordering these members would read an unbuilt TempDir.
  std::string pc_ = dir_.path() + "/pc";
  std::string demoKey_ = dir_.path() + "/demo.pem";
  // Byte offset into debug.log up to which NewDebugLines has already returned text.
  size_t debugSeen_ = 0;
};

TEST_F(SignedConfigSession, AFreshPcRequiresASignatureAndRunsNothingOfADocumentWithout) {
  // machine init must leave a policy value containing "require", which is why unsigned documents
  // fail in the cases below.
  RunResult policy = Ctl({"reg", "query", kPolicyKey, "/v", "Policy", "/reg:32"});
  EXPECT_NE(policy.out.find("require"), std::string::npos) << policy.out << policy.err;

  const std::string doc = Document();
  const std::string record = Sign(doc, demoKey_);
  Publish(doc, record);
  std::vector<json> r = Load();
  EXPECT_EQ(r[0], kTrue) << "a document signed with the built-in demo key loads";
  EXPECT_EQ(r[1], kTrue);
  // Any request at all for the installer shows the do_install of row 0 ran with the loaded item.
  EXPECT_GT(Requests("/pkg/tool.exe"), 0) << "its repair fetches the installer";
  EXPECT_NE(NewDebugLines().find("signed by"), std::string::npos);
  EXPECT_TRUE(infoTexts_.empty()) << "a signed document needs no word to the user";

  std::string changed = doc;
  // Replaces the T of the name "Tool" with P (the installer URL is lowercase and does not match),
  // so exactly one byte differs while the record still belongs to the original.
  changed[changed.find("Tool")] = 'P';
  struct Case {
    const char* name;
    std::string document;
    bool withRecord;
    const char* debugSays;
  } cases[] = {
      {"one byte changed", changed, true, "does not match the document"},
      {"no .sig (the server's 404 page)", doc, false, "no signature at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("/items.xml", c.document);
    if (c.withRecord)
      Put("/items.xml.sig", record);
    else
      Remove("/items.xml.sig");
    // The baseline is taken per case, so fetches by earlier loads do not count against this one.
    const int before = Requests("/pkg/tool.exe");
    r = Load();
    EXPECT_EQ(r[0], kFalse);
    EXPECT_EQ(r[1], kFalse) << "the configuration is emptied";
    EXPECT_EQ(Requests("/pkg/tool.exe"), before) << "no installer is fetched";
    EXPECT_NE(NewDebugLines().find(c.debugSays), std::string::npos);
  }
}

TEST_F(SignedConfigSession, BadRecordsAreRefusedEvenWhereUnsignedDocumentsOnlyWarn) {
  // Under "warn" an unsigned document is let through, but every case below still carries a record,
  // and a bad record is refused regardless.
  SetPolicy("warn");
  const std::string doc = Document();
  const std::string good = Sign(doc, demoKey_);
  const std::string strangerKey = dir_.path() + "/stranger";
  MustCtl({"config", "keygen", strangerKey});

  // Unsigned: loads, and says so.
  Put("/items.xml", doc);
  std::vector<json> r = Load();
  EXPECT_EQ(r[0], kTrue);
  EXPECT_NE(NewDebugLines().find("unsigned document loaded (policy warn)"), std::string::npos);
  ASSERT_FALSE(infoTexts_.empty()) << "the page is told";
  // Compared byte for byte with the text the page receives.
  EXPECT_EQ(infoTexts_.front(), "检测配置未经银行签名，请确认网络环境安全");
  // Baseline for the end of the test: none of the refused loads below may add a request.
  const int fetched = Requests("/pkg/tool.exe");
  EXPECT_GT(fetched, 0) << "the unsigned document's repair fetches the installer";

  struct Case {
    const char* name;
    std::string record;
    const char* debugSays;
  } cases[] = {
      {"signed for other bytes", Sign(doc + " ", demoKey_), "does not match the document"},
      {"an unknown key", Sign(doc, strangerKey), "does not trust"},
      {"truncated", good.substr(0, good.size() - 20), "truncated"},
      {"oversized", good + std::string(600, 'A'), "more than 512"},
      {"HTML", "<!DOCTYPE html><html><body>Not here</body></html>\n", "is HTML"},
      {"lines with CR",
       [&] {
         std::string s;
         // Turns every LF into CRLF, leaving the content otherwise unchanged.
         for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       "signature record"},
      {"no signature line", good.substr(0, good.find("ed25519")), "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(doc, c.record);
    r = Load();
    EXPECT_EQ(r[0], kFalse);
    EXPECT_EQ(r[1], kFalse);
    const std::string debug = NewDebugLines();
    EXPECT_NE(debug.find(c.debugSays), std::string::npos) << debug;
  }
  EXPECT_EQ(Requests("/pkg/tool.exe"), fetched) << "no refused document's repair fetched it";
}

TEST_F(SignedConfigSession, AnOlderDocumentAfterANewerOneIsRefused) {
  // Only the order of the times matters: newer - 3600 is earlier than newer, and newer + 1 is
  // later.
  const int64_t newer = 1900000000;
  const std::string first = Document("First"), second = Document("Second");
  Publish(second, Sign(second, demoKey_, newer));
  EXPECT_EQ(Load()[0], kTrue);
  // The older document, correctly signed, replayed by someone on the way.
  Publish(first, Sign(first, demoKey_, newer - 3600));
  // A valid record whose time is below the newest already accepted is refused, even though its
  // signature checks out.
  EXPECT_EQ(Load()[0], kFalse);
  EXPECT_NE(NewDebugLines().find("older than the document already seen"), std::string::npos);
  // The newest one still loads, and a newer one after it.
  Publish(second, Sign(second, demoKey_, newer));
  EXPECT_EQ(Load()[0], kTrue);
  // Any later time is accepted, even for the other document's bytes.
  Publish(first, Sign(first, demoKey_, newer + 1));
  EXPECT_EQ(Load()[0], kTrue);
}

TEST_F(SignedConfigSession, OffAndAnOlderMachineLoadUnsignedDocumentsAsBefore) {
  Put("/items.xml", Document());
  // The fresh machine's policy requires a signature, so the unsigned document does not load.
  EXPECT_EQ(Load()[0], kFalse);
  // A folder made before signatures has no policy value.
  MustCtl({"reg", "delete", kPolicyKey, "/v", "Policy", "/f", "/reg:32"});
  // With no Policy value at all, the unsigned document loads.
  EXPECT_EQ(Load()[0], kTrue);
  SetPolicy("off");
  std::vector<json> r = Load();
  EXPECT_EQ(r[0], kTrue);
  EXPECT_EQ(r[1], kTrue);
  // A word the program does not know is taken as the strictest.
  SetPolicy("sometimes");
  // An unknown policy word behaves like require, and the log says so.
  EXPECT_EQ(Load()[0], kFalse);
  EXPECT_NE(NewDebugLines().find("taken as require"), std::string::npos);
}

TEST_F(SignedConfigSession, TrustedKeysComeOnlyFromTheProgramsOwnMachineView) {
  const std::string bankKey = dir_.path() + "/bank";
  MustCtl({"config", "keygen", bankKey});
  // Trailing newlines are cut so the key text can be passed whole as a reg add /d argument.
  std::string pub = Testing::ReadHostFile(bankKey + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  const std::string doc = Document();
  Publish(doc, Sign(doc, bankKey));
  // A second key-like value, listed before the bank key in the last case; only its place in the
  // list matters.
  const std::string other = "xH1EOVmC7HfBPrCZaT4lTAstYKbH6j/utsUm2ipW4cc=";

  struct Case {
    const char* name;
    std::vector<std::string> add;  // reg add arguments; empty: none
    bool loads;
    const char* debugSays;
  } cases[] = {
      {"no list", {}, false, "does not trust"},
      {"the user's hive",
       {"HKCU\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature", "/v", "TrustedKeys", "/t",
        "REG_MULTI_SZ", "/d", pub, "/f"},
       false,
       "does not trust"},
      {"the 64-bit view the program does not read",
       {kPolicyKey, "/v", "TrustedKeys", "/t", "REG_MULTI_SZ", "/d", pub, "/f", "/reg:64"},
       false,
       "does not trust"},
      {"REG_SZ in the program's view",
       {kPolicyKey, "/v", "TrustedKeys", "/t", "REG_SZ", "/d", pub, "/f", "/reg:32"},
       false,
       "not REG_MULTI_SZ"},
      {"REG_MULTI_SZ in the program's view, after a bad entry",
       {kPolicyKey, "/v", "TrustedKeys", "/t", "REG_MULTI_SZ", "/d",
        "not-a-key\\0" + other + "\\0" + pub, "/f", "/reg:32"},
       true,
       "skipped"},
  };
  // Cases build on each other: values written by earlier cases stay, and each later reg add with
  // /f overwrites TrustedKeys in the same view, as the last case does with the REG_SZ of the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.add.empty()) {
      std::vector<std::string> args = {"reg", "add"};
      args.insert(args.end(), c.add.begin(), c.add.end());
      MustCtl(args);
    }
    std::vector<json> r = Load();
    // Only the last case loads: a REG_MULTI_SZ in the 32-bit view of the policy key; the \0
    // separators in its /d argument make three entries, and an entry that cannot be read is
    // skipped without discarding the rest.
    EXPECT_EQ(r[0], c.loads ? kTrue : kFalse);
    const std::string debug = NewDebugLines();
    EXPECT_NE(debug.find(c.debugSays), std::string::npos) << debug;
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
