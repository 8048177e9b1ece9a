/*
 * Backs the config lint and config try commands. Lint parses a check-items document through the
 * XML layer, walks its config groups, items and appinfo entries with Linter, and prints findings
 * sorted by text offset as file:line:column lines. Each http address is probed once, through an
 * InstallerProbe that opens the machine folder's emulated PC lazily and caches answers by URL. Try
 * runs this same program as child processes: for each built-in profile it makes a throwaway PC in
 * a temporary folder and copies the given machine's network routes into it. It then turns
 * signature checks off, runs check and then check --fix --yes, and prints or collects both JSON
 * results side by side.
 */
#include "tools/tavrelctl/config_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stop_token>

#include "config/xml_document.h"
#include "engine/check_fix.h"
#include "net/connectivity.h"
#include "net/http.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/http_transport.h"
#include "platform/text.h"
#include "tools/tavrelctl/check_command.h"
#include "tools/tavrelctl/signature_command.h"

// Passed to posix_spawn so each child inherits this process's environment.
extern char** environ;

namespace Kestrane::Tools {

namespace {

using json = nlohmann::ordered_json;

// An installer gets this long to answer a probe.
constexpr uint32_t kProbeLimitMs = 3000;

// Answers false for a directory, a file that does not open or a failed read; `text` is only
// written on success, so callers keep their earlier value otherwise.
bool ReadWholeFile(const std::string& path, std::string* text) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *text = s.str();
  return true;
}

// True only for exactly `length` characters, all hex digits of either case; a 31-digit md5, for
// instance, fails on length alone.
bool IsHex(const std::string& s, size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool StartsWithHttp(const std::string& s) { return Lower(s.substr(0, 4)) == "http"; }

// What answers when an installer's URL is asked for: "" when it answered
// with a success status, else why not.
class InstallerProbe {
 public:
  // Nothing opens here: the PC starts on the first probe that reaches the network, so a document
  // without well-formed http addresses never opens the machine.
  explicit InstallerProbe(std::string machineFolder) : folder_(std::move(machineFolder)) {}
  // Only a probe that opened its PC has anything to undo. The wait comes first so that no bounded
  // probe still uses the platform, and the current platform is cleared before the member
  // unique_ptr destroys it after this body.
  ~InstallerProbe() {
    if (!platform_) return;
    // Abandoned probes have been cancelled; they end before the PC goes.
    Network::WaitForBoundedWork(std::chrono::seconds(5));
    Platform::Platform::SetCurrent(nullptr);
  }

  // Each URL is asked at most once per probe object: a later call with the same text returns the
  // cached reason, a failure included, with no new request.
  std::string Why(const std::string& url) {
    auto known = answers_.find(url);
    if (known != answers_.end()) return known->second;
    return answers_[url] = Ask(url);
  }

 private:
  // The reason comes from the first stage that fails: parsing the URL, opening the PC, then the
  // bounded request. A failed open is reported again for every later URL.
  std::string Ask(const std::string& url) {
    Network::UrlComponents parts;
    if (int32_t e = Network::CrackUrl(Platform::Utf8ToWide(url), &parts))
      return "not an http or https URL (error " + std::to_string(e) + ")";
    if (!Open()) return "not probed: " + openError_;
    Platform::EmulatedPlatform* platform = platform_.get();
    // The request runs under Network::RunBounded, so it captures the platform pointer and a copy
    // of the URL parts, not references into this frame. It returns an HTTP status as a positive
    // number and a transport error e as -e: a Connect failure 7 comes back as -7 and is reported
    // as "unreachable (error 7)".
    auto body = [platform, parts](std::stop_token stop) -> int32_t {
      std::unique_ptr<Platform::HttpSession> session;
      if (int32_t e = platform->httpTransport().Open(u"tavrelctl", &session)) return -e;
      std::unique_ptr<Platform::HttpConnection> connection;
      if (int32_t e = session->Connect(parts.host, parts.port, &connection)) return -e;
      // Only https gets the secure flag; plain http sends with no flags.
      const uint32_t flags = parts.scheme == Network::INTERNET_SCHEME_HTTPS
                                 ? static_cast<uint32_t>(Platform::WINHTTP_FLAG_SECURE)
                                 : 0u;
      for (std::string_view verb : {"HEAD", "GET"}) {
        std::unique_ptr<Platform::HttpRequest> request;
        if (int32_t e = connection->OpenRequest(verb, parts.path + parts.extra, flags, &request))
          return -e;
        // Declared after the request, so it is gone before the request is.
        std::stop_callback cancel(stop, [&request] { request->Cancel(); });
        int32_t e = request->Send();
        if (!e) e = request->ReceiveResponse();
        uint32_t status = 0;
        if (!e) e = request->QueryStatusCode(&status);
        if (e) return -e;
        // A server that takes no HEAD is asked with a GET whose body is not read.
        if (verb == "HEAD" && (status == 405 || status == 501)) continue;
        return static_cast<int32_t>(status);
      }
      return -1;
    };
    int32_t answer = 0;
    // Any nonzero result means the body did not finish within kProbeLimitMs, and any status it
    // reached is then ignored; 3000 ms reads as "no answer within 3 s".
    const uint32_t wait = Network::RunBounded(body, kProbeLimitMs, &answer);
    if (wait != 0) return "no answer within " + std::to_string(kProbeLimitMs / 1000) + " s";
    if (answer < 0) return "unreachable (error " + std::to_string(-answer) + ")";
    // Only 2xx counts as reachable: a 302 gives "answers HTTP 302", a 404 "answers HTTP 404".
    if (answer < 200 || answer > 299) return "answers HTTP " + std::to_string(answer);
    return "";
  }

  // Opens at most once: after a failure openError_ is non-empty and later calls return false at
  // once. Either open step may fill openError_; when neither does, a generic message is used.
  bool Open() {
    if (platform_) return true;
    if (!openError_.empty()) return false;
    std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(folder_, &openError_));
    if (m)
      platform_ = Platform::CreateEmulatedPlatform(m, Platform::ProcessKind::Native, "tavrelctl",
                                                   &openError_);
    if (!platform_) {
      if (openError_.empty()) openError_ = "the machine folder does not open";
      return false;
    }
    // Made current for the probe's lifetime; the destructor clears it again.
    Platform::Platform::SetCurrent(platform_.get());
    return true;
  }

  std::string folder_;
  // Null until Open succeeds; the destructor tests it to know whether there is anything to
  // release.
  std::unique_ptr<Platform::EmulatedPlatform> platform_;
  std::string openError_;
  // URL to reason, "" for a 2xx answer.
  std::map<std::string, std::string> answers_;
};

// One lint result; `kind` is the short tag printed before the text, such as "url" or "digest".
struct Finding {
  size_t offset;  // npos: the whole document
  std::string kind;
  std::string text;
};

// Holds the document text by reference, so the caller's string must outlive Run; base_ may be
// replaced from the document during Run.
class Linter {
 public:
  Linter(const std::string& text, std::string base, InstallerProbe& probe)
      : text_(text), base_(std::move(base)), probe_(probe) {}

