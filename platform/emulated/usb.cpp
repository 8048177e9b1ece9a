// The emulated PC's USB tree: a JSON document in the machine folder
// (state/usb.json), re-read when it changed and watched with inotify. A
// missing document is the default tree: one controller, its root hub with
// eight free ports.
//
//   {"format": 1, "controllers": [CONTROLLER, ...]}
//   CONTROLLER  {"hcd": 0..9 | null (default: its position), "interface": true,
//                "driverKey": "..." | null (the query fails), "rootHub": HUB}
//   HUB         {"ports": 1..255 (4), "connected": {"PORT": DEVICE, ...},
//                "open": true, "nodeInfo": true, "legacy": false, "busPowered": false}
//   DEVICE      {"id": "VVVV:PPPP", "status": 0..8 (1), "speed": 0..3 (2),
//                "fail": ["ex", "plain", "name"], "hub": HUB}
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/bounded_json.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "platform/usb_tree.h"

namespace Kestrane::Platform {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxDocument = 16u << 20;
constexpr int kMaxHubDepth = 16;

struct Parser {
  std::string error;
  uint16_t nextAddress = 1;

  bool Fail(const std::string& where, const std::string& what) {
    error = where + ": " + what;
    return false;
  }

  bool Flag(const json& o, const char* name, bool fallback, bool* out, const std::string& where) {
    auto it = o.find(name);
    if (it == o.end()) {
      *out = fallback;
      return true;
    }
    if (!it->is_boolean()) return Fail(where, std::string("\"") + name + "\" is true or false");
    *out = it->get<bool>();
    return true;
  }

  bool Number(const json& o, const char* name, int64_t low, int64_t high, int64_t fallback,
              int64_t* out, const std::string& where) {
    auto it = o.find(name);
    if (it == o.end()) {
      *out = fallback;
      return true;
    }
    if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high)
      return Fail(where, std::string("\"") + name + "\" is a whole number from " +
                             std::to_string(low) + " to " + std::to_string(high));
    *out = it->get<int64_t>();
    return true;
  }

  bool Hub(const json& o, const std::string& where, int depth, UsbTreeHub* hub) {
    if (!o.is_object()) return Fail(where, "a hub is an object");
    if (depth > kMaxHubDepth) return Fail(where, "hubs nested too deeply");
    int64_t ports = 0;
    bool open = true, nodeInfo = true;
    if (!Number(o, "ports", 1, 255, 4, &ports, where) || !Flag(o, "open", true, &open, where) ||
        !Flag(o, "nodeInfo", true, &nodeInfo, where) ||
        !Flag(o, "legacy", false, &hub->legacy, where) ||
        !Flag(o, "busPowered", false, &hub->busPowered, where))
      return false;
    hub->ports = uint8_t(ports);
    hub->openFails = !open;
    hub->nodeInfoFails = !nodeInfo;
    auto it = o.find("connected");
    if (it == o.end()) return true;
    if (!it->is_object()) return Fail(where, "\"connected\" maps port numbers to devices");
    for (const auto& [key, device] : it->items()) {
      char* end = nullptr;
      long port = std::strtol(key.c_str(), &end, 10);
      if (key.empty() || *end || port < 1 || port > ports)
        return Fail(where, "port \"" + key + "\" is not a port of this hub (1 to " +
                               std::to_string(ports) + ")");
      if (!Device(device, where + "." + std::to_string(port), depth,
                  &hub->connections[uint32_t(port)]))
        return false;
    }
    return true;
  }

