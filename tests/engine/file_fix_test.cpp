// The "file" handler on a fresh emulated PC, downloading from a loopback
// HTTP server: checks of version and digests, the repair that downloads and
// replaces, also while a program holds the file (staged with `tavrelctl file
// lock`, finished by `tavrelctl machine reboot`), and the download progress
// an item installation hands to the repair.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/check_fix_file.h"
#include "engine/download_notify.h"
#include "net/http.h"
#include "platform/emulated/pe_image.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using Platform::WString;
using Testing::RunProgram;
using Testing::RunResult;

constexpr char16_t kFolder[] = u"C:\\Program Files (x86)\\Bank";
constexpr char16_t kTarget[] = u"C:\\Program Files (x86)\\Bank\\guard.dll";
constexpr char kTargetText[] = "%ProgramFiles(x86)%\\Bank\\guard.dll";
constexpr char kOld[] = "the old file";
constexpr char kNew[] = "the new file, version two";
constexpr char kNewMd5[] = "9e0aeb8cfae1784364d4a9ab9960fb12";
constexpr char kNewSha1[] = "11afe28cde2613169f893199bea11279c819f5e1";
constexpr size_t kBigSize = 1u << 20;
constexpr size_t kPiece = 64u << 10;

ConfigEntry Entry(std::string text,
                  std::initializer_list<std::pair<const char*, std::string>> attributes) {
  ConfigEntry e;
  e.text = std::move(text);
  for (const auto& [name, value] : attributes) e.attributes.Set(name, value);
  return e;
}

std::string PeImage(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  Platform::PeImageOptions o;
  o.major = a;
  o.minor = b;
  o.build = c;
  o.revision = d;
  return Platform::MakePeImage(o);
}

// Progress records of a repair, kept by a plain function as the item
// installation's reporters are.
std::mutex g_progressLock;
std::condition_variable g_progressWake;
std::vector<Network::DownloadProgress> g_progress;
std::vector<std::u16string> g_progressFiles;
int64_t g_reported = 0;

void RecordProgress(Network::DownloadProgress* p) {
  {
    std::lock_guard g(g_progressLock);
    g_progress.push_back(*p);
    g_progressFiles.push_back(p->filePath ? p->filePath : u"");
    g_reported = std::max(g_reported, p->bytesReceived);
  }
  g_progressWake.notify_all();
}

// Until `bytes` were reported; a download without reports goes on after a
// while, and the test's count then tells.
void WaitForReport(int64_t bytes) {
  std::unique_lock g(g_progressLock);
  g_progressWake.wait_for(g, std::chrono::seconds(10), [bytes] { return g_reported >= bytes; });
}

// One emulated PC as the process's platform, with an HTTP agent of its own.
class Pc {
 public:
  explicit Pc(const std::string& profile = "win10-x64") : machine_(profile) {
    machine_.MakeCurrent();
    Network::SetAssistantHttp(nullptr);
    EXPECT_EQ(files().CreateDirectory(kFolder), 0);
  }
  ~Pc() { Network::SetAssistantHttp(nullptr); }

  Platform::Files& files() { return machine_.platform().files(); }
  // The bytes on the drive, read past any hold ("" when missing).
  std::string Read(Platform::WStringView path) {
    return Testing::ReadHostFile(machine_.HostPath(path));
  }
  bool Exists(Platform::WStringView path) {
    return files().GetAttributes(path) != Platform::INVALID_FILE_ATTRIBUTES;
  }
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", machine_.folder()});
    return RunProgram(args);
  }
  void Lock(Platform::WStringView path, bool exclusive) {
    std::vector<std::string> args = {"file", "lock"};
    if (exclusive) args.push_back("--exclusive");
    args.push_back(Platform::WideToUtf8(path));
    RunResult r = Ctl(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The emulated restart; its log, one line per pending operation.
  std::string Reboot() {
    RunResult r = Ctl({"machine", "reboot"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

 private:
  Testing::TestMachine machine_;
};

class FileFixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big_.resize(kBigSize);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + (i >> 12));
    server_.Get("/files/new.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(kNew, "application/octet-stream");
    });
    server_.Get("/base/pkg/new.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(kNew, "application/octet-stream");
    });
    // In lock step with the progress function: a piece is sent once the
    // one before it was reported, so that a loopback transfer cannot arrive
    // whole before the first report.
    server_.Get("/files/big.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content_provider(big_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 WaitForReport(static_cast<int64_t>(offset));
                                 return sink.write(big_.data() + offset, std::min(length, kPiece));
                               });
    });
    server_.Get("/files/gone.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }))
        << "the loopback server did not start";
    // Relative "remote" values resolve against the document's base.
    auto config = std::make_shared<ItemConfig>();
    config->documentAttributes.Set("base", Url("/base/"));
    PublishItemConfig(config);
  }
  void TearDown() override {
    PublishItemConfig(nullptr);
    Network::SetAssistantHttp(nullptr);
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  ConfigEntry Repairable(std::initializer_list<std::pair<const char*, std::string>> more = {}) {
    ConfigEntry e = Entry(kTargetText, {{"remote", Url("/files/new.bin")}, {"md5", kNewMd5}});
    for (const auto& [name, value] : more) e.attributes.Set(name, value);
    return e;
  }

  CheckFixFile handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::string big_;
};