  // Findings from the XML layer's report are added first, then the structural ones, and Sorted
  // orders them all by offset. Without a checkitems root nothing else is checked.
  std::vector<Finding> Run() {
    Config::XmlDocument doc(text_);
    ReadReport(doc.ResultReport());
    if (!doc.FindElement("checkitems")) {
      Add(std::string::npos, "xml", "no checkitems element at the top: the document does not load");
      return Sorted();
    }
    const std::string baseAttribute = doc.AttributeValue("base");
    if (!baseAttribute.empty()) base_ = baseAttribute;
    // The loader derives its base from the document's URL: cut after the last "/".
    else if (!base_.empty() && base_.find('/') != std::string::npos)
      base_ = base_.substr(0, base_.rfind('/') + 1);
    // Later searches look among checkitems' children.
    doc.EnterElement();

    // Items are searched from after the last data element on.
    size_t lastData = 0;
    // The first pass only records where the last data element sits; with no data element at all,
    // no item is out of order.
    bool anyData = false;
    while (doc.FindElement("data")) {
      lastData = doc.ElementOffset();
      anyData = true;
    }
    // Back to the first child, so the second pass sees every element; it skips data elements.
    doc.ResetPosition();
    while (doc.FindElement()) {
      const std::string name(doc.ElementName());
      if (name == "config") {
        Group(doc);
      } else if (name == "item") {
        // Reported, yet the item is still linted below.
        if (anyData && doc.ElementOffset() < lastData)
          Add(doc.ElementOffset(), "order",
              "item \"" + doc.AttributeValue("name") +
                  "\" stands before the last data element: the loader never reads it");
        Item(doc, "item");
      } else if (name == "appinfo") {
        Item(doc, "appinfo");
      }
    }
    return Sorted();
  }

