// The demo bank: the bank's download server, its online-banking site, the
// public portal the connectivity probe fetches and a time server, all on
// loopback, for a machine whose network map sends the bank's names here.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace Kestrane::Tools {

// What the demo's document offers as the program's update.
enum class DemoUpdate { None, Optional, Mandatory };

struct DemoBankOptions {
  uint16_t httpPort = 0;  // 0: an ephemeral port
  uint16_t ntpPort = 0;   // 0: an ephemeral port
  // The site's files: download/ (the bank's download server), ebank/ (the
  // online-banking site), public/ (the public portal).
  std::string siteDir;
  // The folder of the built programs: installers call its tavrelctl, and the
  // update package is its tavrel_assistant one revision ahead.
  std::string binDir;
  DemoUpdate update = DemoUpdate::None;
  // Seconds the time server's answers are ahead of the host clock (negative:
  // behind), so that a synchronisation visibly moves the emulated clock.
  int64_t timeOffsetSeconds = 0;
};

// Host names of the demo. The bank's download server and the public portal
// are the names the assistant probes; the others only the demo's document
// names.
inline constexpr char kDemoBankHost[] = "download.bank.example";
inline constexpr char kDemoEbankHost[] = "ebank.bank.example";
inline constexpr char kDemoPublicHost[] = "www.baidu.com";
inline constexpr const char* kDemoTimeHosts[] = {"ntp.bank.example", "time.bank.example"};
// The address of the document, as the machine's "ConfigUrl" names it.
inline constexpr char kDemoConfigUrl[] = "http://download.bank.example/download/vlrb_itemV3.xml";

// The installer header every script of the emulated PC starts with: the
// shell, stop at the first failure, this build's tavrelctl, and the registry
// view of the program running it.
std::string InstallerHeader(const std::string& binDir);

// SNTP reply (48 bytes) to `request`, with the given NTP time (seconds since
// 1900 modulo 2^32, and the fraction): version 3, server mode, stratum 2; the
// request's transmit time is echoed as the originate time.
std::string SntpReply(const std::string& request, uint32_t seconds, uint32_t fraction);

class DemoBank {
 public:
  explicit DemoBank(DemoBankOptions options);
  ~DemoBank();
  DemoBank(const DemoBank&) = delete;
  DemoBank& operator=(const DemoBank&) = delete;

  // Reads the site, builds the document and binds both ports; false with
  // the reason when any of that fails.
  bool Start(std::string* error);
  void Stop();

  uint16_t httpPort() const { return httpPort_; }
  uint16_t ntpPort() const { return ntpPort_; }
  // What the server answers for `host` and `path`; nullptr when nothing.
  const std::string* Find(const std::string& host, const std::string& path) const;
  // The document as served.
  const std::string& Document() const;

 private:
  bool LoadSite(std::string* error);
  bool BuildDocument(std::string* error);
  bool BuildUpdate(std::string* appVersion, std::string* error);
  // The document and the packages get their ".sig" beside them, made with
  // the demo key.
  bool SignDownloads(std::string* error);
  void ServeTime();

  DemoBankOptions options_;
  // Site files by "<site>/<path>" (site: download, ebank, public).
  std::map<std::string, std::string> files_;
  struct Servers;
  std::unique_ptr<Servers> servers_;
  uint16_t httpPort_ = 0;
  uint16_t ntpPort_ = 0;
  int ntpSocket_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread httpThread_;
  std::thread ntpThread_;
};

// Points the machine folder at a demo bank on these ports: makes the machine
// when the folder has none (with the built programs linked in), maps the
// demo's names to loopback, and sets "ConfigUrl" to the demo's document when
// the machine has no address of its own yet. Answers false with the reason,
// and changes nothing, while the assistant runs on that machine.
bool SetupDemoMachine(const std::string& folder, const std::string& binDir, uint16_t httpPort,
                      uint16_t ntpPort, std::ostream& out, std::string* error);

}  // namespace Kestrane::Tools