TEST_F(FileFixTest, TheHandlerIsRegisteredUnderItsKeyword) {
  EXPECT_NE(dynamic_cast<CheckFixFile*>(FindHandler("file")), nullptr);
}

TEST_F(FileFixTest, CheckAnswersWhetherTheFileIsTheOneDescribed) {
  Pc pc;
  const WString dll = u"C:\\Program Files (x86)\\Bank\\ver.dll";
  ASSERT_EQ(pc.files().WriteFile(dll, PeImage(1, 2, 3, 4)), 0);
  ASSERT_EQ(pc.files().WriteFile(kTarget, kNew), 0);
  // Only the real (64-bit) System32 holds this one; the 32-bit assistant
  // sees SysWOW64 there unless the entry says "bit"="64".
  const bool before = pc.files().SetThreadRedirection(false);
  ASSERT_EQ(pc.files().WriteFile(u"C:\\Windows\\System32\\guard64.dll", kNew), 0);
  pc.files().SetThreadRedirection(before);

  const struct {
    const char* name;
    ConfigEntry entry;
    int32_t expected;
  } cases[] = {
      {"present, nothing asked", Entry(kTargetText, {}), 2},
      {"right version", Entry("%ProgramFiles(x86)%\\Bank\\ver.dll", {{"version", ">=1.2.3.4"}}), 2},
      {"older than asked", Entry("%ProgramFiles(x86)%\\Bank\\ver.dll", {{"version", "1.3"}}), 1},
      {"right md5", Entry(kTargetText, {{"md5", kNewMd5}}), 2},
      {"wrong md5", Entry(kTargetText, {{"md5", std::string(32, 'f')}}), 1},
      {"right sha1", Entry(kTargetText, {{"sha1", kNewSha1}}), 2},
      {"wrong sha1", Entry(kTargetText, {{"sha1", std::string(40, '0')}}), 1},
      {"missing", Entry("%ProgramFiles(x86)%\\Bank\\none.dll", {{"md5", kNewMd5}}), -2},
      {"a folder", Entry("%ProgramFiles(x86)%\\Bank", {}), -2},
      {"64-bit entry sees System32",
       Entry("%SystemRoot%\\System32\\guard64.dll", {{"bit", "64"}, {"md5", kNewMd5}}), 2},
      {"32-bit entry sees SysWOW64", Entry("%SystemRoot%\\System32\\guard64.dll", {}), -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEntry entry = c.entry;
    EXPECT_EQ(handler_.CheckEntry(entry), c.expected);
  }
  EXPECT_EQ(requests_, 0) << "a check downloads nothing";
}

// The repair of a file that is missing, wrong, or held by a running program,
// as an administrator and as a user who cannot schedule work for the restart.
TEST_F(FileFixTest, RepairReplacesTheFileNowOrAtTheNextRestart) {
  enum class Hold { Missing, None, Open, Exclusive };
  const struct {
    const char* name;
    const char* profile;
    Hold hold;
    int32_t fix;
    int32_t checkBeforeRestart;
    bool oldKept;  // the old file under the name + ".old" until the restart
    int32_t checkAfterRestart;
    const char* restartLog;  // what the restart must have done ("" nothing)
  } cases[] = {
      {"missing", "win10-x64", Hold::Missing, 2, 2, false, 2, ""},
      {"wrong, free", "win10-x64", Hold::None, 2, 2, false, 2, ""},
      {"held open", "win10-x64", Hold::Open, 2, 2, true, 2, "guard.dll.old deleted"},
      {"held exclusively", "win10-x64", Hold::Exclusive, 2, 1, false, 2,
       "guard.dll.download -> C:\\Program Files (x86)\\Bank\\guard.dll"},
      // The restart's move cannot be recorded: the repair must not answer 2.
      {"held exclusively, no rights", "win10-x64-user", Hold::Exclusive, -2, 1, false, 1, ""},
      // The new file is in place at once; only the old one's removal is lost.
      {"held open, no rights", "win10-x64-user", Hold::Open, 2, 2, true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pc pc(c.profile);
    if (c.hold != Hold::Missing) {
      ASSERT_EQ(pc.files().WriteFile(kTarget, kOld), 0);
      if (c.hold != Hold::None) pc.Lock(kTarget, c.hold == Hold::Exclusive);
    }
    ConfigEntry entry = Repairable();
    EXPECT_EQ(handler_.CheckEntry(entry), c.hold == Hold::Missing ? -2 : 1);
    EXPECT_EQ(handler_.FixEntry(entry), c.fix);
    EXPECT_EQ(handler_.CheckEntry(entry), c.checkBeforeRestart);
    EXPECT_EQ(pc.Read(kTarget), c.checkBeforeRestart == 2 ? kNew : kOld);
    EXPECT_EQ(pc.Read(WString(kTarget) + u".old"), c.oldKept ? kOld : "");
    // Only a replacement that waits for the restart keeps the download.
    EXPECT_EQ(pc.Exists(WString(kTarget) + u".download"), c.hold == Hold::Exclusive && c.fix == 2);

    const std::string log = pc.Reboot();
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    if (*c.restartLog) {
      EXPECT_NE(log.find(c.restartLog), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("0 pending file operation(s)"), std::string::npos) << log;
    }
    EXPECT_EQ(handler_.CheckEntry(entry), c.checkAfterRestart);
    EXPECT_EQ(pc.Read(kTarget), c.checkAfterRestart == 2 ? kNew : kOld);
    EXPECT_EQ(pc.Exists(WString(kTarget) + u".old"), c.oldKept && !*c.restartLog);
    EXPECT_FALSE(pc.Exists(WString(kTarget) + u".download"));
  }
}

// The check keeps answering 1 until the restart, so the repair runs again:
// the second download takes the place of the first, and the restart still
// ends with the new file.
TEST_F(FileFixTest, RepairedTwiceBeforeTheRestart) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "held exclusively" : "held open");
    Pc pc;
    ASSERT_EQ(pc.files().WriteFile(kTarget, kOld), 0);
    pc.Lock(kTarget, exclusive);
    ConfigEntry entry = Repairable();
    EXPECT_EQ(handler_.FixEntry(entry), 2);
    // Held open, the running program keeps the old file it has under ".old";
    // the new one in place is free.
    EXPECT_EQ(handler_.FixEntry(entry), 2);
    EXPECT_EQ(handler_.CheckEntry(entry), exclusive ? 1 : 2);
    pc.Reboot();
    EXPECT_EQ(handler_.CheckEntry(entry), 2);
    EXPECT_EQ(pc.Read(kTarget), kNew);
    EXPECT_FALSE(pc.Exists(WString(kTarget) + u".old"));
    EXPECT_FALSE(pc.Exists(WString(kTarget) + u".download"));
  }
}