 private:
  void Add(size_t offset, std::string kind, std::string text) {
    findings_.push_back({offset, std::move(kind), std::move(text)});
  }

  // npos maps to 0 and any other offset to offset+1, so whole-document findings lead. Offsets
  // npos, 40 and 12 give keys 0, 41 and 13, and the order npos, 12, 40. The stable sort keeps
  // findings at one offset in the order they were added.
  std::vector<Finding> Sorted() {
    std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
      return (a.offset == std::string::npos ? 0 : a.offset + 1) <
             (b.offset == std::string::npos ? 0 : b.offset + 1);
    });
    return findings_;
  }

  // The XML layer's report: one empty element a result.
  void ReadReport(const std::string& report) {
    // Each self-closing element of the report is one result: its name starts the text, and its
    // attributes give either the offset or extra text. <E offset="120" a="b"/> becomes a finding
    // at 120 reading "E a=b". Without an offset attribute the finding covers the whole document,
    // and a non-numeric offset parses as 0.
    static const std::regex result(R"(<([A-Za-z0-9_]+)((?:\s+[A-Za-z0-9_]+="[^"]*")*)\s*/>)");
    static const std::regex attribute(R"re(([A-Za-z0-9_]+)="([^"]*)")re");
    for (std::sregex_iterator r(report.begin(), report.end(), result), end; r != end; ++r) {
      std::string text = (*r)[1];
      size_t offset = std::string::npos;
      const std::string attributes = (*r)[2];
      for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute); a != end; ++a) {
        const std::string name = (*a)[1], value = (*a)[2];
        if (name == "offset")
          offset = size_t(std::strtoull(value.c_str(), nullptr, 10));
        else
          text += " " + name + "=" + value;
      }
      Add(offset, "xml", text);
    }
  }

  // The element's attributes as the loader keeps them: names in lower case,
  // empty values left out, a later one winning.
  static std::map<std::string, std::string> Attributes(const Config::XmlDocument& doc) {
    // Callers look keys up in lower case only, so "MD5" and "md5" both reach the digest check;
    // values keep their case.
    std::map<std::string, std::string> map;
    std::string name, value;
    for (size_t n = 0; doc.AttributeAt(n, &name, &value); ++n)
      if (!value.empty()) map[Lower(name)] = value;
    return map;
  }

  void Group(Config::XmlDocument& doc) {
    const size_t at = doc.ElementOffset();
    const std::string type = doc.AttributeValue("type");
    // A missing handler is reported, but the group's entries are still walked.
    const bool handled = Assistant::FindHandler(type) != nullptr;
    if (!handled)
      Add(at, "group",
          "config type \"" + type + "\" has no handler: its category always fails a check");
    // These two types get one finding per entry; a group of either type with no entries gets none.
    const bool takesNoEntries = type == "cfca" || type == "iehomepage";
    doc.EnterElement();
    while (doc.FindElement("entry")) {
      const size_t here = doc.ElementOffset();
      const auto attributes = Attributes(doc);
      if (takesNoEntries)
        Add(here, "entry", "a \"" + type + "\" group takes no entries: this one fails its check");
      // Only install groups treat an entry's text as an installer address, while every group type
      // gets the leaf checks on its attributes.
      if (type == "install") Url(here, "installer", doc.ElementText());
      Leaf(here, attributes);
    }
    doc.LeaveElement();
  }

  // Serves both item and appinfo: `kind` only labels the messages and limits the uninstaller check
  // to items.
  void Item(Config::XmlDocument& doc, const std::string& kind) {
    const std::string name = doc.AttributeValue("name");
    doc.EnterElement();
    while (doc.FindElement()) {
      const std::string child(doc.ElementName());
      const size_t here = doc.ElementOffset();
      const auto attributes = Attributes(doc);
      if (child == "detect") {
        auto dtype = attributes.find("dtype");
        // A missing dtype and an unhandled one are separate findings, and at most one of them
        // applies.
        if (dtype == attributes.end())
          Add(here, "detect", "detect of " + kind + " \"" + name + "\" names no dtype");
        else if (!Assistant::FindHandler(dtype->second))
          Add(here, "detect",
              "detect keyword \"" + dtype->second + "\" of " + kind + " \"" + name +
                  "\" has no handler: the item never passes");
        Leaf(here, attributes);
      } else if (child == "installer") {
        Url(here, "installer", doc.ElementText());
        Leaf(here, attributes);
      } else if (child == "uninstaller" && kind == "item") {
        auto type = attributes.find("type");
        // The value is compared with case, so "CMD" is reported.
        if (type == attributes.end() || (type->second != "cmd" && type->second != "regid"))
          Add(here, "uninstaller", "uninstaller type is neither cmd nor regid");
      }
    }
    doc.LeaveElement();
  }

  // What any leaf may carry: a download address and digests.
  void Leaf(size_t at, const std::map<std::string, std::string>& attributes) {
    // Called for group entries, detect and installer elements alike.
    auto remote = attributes.find("remote");
    if (remote != attributes.end()) Url(at, "remote", remote->second);
    auto md5 = attributes.find("md5");
    // An empty digest never gets here, since Attributes drops empty values.
    if (md5 != attributes.end() && !IsHex(md5->second, 32))
      Add(at, "digest", "md5 \"" + md5->second + "\" is not 32 hexadecimal digits");
    auto sha1 = attributes.find("sha1");
    if (sha1 != attributes.end() && !IsHex(sha1->second, 40))
      Add(at, "digest", "sha1 \"" + sha1->second + "\" is not 40 hexadecimal digits");
  }

  void Url(size_t at, const std::string& what, const std::string& value) {
    if (value.empty()) {
      Add(at, "url", what + " has no address");
      return;
    }
    std::string url = value;
    if (value.find("://") == std::string::npos) {
      if (base_.empty()) {
        Add(at, "url",
            what + " " + value +
                " is relative and the document has no base attribute (it resolves against the "
                "document's own URL; give --base URL to check it)");
        return;
      }
      url = base_ + value;  // the loader's plain concatenation
    }
    if (!StartsWithHttp(url)) return;
    const std::string why = probe_.Why(url);
    if (!why.empty()) Add(at, "unreachable", what + " " + url + ": " + why);
  }

  // Refers to the caller's string, which RunConfigLint keeps alive longer than the Linter.
  const std::string& text_;
  std::string base_;
  // Shared, so one cache of answers serves every address in the document.
  InstallerProbe& probe_;
  std::vector<Finding> findings_;
};

