/*
 * Runs the usb subcommands on a JSON tree document kept on the host. Run picks the verb; plug and
 * hub add check their arguments first. Every verb that reaches the document goes through Locked,
 * which takes an exclusive lock, loads and validates the document into doc_, and then runs the
 * verb's body. Hub turns dotted paths into hub objects, and PlugInto fills the lowest free port.
 * FindDevice walks the tree for unplug. For writing verbs, the edited JSON is validated again
 * before it replaces the file, so an edit the parser rejects is never saved.
 */
#include "tools/tavrelctl/usb_command.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/bounded_json.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "platform/usb_tree.h"

namespace Kestrane::Tools {

namespace {

using json = nlohmann::json;
using Platform::AsciiUpper;

// Holds an exclusive flock on the lock file for as long as it lives; closing the descriptor in the
// destructor releases it.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // A signal that interrupts the wait makes flock fail with EINTR, so the call is repeated.
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Ports of a hub in number order (the document keeps them as text keys).
std::vector<uint32_t> Ports(const json& hub) {
  std::vector<uint32_t> ports;
  // Keys are decimal text, so as text "10" sorts before "2"; converting them and sorting
  // numerically gives 2, then 10.
  if (auto c = hub.find("connected"); c != hub.end())
    for (const auto& [key, _] : c->items()) ports.push_back(uint32_t(std::stoul(key)));
  std::sort(ports.begin(), ports.end());
  return ports;
}

// A hub without a "ports" field counts as having 4 ports.
int PortCount(const json& hub) { return hub.value("ports", 4); }

class Command {
 public:
  Command(std::string path, std::ostream& out, std::ostream& err)
      : path_(std::move(path)), out_(out), err_(err) {}

  // list and unplug need an exact word count. Any other shape prints usage and answers 1.
  int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string& verb = args[0];
    // Only list passes false, so it reads under the lock but never rewrites the file.
    if (verb == "list" && args.size() == 1) return Locked([&] { return List(); }, false);
    if (verb == "plug") return Plug(args);
    if (verb == "unplug" && args.size() == 2) return Locked([&] { return Unplug(args[1]); }, true);
    if (verb == "hub" && args.size() >= 2 && args[1] == "add") return HubAdd(args);
    return Usage();
  }

 private:
  int Usage() {
    err_ << "usage: tavrelctl usb list | plug VID:PID [--hub PATH] | unplug VID:PID|PATH |\n"
            "                     hub add [--hub PATH] [--ports N] [--id VID:PID]\n"
            "PATH is the controller's position, then port numbers: 0, 0.3, 0.3.1\n";
    return 1;
  }

  int Fail(const std::string& message) {
    err_ << "tavrelctl: " << message << "\n";
    return 1;
  }

  // Reads, runs `body` and, when it changed the document, writes it back, all
  // under the document's lock.
  template <typename F>
  int Locked(F body, bool writes) {
    // The lock is taken on a separate file, not the document, so the document can be replaced
    // while the lock is held.
    FileLock lock(path_ + ".lock");
    if (!lock.ok()) return Fail(path_ + ".lock: " + std::strerror(errno));
    std::string text;
    std::ifstream in(path_, std::ios::binary);
    // A document that cannot be opened is treated as the default tree, so the first writing
    // command creates the file.
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
    } else {
      text = Platform::DefaultUsbDocument();
    }
    Platform::UsbTree tree;
    std::string error;
    if (!Platform::ParseUsbDocument(text, &tree, &error)) return Fail(path_ + ": " + error);
    // Checked above, so it is JSON and no deeper than the bound.
    doc_ = Platform::ParseBoundedJson(text);
    int code = body();
    // Until this point edits exist only in doc_; a failing body or a read-only verb leaves the
    // file untouched.
    if (code != 0 || !writes) return code;
    const std::string updated = doc_.dump(2) + "\n";
    // The edited tree goes through the same parser as on load, so a result it would reject is not
    // written.
    if (!Platform::ParseUsbDocument(updated, &tree, &error)) return Fail(error);
    if (int32_t e = Platform::WriteHostFileAtomically(path_, updated))
      return Fail(path_ + ": cannot be written (error " + std::to_string(e) + ")");
    return 0;
  }