  bool Device(const json& o, const std::string& where, int depth, UsbTreeConnection* c) {
    if (!o.is_object()) return Fail(where, "a device is an object");
    auto id = o.find("id");
    uint16_t vid = 0, pid = 0;
    if (id == o.end() || !id->is_string() || !ParseUsbId(id->get<std::string>(), &vid, &pid))
      return Fail(where, "\"id\" is VID:PID in hexadecimal, such as \"2F1A:0305\"");
    int64_t status = 0, speed = 0;
    if (!Number(o, "status", 0, 8, DeviceConnected, &status, where) ||
        !Number(o, "speed", 0, 3, UsbHighSpeed, &speed, where))
      return false;
    c->status = uint32_t(status);
    c->speed = uint8_t(speed);
    if (auto f = o.find("fail"); f != o.end()) {
      if (!f->is_array()) return Fail(where, "\"fail\" lists queries: \"ex\", \"plain\", \"name\"");
      for (const auto& q : *f) {
        const std::string s = q.is_string() ? q.get<std::string>() : "";
        if (s == "ex")
          c->exFails = true;
        else if (s == "plain")
          c->plainFails = true;
        else if (s == "name")
          c->nameFails = true;
        else
          return Fail(where, "\"fail\" lists queries: \"ex\", \"plain\", \"name\"");
      }
    }
    UsbDeviceDescriptor& d = c->descriptor;
    d.bLength = sizeof(UsbDeviceDescriptor);
    d.bDescriptorType = 1;
    d.bcdUSB = speed >= UsbSuperSpeed ? 0x0300 : 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vid;
    d.idProduct = pid;
    d.bcdDevice = 0x0100;
    d.bNumConfigurations = 1;
    c->address = status == DeviceConnected ? nextAddress++ : 0;
    if (auto h = o.find("hub"); h != o.end()) {
      d.bDeviceClass = 9;
      c->hub = std::make_unique<UsbTreeHub>();
      std::string location = where;
      if (!Hub(*h, where, depth + 1, c->hub.get())) return false;
      c->hub->name = UsbHubName(vid, pid, location);
    }
    return true;
  }

  bool Tree(std::string_view text, UsbTree* tree) {
    json doc = ParseBoundedJson(text);
    if (doc.is_discarded()) return Fail("usb.json", "not JSON");
    if (!doc.is_object()) return Fail("usb.json", "not an object");
    if (auto f = doc.find("format"); f != doc.end() && (!f->is_number_integer() || *f != 1))
      return Fail("usb.json", "format 1 is the one this build reads");
    auto cs = doc.find("controllers");
    if (cs == doc.end() || !cs->is_array()) return Fail("usb.json", "\"controllers\" is a list");
    int index = 0;
    for (const auto& o : *cs) {
      const std::string where = std::to_string(index);
      if (!o.is_object()) return Fail(where, "a controller is an object");
      UsbTreeController c;
      auto hcd = o.find("hcd");
      if (hcd == o.end()) {
        c.hcd = index < 10 ? index : -1;
      } else if (hcd->is_null()) {
        c.hcd = -1;
      } else {
        int64_t n = 0;
        if (!Number(o, "hcd", 0, 9, 0, &n, where)) return false;
        c.hcd = int(n);
        for (const auto& other : tree->controllers)
          if (other.hcd == c.hcd) return Fail(where, "HCD" + std::to_string(n) + " is taken");
      }
      bool iface = true;
      if (!Flag(o, "interface", true, &iface, where)) return false;
      if (iface)
        c.interfacePath = u"\\\\?\\PCI#VEN_8086&DEV_A36D#TAVREL&" + W(std::to_string(index)) +
                          u"#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
      auto key = o.find("driverKey");
      if (key == o.end())
        c.driverKey = UsbControllerDriverKey(index);
      else if (key->is_string())
        c.driverKey = W(key->get<std::string>());
      else if (!key->is_null())
        return Fail(where, "\"driverKey\" is a text or null");
      auto root = o.find("rootHub");
      if (root == o.end()) return Fail(where, "\"rootHub\" is missing");
      nextAddress = 1;
      if (!Hub(*root, where, 0, &c.rootHub)) return false;
      c.rootHub.name = UsbRootHubName(index);
      tree->controllers.push_back(std::move(c));
      ++index;
    }
    return true;
  }
};

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const Stamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool ReadAll(const std::string& path, std::string* text, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text->size() + size_t(n) > kMaxDocument) {
      *err = n < 0 ? errno : (n == 0 ? 0 : EFBIG);
      ::close(fd);
      return n == 0;
    }
    text->append(buf, size_t(n));
  }
}