// Line and column (both from 1, the column in characters) of a text offset.
std::string Where(const std::string& text, size_t offset) {
  // npos gives an empty prefix, so whole-document findings print as "file: kind: text".
  if (offset == std::string::npos) return "";
  // Offsets past the end are clamped, not rejected.
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column) + ":";
}

// A program run to its end with its output kept in files of `dir`.
struct ChildRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Stdin is /dev/null, and stdout and stderr go to child.out and child.err in `dir`, truncated on
// each run, so successive runs in one folder overwrite each other's output. posix_spawn does no
// PATH search, so argv[0] must be a path.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& dir) {
  ChildRun run;
  const std::string outPath = dir + "/child.out", errPath = dir + "/child.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    run.err = "cannot start " + argv[0] + ": " + std::strerror(e);
    return run;
  }
  int status = 0;
  // Waits again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gets 128 plus the signal number: SIGKILL (9) gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read after the child has exited; an unreadable output file leaves its string empty.
  ReadWholeFile(outPath, &run.out);
  ReadWholeFile(errPath, &run.err);
  return run;
}

// A temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  // mkdtemp replaces the XXXXXX in place, hence the writable pattern string. When the system temp
  // directory cannot be found, /tmp is used; if mkdtemp fails, path_ stays empty, and callers test
  // for that.
  TempFolder() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "tavrel-try-XXXXXX").string();
    if (ec) pattern = "/tmp/tavrel-try-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, so the tree is removed exactly once.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The routes of `from`'s network map given to the PC in `to`; nothing when