  // The hub at PATH; null with a message when there is none.
  json* Hub(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream s(path);
    for (std::string p; std::getline(s, p, '.');) parts.push_back(p);
    auto number = [](const std::string& t, unsigned long* n) {
      if (t.empty() || t.size() > 3 || !std::all_of(t.begin(), t.end(), ::isdigit)) return false;
      *n = std::stoul(t);
      return true;
    };
    unsigned long n = 0;
    auto& controllers = doc_["controllers"];
    if (parts.empty() || !number(parts[0], &n) || n >= controllers.size()) {
      Fail("no controller " + path);
      return nullptr;
    }
    json* hub = &controllers[n]["rootHub"];
    for (size_t i = 1; i < parts.size(); ++i) {
      json* next = nullptr;
      if (number(parts[i], &n) && hub->contains("connected")) {
        auto& c = (*hub)["connected"];
        if (auto it = c.find(std::to_string(n)); it != c.end() && it->contains("hub"))
          next = &(*it)["hub"];
      }
      if (!next) {
        Fail("no hub at " + path);
        return nullptr;
      }
      hub = next;
    }
    return hub;
  }

  // Plugs `device` into the hub's first free port; answers its path.
  int PlugInto(const std::string& hubPath, json device, std::string* at) {
    // Free ports are those from 1 to PortCount that have no key in "connected". With ports 1 and 3
    // taken on hub "0", the device goes to port 2 and at becomes "0.2".
    json* hub = Hub(hubPath);
    if (!hub) return 1;
    std::vector<uint32_t> used = Ports(*hub);
    for (int port = 1; port <= PortCount(*hub); ++port) {
      if (std::find(used.begin(), used.end(), uint32_t(port)) != used.end()) continue;
      (*hub)["connected"][std::to_string(port)] = std::move(device);
      *at = hubPath + "." + std::to_string(port);
      return 0;
    }
    return Fail("hub " + hubPath + " has no free port");
  }

  // Matches only when the flag is followed by a word, which it consumes by advancing *i. A
  // trailing "--hub" without a value falls through, and the caller then treats it as a stray
  // option.
  static bool Option(const std::vector<std::string>& args, size_t* i, const char* name,
                     std::string* value) {
    if (args[*i] != name || *i + 1 >= args.size()) return false;
    *value = args[++*i];
    return true;
  }

  int Plug(const std::vector<std::string>& args) {
    std::string id, hub = "0";
    for (size_t i = 1; i < args.size(); ++i) {
      if (Option(args, &i, "--hub", &hub)) continue;
      // A second id, or any word starting with "--" other than a complete --hub, is a usage error.
      if (!id.empty() || args[i].rfind("--", 0) == 0) return Usage();
      id = args[i];
    }
    if (id.empty()) return Usage();
    uint16_t vid, pid;
    // The id is checked before the lock is taken, so a malformed id never touches the document.
    if (!Platform::ParseUsbId(id, &vid, &pid))
      return Fail("\"" + id + "\" is not VID:PID, such as 2F1A:0305");
    return Locked(
        [&] {
          std::string at;
          // Ids are stored in upper case, the form that list and unplug print.
          if (int e = PlugInto(hub, json{{"id", AsciiUpper(id)}}, &at)) return e;
          out_ << "plugged " << AsciiUpper(id) << " at " << at << "\n";
          return 0;
        },
        true);
  }

  int HubAdd(const std::vector<std::string>& args) {
    // Defaults: the new hub goes on controller 0's root hub, with 4 ports and this id.
    std::string hub = "0", ports = "4", id = "05E3:0610";
    for (size_t i = 2; i < args.size(); ++i) {
      if (Option(args, &i, "--hub", &hub) || Option(args, &i, "--ports", &ports) ||
          Option(args, &i, "--id", &id))
        continue;
      return Usage();
    }
    uint16_t vid, pid;
    if (!Platform::ParseUsbId(id, &vid, &pid))
      return Fail("\"" + id + "\" is not VID:PID, such as 05E3:0610");
    char* end = nullptr;
    long n = std::strtol(ports.c_str(), &end, 10);
    // A non-nul *end rejects trailing text such as "4x"; the accepted range is 1 to 255.
    if (ports.empty() || *end || n < 1 || n > 255) return Fail("--ports is 1 to 255");
    return Locked(
        [&] {
          std::string at;
          // The new device carries a hub object holding only its port count, so later paths such
          // as "0.2.1" can descend into it.
          json device = {{"id", AsciiUpper(id)}, {"hub", {{"ports", n}}}};
          if (int e = PlugInto(hub, std::move(device), &at)) return e;
          out_ << "hub " << AsciiUpper(id) << " with " << n << " ports at " << at << "\n";
          return 0;
        },
        true);
  }

