/*
 * Serves a demo bank from a folder of files: a loopback HTTP server picks a site by the request's
 * Host header, and a UDP server answers SNTP time requests. Start loads every file into files_,
 * keyed by its path relative to the site folder, then adds an update package, a filled-in update
 * document and signatures for both, and only then binds the ports and starts one thread for each
 * server. Stop ends both threads and is also run by the destructor. SetupDemoMachine points an
 * emulated machine's network names at the two ports and, if the assistant has no ConfigUrl yet,
 * gives it the demo's address.
 */
#include "tools/demo_bank/demo_bank.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "app/assistant_app.h"
#include "config/config_signature.h"
#include "platform/emulated/elf_version.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/emulated/machine.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/demo_bank/demo_signing_key.h"

namespace Kestrane::Tools {

namespace fs = std::filesystem;

namespace {

// The site is ours, but a link loop or a deep tree still must not keep the
// start walking.
constexpr int kMaxSiteDepth = 8;
constexpr uint32_t kNtpEraOffset = 2208988800u;  // 1900 to 1970 in seconds
// Keys into files_ begin with the site's folder; the template is never served itself, only the
// document built from it.
constexpr char kDocumentTemplate[] = "download/vlrb_itemV3.xml.in";
constexpr char kDocumentPath[] = "download/vlrb_itemV3.xml";
constexpr char kPackageFolder[] = "download/pkg/";
constexpr char kUpdatePackage[] = "download/pkg/tavrel_assistant.exe";

// Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
std::string Hex(const unsigned char* data, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// An empty string comes back when hashing fails.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &size, md, nullptr)) return {};
  return Hex(out, size);
}

// out is assigned even when the read fails part way; success means the stream is still good or
// stopped only at end of file.
bool ReadWhole(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return static_cast<bool>(in) || in.eof();
}

// Four dot-separated fields, major first: 1.2.3.4.
std::string VersionText(const Platform::FileVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) +
         "." + std::to_string(v.revision);
}

// The site a request is for, by the name it was sent to: the map keeps the
// name in the Host header, so one server stands for all of them.
std::string SiteOf(const std::string& hostHeader) {
  // Drops everything from the last colon, so "Ebank.Example:8080" is compared as "ebank.example";
  // the next line uses the whole header when there is no port.
  std::string host = Platform::AsciiLower(hostHeader.substr(0, hostHeader.rfind(':')));
  if (hostHeader.find(':') == std::string::npos) host = Platform::AsciiLower(hostHeader);
  if (host == kDemoPublicHost) return "public";
  if (host == kDemoEbankHost) return "ebank";
  // Any other name, including an empty or missing Host header, gets the download site.
  return "download";
}

// Suffixes are compared case-sensitively, so "INDEX.HTML" is sent as octet-stream.
std::string ContentType(const std::string& path) {
  auto ends = [&](const char* ext) {
    const size_t n = std::char_traits<char>::length(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".xml")) return "text/xml; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

// Prepended to every installer script: set -e stops the script at its first failing command, and
// TAVRELCTL holds the tool's path in single quotes, each quote in it written as '\'' (a folder
// /a'b gives '/a'\''b/tavrelctl'). REGVIEW is /reg:32 only when PROCESSOR_ARCHITECTURE is x86,
// /reg:64 otherwise.
std::string InstallerHeader(const std::string& binDir) {
  std::string quoted;
  for (char c : binDir + "/tavrelctl")
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "#!/bin/sh\n"
         "set -e\n"
         "TAVRELCTL='" +
         quoted +
         "'\n"
         "case \"$PROCESSOR_ARCHITECTURE\" in x86) REGVIEW=/reg:32 ;; *) REGVIEW=/reg:64 ;; esac\n";
}

// Builds a 48-byte reply whose reference, receive and transmit times are all the one given time;
// the first byte comes to 28 (version 3 shifted by three, plus mode 4).
std::string SntpReply(const std::string& request, uint32_t seconds, uint32_t fraction) {
  std::string reply(48, '\0');
  reply[0] = static_cast<char>((0 << 6) | (3 << 3) | 4);  // no leap warning, version 3, server
  reply[1] = 2;                                           // stratum: synchronised to a primary
  // Echoes the client's poll byte, or 6 when the request is shorter than three bytes.
  reply[2] = request.size() > 2 ? request[2] : 6;         // the client's poll interval
  reply[3] = static_cast<char>(-20);                      // precision: about a microsecond
  reply[12] = 'D', reply[13] = 'E', reply[14] = 'M', reply[15] = 'O';
  // Writes v big-endian, most significant byte first, as the time format requires.
  auto put = [&reply](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) reply[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, seconds), put(20, fraction);                             // reference
  // The client's own transmit time, request bytes 40 to 47, is sent back as the originate time; a
  // request shorter than 48 bytes leaves it zero.
  if (request.size() >= 48) reply.replace(24, 8, request, 40, 8);  // originate
  put(32, seconds), put(36, fraction);                             // receive
  put(40, seconds), put(44, fraction);                             // transmit
  return reply;
}

// Holds the httplib server; DemoBank keeps it through a unique_ptr made in the constructor.
struct DemoBank::Servers {
  httplib::Server http;
};

DemoBank::DemoBank(DemoBankOptions options)
    : options_(std::move(options)), servers_(std::make_unique<Servers>()) {}

// Stop only joins joinable threads and resets the socket to -1, so calling it again here after an
// earlier Stop is harmless.
DemoBank::~DemoBank() { Stop(); }

bool DemoBank::LoadSite(std::string* error) {
  std::error_code ec;
  // canonical fails for a missing folder, which ends the load before any walk.
  const fs::path root = fs::canonical(options_.siteDir, ec);
  if (ec) {
    *error = "no site folder " + options_.siteDir;
    return false;
  }
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Entries eight levels down or deeper are skipped, files included, and their folders are not
    // entered.
    if (it.depth() >= kMaxSiteDepth) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string text;
    if (!ReadWhole(it->path(), &text)) {
      *error = "cannot read " + it->path().string();
      return false;
    }
    // The key is the path below the root with forward slashes, e.g. "public/index.html".
    std::string key = it->path().lexically_relative(root).generic_string();
    // Installers are scripts of the emulated PC: they reach it through this
    // build's tavrelctl.
    if (key.rfind(kPackageFolder, 0) == 0) text = InstallerHeader(options_.binDir) + text;
    files_[key] = std::move(text);
  }
  // An error from the iterator itself, met part way through, fails the whole load.
  if (ec) {
    *error = "cannot read the site folder " + root.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Decides the version the document announces and, unless the program cannot be read, what
// download/pkg/tavrel_assistant.exe holds, replacing any file of that name loaded from the site.
bool DemoBank::BuildUpdate(std::string* appVersion, std::string* error) {
  const std::string program = options_.binDir + "/tavrel_assistant";
  std::string image;
  Platform::FileVersion built;
  // ParseFileVersion returns zero on success; a missing file or an image without a version record
  // ends up in this branch.
  if (!ReadWhole(program, &image) ||
      Platform::ParseFileVersion(reinterpret_cast<const uint8_t*>(image.data()), image.size(),
                                 &built) != 0) {
    // Offering an update needs the program itself, so only the None case can go on without it.
    if (options_.update != DemoUpdate::None) {
      *error = "no program with a version record at " + program + " to offer as the update";
      return false;
    }
    // Without the program the document still names this build's version.
    built.major = TAVREL_VERSION_MAJOR, built.minor = TAVREL_VERSION_MINOR;
    built.build = TAVREL_VERSION_PATCH, built.revision = TAVREL_VERSION_TWEAK;
    *appVersion = VersionText(built);
    return true;
  }
  if (options_.update == DemoUpdate::None) {
    // The installed program is the newest: the document asks for no more.
    *appVersion = VersionText(built);
    files_[kUpdatePackage] = std::move(image);
    return true;
  }
  // The update is this build one revision ahead: the record's own copy is
  // the one followed by its strings, not the reader's copy of the magic.
  const std::string magic(Platform::kVersionMagic, sizeof Platform::kVersionMagic);
  for (size_t at = image.find(magic); at != std::string::npos; at = image.find(magic, at + 1)) {
    // A match counts only if 27 bytes fit from it and "ProductName" starts 16 bytes after it;
    // other copies of the magic are passed over.
    if (at + 27 > image.size() || image.compare(at + 16, 11, "ProductName") != 0) continue;
    // The revision is a little-endian 16-bit field at offset 14: bytes 02 01 read as 0x0102 and
    // are written back as 03 01. At 0xFFFF it wraps to 0.
    uint16_t revision = static_cast<uint8_t>(image[at + 14]) |
                        static_cast<uint16_t>(static_cast<uint8_t>(image[at + 15]) << 8);
    ++revision;
    image[at + 14] = static_cast<char>(revision & 0xFF);
    image[at + 15] = static_cast<char>(revision >> 8);
    // The document names the raised revision, so it matches the package it offers.
    built.revision = revision;
    *appVersion = VersionText(built);
    files_[kUpdatePackage] = std::move(image);
    return true;
  }
  *error = program + " carries no version record to raise";
  return false;
}

// Replaces @KEY@ placeholders in the template. BuildUpdate runs first, so the version and the
// package the digests cover exist before any substitution.
bool DemoBank::BuildDocument(std::string* error) {
  auto found = files_.find(kDocumentTemplate);
  if (found == files_.end()) {
    *error = std::string("the site has no ") + kDocumentTemplate;
    return false;
  }
  std::string appVersion;
  if (!BuildUpdate(&appVersion, error)) return false;
  const std::string& text = found->second;
  std::string doc;
  size_t at = 0;
  for (;;) {
    const size_t open = text.find('@', at);
    if (open == std::string::npos) break;
    const size_t close = text.find('@', open + 1);
    if (close == std::string::npos) break;
    const std::string key = text.substr(open + 1, close - open - 1);
    std::string value;
    bool known = true;
    if (key == "APP_VERSION") {
      value = appVersion;
    } else if (key == "IMPERATIVE") {
      value = options_.update == DemoUpdate::Mandatory ? "true" : "false";
    } else if ((key.rfind("MD5(", 0) == 0 || key.rfind("SHA1(", 0) == 0) && key.back() == ')') {
      const bool md5 = key[0] == 'M';
      // Skips the four or five characters of "MD5(" or "SHA1(" and the closing parenthesis.
      const std::string path = "download/" + key.substr(md5 ? 4 : 5, key.size() - (md5 ? 5 : 6));
      auto file = files_.find(path);
      if (file == files_.end()) {
        *error = "the document names a digest of " + path + ", which the site does not have";
        return false;
      }
      value = Digest(md5 ? EVP_md5() : EVP_sha1(), file->second);
    } else {
      known = false;
    }
    if (!known) {
      // Not a placeholder (an address, say): kept, and the search goes on
      // from its second sign.
      doc.append(text, at, close - at);
      // Restarting at the closing sign lets it open the next placeholder: in "a@b @APP_VERSION@",
      // "@b @" is kept and the search then finds "@APP_VERSION@".
      at = close;
      continue;
    }
    doc.append(text, at, open - at);
    doc += value;
    at = close + 1;
  }
  // The rest after the last placeholder, including a single unmatched @, is copied unchanged.
  doc.append(text, at, std::string::npos);
  files_[kDocumentPath] = std::move(doc);
  return SignDownloads(error);
}

// Signs the document and every file under download/pkg/, installer scripts with their prepended
// header, all with the one timestamp, and stores each record under the file's name plus ".sig".
bool DemoBank::SignDownloads(std::string* error) {
  // Signed now: a later start's documents are never older than an earlier one's.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Records are gathered apart from files_ so files_ is not changed while it is walked; merge then
  // moves over only names files_ does not have yet, so a .sig file loaded from the site keeps its
  // content.
  std::map<std::string, std::string> records;
  for (const auto& [name, bytes] : files_) {
    if (name != kDocumentPath && name.rfind(kPackageFolder, 0) != 0) continue;
    std::string record, why;
    if (!Assistant::SignDocument(kDemoSigningKeyPem, bytes, now, &record, &why)) {
      *error = "cannot sign " + name + ": " + why;
      return false;
    }
    records[name + ".sig"] = std::move(record);
  }
  files_.merge(records);
  return true;
}

// at throws unless BuildDocument has stored the document.
const std::string& DemoBank::Document() const { return files_.at(kDocumentPath); }

const std::string* DemoBank::Find(const std::string& host, const std::string& path) const {
  // Paths that do not start with '/' or contain ".." anywhere find nothing.
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return nullptr;
  std::string site = SiteOf(host);
  std::string rest = path.substr(1);
  // The download server's files are under /download/ whatever name the
  // request used.
  if (rest.rfind("download/", 0) == 0) {
    site = "download";
    rest = rest.substr(9);
  }
  // A path ending in a folder asks for its index.html: Host public and "/" look up
  // "public/index.html".
  if (rest.empty() || rest.back() == '/') rest += "index.html";
  auto it = files_.find(site + "/" + rest);
  if (it == files_.end() || it->first == kDocumentTemplate) return nullptr;
  // The pointer is into files_ and stays valid while files_ is not changed.
  return &it->second;
}

bool DemoBank::Start(std::string* error) {
  // All content is built before any port is bound, so no request can see a half-built site.
  if (!LoadSite(error) || !BuildDocument(error)) return false;

  auto& http = servers_->http;
  http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string* body = Find(req.get_header_value("Host"), req.path);
    if (!body) {
      res.status = 404;
      res.set_content("not here\n", "text/plain");
      return;
    }
    res.set_content(*body, ContentType(req.path));
  });
  // Port 0 lets the system choose; httpPort_ records what was bound either way.
  if (options_.httpPort == 0) {
    const int port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      *error = "cannot bind a loopback port";
      return false;
    }
    httpPort_ = static_cast<uint16_t>(port);
  } else {
    if (!http.bind_to_port("127.0.0.1", options_.httpPort)) {
      *error = "cannot bind 127.0.0.1:" + std::to_string(options_.httpPort);
      return false;
    }
    httpPort_ = options_.httpPort;
  }

  ntpSocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(options_.ntpPort);
  socklen_t len = sizeof a;
  // Port 0 here too lets the system choose; getsockname reads the actual port back into a.
  if (ntpSocket_ < 0 || ::bind(ntpSocket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(ntpSocket_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = "cannot bind the time server's UDP port " + std::to_string(options_.ntpPort);
    // No thread runs yet, so stopping the bound HTTP server is all there is to undo.
    http.stop();
    return false;
  }
  ntpPort_ = ntohs(a.sin_port);

  // listen_after_bind blocks until Stop calls http.stop.
  httpThread_ = std::thread([this] { servers_->http.listen_after_bind(); });
  ntpThread_ = std::thread([this] { ServeTime(); });
  // Answering before the caller announces the address.
  for (int i = 0; i < 500 && !http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!http.is_running()) {
    *error = "the HTTP server did not start";
    // Stop also ends the time thread, which is already polling.
    Stop();
    return false;
  }
  return true;
}

// Runs on its own thread until stopping_ is set; the 100 ms poll timeout bounds how long Stop
// waits for it.
void DemoBank::ServeTime() {
  std::string buffer(1024, '\0');
  while (!stopping_) {
    pollfd p{ntpSocket_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(ntpSocket_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    // timeOffsetSeconds shifts the time served from this machine's clock by that many seconds.
    const auto now = std::chrono::system_clock::now().time_since_epoch() +
                     std::chrono::seconds(options_.timeOffsetSeconds);
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const uint64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    // Seconds since 1900 wrap every 136 years: the era rule of the reader
    // takes care of dates after 2036.
    const uint32_t seconds = static_cast<uint32_t>(secs.count() + kNtpEraOffset);
    // Microseconds scaled to 32-bit fractions of a second: 500000 gives 0x80000000. micros stays
    // below one million, so shifting it left by 32 still fits in 64 bits.
    const uint32_t fraction = static_cast<uint32_t>((micros << 32) / 1000000);
    const std::string reply =
        SntpReply(buffer.substr(0, static_cast<size_t>(n)), seconds, fraction);
    ::sendto(ntpSocket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void DemoBank::Stop() {
  // Set first, so the time loop ends at its next poll timeout.
  stopping_ = true;
  servers_->http.stop();
  if (httpThread_.joinable()) httpThread_.join();
  if (ntpThread_.joinable()) ntpThread_.join();
  // Closed only after the time thread has been joined, so the loop never polls a closed
  // descriptor.
  if (ntpSocket_ >= 0) ::close(ntpSocket_);
  ntpSocket_ = -1;
}

bool SetupDemoMachine(const std::string& folder, const std::string& binDir, uint16_t httpPort,
                      uint16_t ntpPort, std::ostream& out, std::string* error) {
  using namespace Platform;
  // Checked before Open, and the machine counts as fresh when machine.json does not exist yet.
  const bool fresh = !fs::exists(fs::path(folder) / "machine.json");
  std::shared_ptr<Machine> machine(Machine::Open(folder, error));
  if (!machine) return false;
  if (fresh) out << "machine " << machine->folder() << " made from the default profile\n";
  // An empty binDir leaves the program links as they are.
  if (!binDir.empty() && !machine->InstallProgramLinks(binDir, error)) return false;

  auto assistant =
      CreateEmulatedPlatform(machine, ProcessKind::Assistant, "tavrel_assistant", error);
  if (!assistant) return false;
  {
    // A running assistant talks to the demo bank it was started with: moving
    // the machine's names to this one's ports would cut it off.
    std::unique_ptr<MutexHandle> single;
    bool running = false;
    // The mutex exists already when another assistant holds it; the handle made here is dropped
    // when this block ends.
    if (assistant->processes().CreateMutex(Assistant::kSingleRunMutex, &single, &running) ==
            ERROR_SUCCESS &&
        running) {
      *error =
          "the assistant already runs on " + machine->folder() + "; its demo bank stays as it is";
      return false;
    }
  }

  // The map is written again on every start: the demo bank's ports change.
  {
    auto platform = CreateEmulatedPlatform(machine, ProcessKind::Native, "tavrelctl", error);
    if (!platform) return false;
    Platform::Network& net = platform->network();
    const std::string http = "127.0.0.1:" + std::to_string(httpPort);
    const std::string ntp = "127.0.0.1:" + std::to_string(ntpPort);
    // Both aliases and the ebank host go to the one HTTP server, which SiteOf tells apart by Host
    // header; each time host on port 123 goes to the SNTP port.
    std::vector<std::pair<std::string, std::string>> map = {
        {std::string(kBankAlias), http},
        {std::string(kPublicAlias), http},
        {kDemoEbankHost, http},
    };
    for (const char* host : kDemoTimeHosts) map.emplace_back(std::string(host) + ":123", ntp);
    for (const auto& [key, target] : map) {
      // The first failing Map stops the setup; names mapped before it stay mapped.
      if (int32_t e = net.Map(key, target)) {
        *error = "cannot map " + key + " to " + target + " (error " + std::to_string(e) + ")";
        return false;
      }
      out << "net map " << key << " " << target << "\n";
    }
  }

  // The settings as the assistant reads them: its own view of its own key.
  std::unique_ptr<RegistryKey> key;
  const WString path = u"Software\\Kestrane\\tavrel_assistant\\Settings";
  if (int32_t e = assistant->registry().CreateKey(Hive::CurrentUser, path, KEY_ALL_ACCESS, &key)) {
    *error = "cannot open the assistant's settings (error " + std::to_string(e) + ")";
    return false;
  }
  WString current;
  uint32_t type = 0;
  // An address of the user's own stays: only a machine without one is
  // pointed at the demo's document.
  if (RegReadString(*key, u"ConfigUrl", &current, &type) == ERROR_SUCCESS && !current.empty()) {
    out << "ConfigUrl kept: " << WideToUtf8(current) << "\n";
    return true;
  }
  if (int32_t e = RegWriteString(*key, u"ConfigUrl", Utf8ToWide(kDemoConfigUrl))) {
    *error = "cannot write ConfigUrl (error " + std::to_string(e) + ")";
    return false;
  }
  out << "ConfigUrl " << kDemoConfigUrl << "\n";
  return true;
}

}  // namespace Kestrane::Tools