// `from` does not exist.
bool CopyNetwork(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  // A folder without machine.json, or no folder at all, leaves the new PC's network as init made
  // it and counts as success.
  if (from.empty() || !std::filesystem::exists(from + "/machine.json", ec)) return true;
  // Opens a machine folder as an emulated PC without making it current; errors land in *error.
  auto open = [error](const std::string& folder) {
    std::unique_ptr<Platform::EmulatedPlatform> platform;
    std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(folder, error));
    if (m)
      platform =
          Platform::CreateEmulatedPlatform(m, Platform::ProcessKind::Native, "tavrelctl", error);
    return platform;
  };
  auto source = open(from);
  // The target is only opened when the source opened, so *error holds the first failure.
  auto target = source ? open(to) : nullptr;
  if (!target) return false;
  std::vector<Platform::NetworkMapEntry> map;
  if (int32_t e = source->network().GetMap(&map)) {
    *error = "cannot read the network map (error " + std::to_string(e) + ")";
    return false;
  }
  for (const auto& r : map) {
    const std::string key = r.host + (r.port ? ":" + std::to_string(r.port) : "");
    if (int32_t e = target->network().Map(key, r.address + ":" + std::to_string(r.toPort))) {
      *error = "cannot map " + key + " (error " + std::to_string(e) + ")";
      return false;
    }
  }
  // A disconnected source disconnects the copy too; a connected source leaves the target as init
  // made it.
  if (!source->network().IsConnected()) target->network().SetConnected(false);
  return true;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no reason given" : line;
}

// One profile's outcome: the JSON of the plain check and of the fix run, the last exit code and,
// when a run could not be judged, its reason.
struct ProfileRun {
  std::string profile;
  json check;
  json fix;
  int exitCode = -1;
  std::string error;
};

ProfileRun TryProfile(const std::string& ctl, const std::string& source, const std::string& profile,
                      const std::string& machineFolder) {
  ProfileRun run;
  run.profile = profile;
  // Each profile gets its own folder and PC, removed when this function returns, so no profile
  // sees another's repairs.
  TempFolder temp;
  if (temp.path().empty()) {
    run.error = "no temporary folder";
    return run;
  }
  const std::string pc = temp.path() + "/pc";
  // The new PC is made by a child run of this same program (ctl).
  ChildRun init =
      RunChild({ctl, "--machine", pc, "machine", "init", "--profile", profile}, temp.path());
  if (init.exitCode != 0) {
    run.error = "machine init: " + FirstLine(init.err);
    return run;
  }
  if (!CopyNetwork(machineFolder, pc, &run.error)) return run;
  // The PCs judge what the document does; its signature is verify's (a copy
  // with its base added is signed by no one).
  if (!SetMachineSignaturePolicy(pc, "off", &run.error)) return run;
  // Parses without exceptions. Unparsable output, or kCheckCouldNotStart, sets run.error to the
  // first line of stderr and leaves a null document; the exit code is returned either way.
  auto check = [&](std::vector<std::string> more, json* doc) {
    std::vector<std::string> argv = {ctl, "--machine", pc, "check", "--config", source, "--json"};
    argv.insert(argv.end(), more.begin(), more.end());
    ChildRun r = RunChild(argv, temp.path());
    *doc = json::parse(r.out, nullptr, false);
    if (doc->is_discarded() || r.exitCode == kCheckCouldNotStart) {
      run.error = FirstLine(r.err);
      *doc = json();
    }
    return r.exitCode;
  };
  // The plain check runs first on the fresh PC, so its states form the CHECK column. The fix run
  // is skipped when the check could not start or gave unusable output.
  run.exitCode = check({}, &run.check);
  if (run.exitCode == kCheckCouldNotStart || !run.error.empty()) return run;
  // run.exitCode ends as the fix run's code, and that code decides the verdict.
  run.exitCode = check({"--fix", "--yes"}, &run.fix);
  return run;
}