  // Depth first, ports in order, as the program's walk meets them.
  bool FindDevice(json& hub, const std::string& path, const std::string& id, json** parent,
                  std::string* port, std::string* at) {
    // The same string is compared both as an id and as a full path, so "0.3" finds the device at
    // that port and "2F1A:0305" finds the first device with that id. On a match, it hands back the
    // parent's "connected" object and the port key, so the caller can erase the entry.
    for (uint32_t p : Ports(hub)) {
      json& device = hub["connected"][std::to_string(p)];
      const std::string here = path + "." + std::to_string(p);
      if (AsciiUpper(device.value("id", "")) == id || here == id) {
        *parent = &hub["connected"];
        *port = std::to_string(p);
        *at = here;
        return true;
      }
      // The search descends into a hub only when the hub itself did not match; erasing a matched
      // hub removes everything below it.
      if (device.contains("hub") && FindDevice(device["hub"], here, id, parent, port, at))
        return true;
    }
    return false;
  }

  int Unplug(const std::string& what) {
    const std::string id = AsciiUpper(what);
    uint16_t vid, pid;
    // byId only chooses the failure message; the search tries the word as both an id and a path
    // either way.
    const bool byId = Platform::ParseUsbId(what, &vid, &pid);
    auto& controllers = doc_["controllers"];
    for (size_t c = 0; c < controllers.size(); ++c) {
      json* parent = nullptr;
      std::string port, at;
      // Controllers are searched in order, and the first match on any of them wins.
      if (FindDevice(controllers[c]["rootHub"], std::to_string(c), id, &parent, &port, &at)) {
        // The id is read before erase, because erase destroys the entry that parent points into.
        out_ << "unplugged " << AsciiUpper((*parent)[port].value("id", "")) << " from " << at
             << "\n";
        parent->erase(port);
        return 0;
      }
    }
    return Fail(std::string(byId ? "no device " : "nothing at ") + what);
  }

  // Prints one line per device, such as "0.3  05E3:0610  hub, 4 ports", and then recurses, so
  // "0.3.1" follows directly under it.
  void ListHub(const json& hub, const std::string& path) {
    for (uint32_t p : Ports(hub)) {
      const json& device = hub["connected"][std::to_string(p)];
      const std::string here = path + "." + std::to_string(p);
      out_ << here << "  " << AsciiUpper(device.value("id", ""));
      if (device.contains("hub")) out_ << "  hub, " << PortCount(device["hub"]) << " ports";
      // A missing status counts as 1 and is not printed.
      if (device.value("status", 1) != 1) out_ << "  status " << device.value("status", 1);
      out_ << "\n";
      if (device.contains("hub")) ListHub(device["hub"], here);
    }
  }

  int List() {
    const auto& controllers = doc_["controllers"];
    for (size_t c = 0; c < controllers.size(); ++c) {
      const json& hc = controllers[c];
      out_ << c << "  controller";
      // Without an "hcd" field, controllers 0 to 9 show their own position (controller 2 prints "
      // HCD2"). An explicit null hides the number, and an explicit number replaces it.
      const bool hasHcd = !hc.contains("hcd") ? c < 10 : !hc["hcd"].is_null();
      if (hasHcd) out_ << " HCD" << (hc.contains("hcd") ? hc["hcd"].get<int>() : int(c));
      out_ << ", root hub, " << PortCount(hc["rootHub"]) << " ports\n";
      ListHub(hc["rootHub"], std::to_string(c));
    }
    return 0;
  }

  std::string path_;
  std::ostream& out_;
  std::ostream& err_;
  json doc_;
};

}  // namespace

int RunUsbCommand(const std::string& documentPath, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err) {
  // Each call builds a fresh Command, so nothing carries over between calls.
  return Command(documentPath, out, err).Run(args);
}

}  // namespace Kestrane::Tools