// Calls back once per write, rename or removal of the document.
class InotifyWatch final : public UsbWatch {
 public:
  static int32_t Start(const std::string& documentPath, Usb::ChangeCallback onChange,
                       std::unique_ptr<UsbWatch>* out) {
    const size_t slash = documentPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : documentPath.substr(0, slash);
    const std::string name = documentPath.substr(slash == std::string::npos ? 0 : slash + 1);
    int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino < 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (::inotify_add_watch(ino, dir.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
      int e = errno;
      ::close(ino);
      return e == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
      ::close(ino);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    out->reset(new InotifyWatch(ino, stop, name, std::move(onChange)));
    return ERROR_SUCCESS;
  }

  ~InotifyWatch() override {
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    ::close(ino_);
    ::close(stop_);
  }

 private:
  InotifyWatch(int ino, int stop, std::string name, Usb::ChangeCallback onChange)
      : ino_(ino), stop_(stop), name_(std::move(name)), onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{ino_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      for (;;) {
        ssize_t n = ::read(ino_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + e->len;
          if (e->len && name_ == e->name) onChange_(DBT_DEVNODES_CHANGED, 0);
        }
      }
    }
  }

  int ino_, stop_;
  std::string name_;
  Usb::ChangeCallback onChange_;
  std::thread thread_;
};

class DocumentSource final : public UsbTreeSource {
 public:
  explicit DocumentSource(std::string path) : path_(std::move(path)) {}

  std::shared_ptr<const UsbTree> Snapshot() override {
    std::lock_guard lock(mutex_);
    Stamp now;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      now.exists = true;
      now.dev = st.st_dev;
      now.ino = st.st_ino;
      now.size = st.st_size;
      now.mtime = st.st_mtim;
      now.ctime = st.st_ctim;
    }
    if (known_ && now == stamp_) return tree_;
    stamp_ = now;
    known_ = true;
    tree_ = nullptr;
    std::string text;
    int err = 0;
    if (!now.exists) {
      text = DefaultUsbDocument();
    } else if (!ReadAll(path_, &text, &err)) {
      known_ = err != ENOENT;  // removed meanwhile: look again next time
      if (err == ENOENT)
        text = DefaultUsbDocument();
      else
        return nullptr;
    }
    auto tree = std::make_shared<UsbTree>();
    std::string error;
    // A damaged document has no devices; tavrelctl usb list names the fault.
    if (ParseUsbDocument(text, tree.get(), &error)) tree_ = std::move(tree);
    return tree_;
  }

  int32_t Watch(Usb::ChangeCallback onChange, std::unique_ptr<UsbWatch>* watch) override {
    return InotifyWatch::Start(path_, std::move(onChange), watch);
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  bool known_ = false;
  Stamp stamp_;
  std::shared_ptr<const UsbTree> tree_;
};

}  // namespace

bool ParseUsbId(std::string_view text, uint16_t* vendor, uint16_t* product) {
  if (text.size() != 9 || text[4] != ':') return false;
  uint32_t v[2] = {0, 0};
  for (int part = 0; part < 2; ++part)
    for (size_t i = 0; i < 4; ++i) {
      char ch = text[size_t(part) * 5 + i];
      int d = ch >= '0' && ch <= '9'   ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v[part] = v[part] * 16 + uint32_t(d);
    }
  *vendor = uint16_t(v[0]);
  *product = uint16_t(v[1]);
  return true;
}

bool ParseUsbDocument(std::string_view text, UsbTree* tree, std::string* error) {
  Parser p;
  tree->controllers.clear();
  if (p.Tree(text, tree)) return true;
  tree->controllers.clear();
  if (error) *error = p.error;
  return false;
}

std::string DefaultUsbDocument() {
  return R"({"format": 1, "controllers": [{"hcd": 0, "rootHub": {"ports": 8}}]})"
         "\n";
}

std::unique_ptr<Usb> CreateEmulatedUsb(const std::string& documentPath) {
  return CreateTreeUsb(std::make_unique<DocumentSource>(documentPath));
}

}  // namespace Kestrane::Platform