void PrintProfile(const ProfileRun& run, std::ostream& out) {
  out << "== " << run.profile << " ==\n";
  if (!run.error.empty()) {
    out << "could not run: " << run.error << "\n\n";
    return;
  }
  // The state of each row after the repairs, by its key.
  auto after = [&run](const char* part, const char* key) {
    std::map<std::string, std::string> states;
    for (const auto& e : run.fix.value(part, json::array()))
      states[e[key].is_string() ? e[key].get<std::string>() : e[key].dump()] = e.value("state", "");
    return states;
  };
  out << PadToColumns("CATEGORY", 15) << PadToColumns("CHECK", 9) << "AFTER FIX\n";
  auto categories = after("categories", "name");
  // operator[] on the map gives an empty AFTER FIX cell to a category the fix run did not list.
  for (const auto& c : run.check.value("categories", json::array()))
    out << PadToColumns(c.value("name", ""), 15) << PadToColumns(c.value("state", ""), 9)
        << categories[c.value("name", "")] << "\n";
  const json items = run.check.value("items", json::array());
  if (!items.empty()) {
    // The item column is the longest name in bytes plus two, at least 6: names of 4 and 11 bytes
    // give 13.
    size_t width = 6;
    for (const auto& i : items) width = std::max(width, i.value("name", "").size() + 2);
    auto fixed = after("items", "row");
    out << PadToColumns("ROW", 5) << PadToColumns("ITEM", width) << PadToColumns("CHECK", 9)
        << "AFTER FIX\n";
    for (const auto& i : items)
      out << PadToColumns(i["row"].dump(), 5) << PadToColumns(i.value("name", ""), width)
          << PadToColumns(i.value("state", ""), 9) << fixed[i["row"].dump()] << "\n";
  }
  // Counts the questions the fix run recorded; --yes answered each of them.
  const size_t questions = run.fix.value("questions", json::array()).size();
  if (questions)
    out << questions << (questions == 1 ? " question" : " questions") << " answered yes\n";
  // The verdict follows the fix run's exit code, not the plain check's.
  out << (run.exitCode == kCheckInOrder ? "in order after the repairs"
                                        : "not in order after the repairs")
      << "\n\n";
}

// The document with a base attribute from the URL it is served from (cut
// after its last "/", as the loader derives it), unless it has one.
std::string WithBase(const std::string& text, const std::string& url) {
  Config::XmlDocument doc(text);
  // A document with no checkitems root, or with a non-empty base already, comes back unchanged.
  if (!doc.FindElement("checkitems") || !doc.AttributeValue("base").empty()) return text;
  std::string base = url.find('/') == std::string::npos ? url : url.substr(0, url.rfind('/') + 1);
  std::string quoted;
  // Escapes the three characters that would end or break a double-quoted attribute value.
  for (char c : base) {
    if (c == '&')
      quoted += "&amp;";
    else if (c == '"')
      quoted += "&quot;";
    else if (c == '<')
      quoted += "&lt;";
    else
      quoted += c;
  }
  // The attribute goes right after the tag name, ahead of any existing ones, so <checkitems
  // version="1"> becomes <checkitems base="..." version="1">. The arithmetic takes ElementOffset
  // to point at the "<".
  const size_t at = doc.ElementOffset() + std::string_view("<checkitems").size();
  return text.substr(0, at) + " base=\"" + quoted + "\"" + text.substr(at);
}

}  // namespace