// The restart's mover is a native program and the names are recorded as
// written: a 32-bit entry's System32 (SysWOW64 to this process) would name
// the 64-bit folder's file then. Such a move is not scheduled; a 64-bit
// entry's is.
TEST_F(FileFixTest, MovesAtTheRestartNameTheFileThisProgramSees) {
  const struct {
    const char* name;
    const char* bit;
    bool exclusive;
    int32_t fix;
    int32_t checkAfterRestart;
    const char* restartLog;
  } cases[] = {
      {"32-bit, held exclusively", "", true, -2, 1, "0 pending"},
      {"32-bit, held open", "", false, 2, 2, "0 pending"},
      {"64-bit, held exclusively", "64", true, 2, 2, "guard.dll.download -> "},
      {"64-bit, held open", "64", false, 2, 2, "guard.dll.old deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pc pc;
    const bool sixtyFour = *c.bit != 0;
    // The folder this entry sees, written and locked from the native side.
    const WString seen =
        sixtyFour ? u"C:\\Windows\\System32\\guard.dll" : u"C:\\Windows\\SysWOW64\\guard.dll";
    const WString other =
        sixtyFour ? u"C:\\Windows\\SysWOW64\\guard.dll" : u"C:\\Windows\\System32\\guard.dll";
    const bool before = pc.files().SetThreadRedirection(false);
    ASSERT_EQ(pc.files().WriteFile(seen, kOld), 0);
    ASSERT_EQ(pc.files().WriteFile(other, "the other folder's own"), 0);
    pc.files().SetThreadRedirection(before);
    pc.Lock(seen, c.exclusive);

    ConfigEntry entry =
        Entry("%SystemRoot%\\System32\\guard.dll",
              {{"bit", c.bit}, {"md5", kNewMd5}, {"remote", Url("/files/new.bin")}});
    EXPECT_EQ(handler_.FixEntry(entry), c.fix);
    const std::string log = pc.Reboot();
    EXPECT_NE(log.find(c.restartLog), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_EQ(handler_.CheckEntry(entry), c.checkAfterRestart);
    pc.files().SetThreadRedirection(false);
    EXPECT_EQ(pc.Read(other), "the other folder's own");
    EXPECT_FALSE(pc.Exists(other + u".download"));
    pc.files().SetThreadRedirection(before);
  }
}

TEST_F(FileFixTest, AFailedDownloadNeverInstallsAnEarlierBrokenOne) {
  Pc pc;
  const WString download = WString(kTarget) + u".download";
  ASSERT_EQ(pc.files().WriteFile(kTarget, kOld), 0);
  ASSERT_EQ(pc.files().WriteFile(download, "half of an earlier dow"), 0);

  ConfigEntry gone = Repairable({{"remote", Url("/files/gone.bin")}});
  EXPECT_EQ(handler_.FixEntry(gone), -2);
  EXPECT_EQ(requests_, 1);
  EXPECT_FALSE(pc.Exists(download)) << "the stale download is removed first";
  EXPECT_EQ(pc.Read(kTarget), kOld);

  // A stale download that cannot be removed: nothing is fetched or replaced.
  ASSERT_EQ(pc.files().WriteFile(download, "half of an earlier dow"), 0);
  pc.Lock(download, true);
  ConfigEntry good = Repairable();
  EXPECT_EQ(handler_.FixEntry(good), -2);
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(pc.Read(kTarget), kOld);

  // Nothing listens there any more: the connection fails.
  ConfigEntry unreachable = Repairable({{"remote", "http://127.0.0.1:1/x.bin"}});
  ASSERT_EQ(pc.Ctl({"file", "unlock", Platform::WideToUtf8(download)}).exitCode, 0);
  EXPECT_EQ(handler_.FixEntry(unreachable), -2);
  EXPECT_EQ(pc.Read(kTarget), kOld);
}

TEST_F(FileFixTest, RemoteAndPathOfTheEntry) {
  Pc pc;
  // Without a remote there is nothing to repair from.
  ConfigEntry noRemote = Entry(kTargetText, {{"md5", kNewMd5}});
  EXPECT_EQ(handler_.FixEntry(noRemote), -1);
  ConfigEntry emptyRemote = Entry(kTargetText, {{"remote", ""}});
  EXPECT_EQ(handler_.FixEntry(emptyRemote), -1);
  EXPECT_EQ(requests_, 0);
  EXPECT_FALSE(pc.Exists(kTarget));
  // A relative remote is taken below the document's base.
  ConfigEntry relative = Entry(kTargetText, {{"remote", "pkg/new.bin"}});
  EXPECT_EQ(handler_.FixEntry(relative), 2);
  EXPECT_EQ(pc.Read(kTarget), kNew);
  // The folder is not made: a file whose folder is gone is not the repair's
  // to place.
  ConfigEntry noFolder =
      Entry("%ProgramFiles(x86)%\\Gone\\guard.dll", {{"remote", Url("/files/new.bin")}});
  EXPECT_EQ(handler_.FixEntry(noFolder), -2);
  EXPECT_FALSE(pc.Exists(u"C:\\Program Files (x86)\\Gone"));
  // A path that expands to nothing usable downloads nothing.
  const int before = requests_;
  ConfigEntry noPath = Entry("", {{"remote", Url("/files/new.bin")}});
  EXPECT_EQ(handler_.FixEntry(noPath), -1);
  ConfigEntry tooLong =
      Entry("%SystemRoot%\\" + std::string(250, 'a'), {{"remote", Url("/files/new.bin")}});
  EXPECT_EQ(handler_.FixEntry(tooLong), -1);
  EXPECT_EQ(requests_, before);
}

TEST_F(FileFixTest, A64BitEntryIsRepairedInThe64BitSystemFolder) {
  Pc pc;
  ConfigEntry entry = Entry("%SystemRoot%\\System32\\guard64.dll",
                            {{"bit", "64"}, {"md5", kNewMd5}, {"remote", Url("/files/new.bin")}});
  EXPECT_EQ(handler_.CheckEntry(entry), -2);
  EXPECT_EQ(handler_.FixEntry(entry), 2);
  EXPECT_EQ(handler_.CheckEntry(entry), 2);
  EXPECT_FALSE(pc.Exists(u"C:\\Windows\\System32\\guard64.dll"))
      << "the 32-bit view (SysWOW64) is left alone";
  const bool before = pc.files().SetThreadRedirection(false);
  EXPECT_EQ(pc.Read(u"C:\\Windows\\System32\\guard64.dll"), kNew);
  EXPECT_FALSE(pc.Exists(u"C:\\Windows\\System32\\guard64.dll.download"));
  pc.files().SetThreadRedirection(before);
}

TEST_F(FileFixTest, AFileDetectRepairReportsTheDownloadsProgress) {
  Pc pc;
  {
    std::lock_guard g(g_progressLock);
    g_progress.clear();
    g_progressFiles.clear();
    g_reported = 0;
  }
  // A detect entry as an item installation repairs it: checked, the progress
  // function and context stored in the entry, then repaired.
  std::vector<ConfigEntry> detect = {
      Entry(kTargetText, {{"remote", Url("/files/big.bin")}, {"sha1", std::string(40, '0')}})};
  ASSERT_EQ(CheckEntries(handler_, detect.data(), 1, true), -2);
  StoreDownloadNotify(detect[0], {&RecordProgress, -123456});
  EXPECT_EQ(FixEntries(handler_, detect.data(), 1), 2);
  EXPECT_EQ(pc.Read(kTarget), big_);

  std::lock_guard g(g_progressLock);
  ASSERT_GE(g_progress.size(), kBigSize / kPiece) << "a 1 MiB download reports along the way";
  int64_t last = 0;
  for (size_t i = 0; i < g_progress.size(); ++i) {
    const Network::DownloadProgress& p = g_progress[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.userValue, -123456);
    EXPECT_EQ(p.hasProgress, 1);
    EXPECT_EQ(p.totalLength, static_cast<int64_t>(kBigSize));
    EXPECT_GE(p.bytesReceived, last);
    last = p.bytesReceived;
    EXPECT_EQ(p.percent, static_cast<int32_t>(p.bytesReceived * 100 / int64_t(kBigSize)));
    EXPECT_EQ(g_progressFiles[i], WString(kTarget) + u".download");
  }
  EXPECT_EQ(g_progress.back().bytesReceived, static_cast<int64_t>(kBigSize));
  EXPECT_EQ(g_progress.back().percent, 100);
  EXPECT_LT(g_progress.front().bytesReceived, static_cast<int64_t>(kBigSize));

  // A group repair stores nothing: the same download runs without progress.
  g_progress.clear();
  ConfigEntry plain = Entry(kTargetText, {{"remote", Url("/files/new.bin")}});
  EXPECT_EQ(handler_.FixEntry(plain), 2);
  EXPECT_TRUE(g_progress.empty());
}

TEST_F(FileFixTest, ReplaceFileLeavesTheTargetWhenItCannotFinish) {
  Pc pc;
  const WString fresh = u"C:\\Program Files (x86)\\Bank\\fresh.bin";
  // Nothing to put in place.
  ASSERT_EQ(pc.files().WriteFile(kTarget, kOld), 0);
  EXPECT_EQ(ReplaceFile(fresh, kTarget), static_cast<int32_t>(0x80004005));
  EXPECT_EQ(pc.Read(kTarget), kOld);

  // A folder of the target's name is not moved aside.
  const WString folder = u"C:\\Program Files (x86)\\Bank\\sub";
  ASSERT_EQ(pc.files().CreateDirectory(folder), 0);
  ASSERT_EQ(pc.files().WriteFile(folder + u"\\inside.txt", "kept"), 0);
  ASSERT_EQ(pc.files().WriteFile(fresh, kNew), 0);
  EXPECT_LT(ReplaceFile(fresh, folder), 0);
  EXPECT_EQ(pc.Read(folder + u"\\inside.txt"), "kept");
  EXPECT_FALSE(pc.Exists(folder + u".old"));

  // The target in use is moved aside, then the new file cannot be moved in
  // (held without sharing): the old file goes back and nothing is scheduled.
  pc.Lock(kTarget, false);
  pc.Lock(fresh, true);
  EXPECT_LT(ReplaceFile(fresh, kTarget), 0);
  EXPECT_EQ(pc.Read(kTarget), kOld);
  EXPECT_FALSE(pc.Exists(WString(kTarget) + u".old"));
  const std::string log = pc.Reboot();
  EXPECT_NE(log.find("0 pending file operation(s)"), std::string::npos) << log;
  EXPECT_EQ(pc.Read(kTarget), kOld);
}

}  // namespace
}  // namespace Kestrane::Assistant