// Exits 2 when the file cannot be read, 1 with any finding and 0 otherwise. Findings go to `out`;
// the count and the signature description go to `err`.
int RunConfigLint(const std::string& file, const std::string& base,
                  const std::string& machineFolder, std::ostream& out, std::ostream& err) {
  std::string text;
  if (!ReadWholeFile(file, &text)) {
    err << "tavrelctl: cannot read " << file << "\n";
    return 2;
  }
  size_t count = 0;
  {
    // Scoped so that the probe's wait and the release of its PC finish before DescribeSignature is
    // called on the same machine folder.
    InstallerProbe probe(machineFolder);
    Linter linter(text, base, probe);
    for (const Finding& f : linter.Run()) {
      // Printed as file:line:column: kind: text, in Sorted's order.
      out << file << ":" << Where(text, f.offset) << " " << f.kind << ": " << f.text << "\n";
      ++count;
    }
  }
  err << file << ": " << count << (count == 1 ? " finding" : " findings") << "\n";
  // Not a finding: a draft is linted before it is signed.
  err << file << ": " << DescribeSignature(file, machineFolder) << "\n";
  return count ? 1 : 0;
}

// Exits 2 for a usage or setup problem before any PC is made, 1 when any profile fails to run or
// ends not in order after its repairs, and 0 when all profiles end in order.
int RunConfigTry(const std::string& ctl, const std::string& file, const std::string& base,
                 const std::vector<std::string>& profiles, bool asJson,
                 const std::string& machineFolder, std::ostream& out, std::ostream& err) {
  if (profiles.empty()) {
    err << "tavrelctl: config try needs --profiles NAME[,NAME...]\n";
    return 2;
  }
  // Every name is checked before the first PC is made, so a typo in the last name costs no runs.
  for (const auto& p : profiles) {
    Platform::MachineProfile profile;
    if (!Platform::Machine::BuiltinProfile(p, &profile)) {
      err << "tavrelctl: unknown profile " << p
          << " (built in: " << Platform::Machine::ProfileNames() << ")\n";
      return 2;
    }
  }
  // The source is either an http URL, which the children fetch themselves, or a local path that
  // must be readable here.
  std::string source = ConfigSourceOf(file);
  std::string text;
  if (!StartsWithHttp(source) && !ReadWholeFile(source, &text)) {
    err << "tavrelctl: cannot read " << file << "\n";
    return 2;
  }
  // A document read from a file has no base of its own: the copy the PCs
  // load carries the one its URL would give.
  TempFolder documentFolder;
  // A --base given with an http source is ignored; the loader derives the base from that URL.
  if (!base.empty() && !StartsWithHttp(source)) {
    const std::string copy = documentFolder.path() + "/document.xml";
    // Inside this block `out` is the copy's file, shadowing the report stream.
    std::ofstream out(copy, std::ios::binary);
    out << WithBase(text, base);
    out.close();
    // The stream's state after close tells whether the write worked; an empty folder path also
    // ends here.
    if (documentFolder.path().empty() || !out) {
      err << "tavrelctl: cannot write the document's copy with its base\n";
      return 2;
    }
    source = copy;
  }
  bool allInOrder = true;
  json report{{"profiles", json::array()}};
  for (const auto& p : profiles) {
    ProfileRun run = TryProfile(ctl, source, p, machineFolder);
    // One failing profile makes the overall result 1, yet every profile still runs.
    allInOrder = allInOrder && run.error.empty() && run.exitCode == kCheckInOrder;
    if (asJson) {
      json entry{{"profile", p}, {"check", run.check}, {"fix", run.fix}};
      if (!run.error.empty()) entry["error"] = run.error;
      report["profiles"].push_back(std::move(entry));
    } else {
      PrintProfile(run, out);
    }
  }
  // ordered_json keeps keys in insertion order. The replace handler substitutes invalid UTF-8
  // coming from the children's output instead of throwing.
  if (asJson) out << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return allInOrder ? 0 : 1;
}

}  // namespace Kestrane::Tools
