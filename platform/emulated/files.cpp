// Files on the emulated drive. Windows paths are mapped onto the drive folder
// with the platform's case-insensitive name matching; Z: and paths starting
// with "/" reach the host as they are.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/emulated/backends.h"
#include "platform/emulated/elf_version.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

thread_local bool t_redirectionDisabled = false;

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingRenames[] = u"PendingFileRenameOperations";

std::vector<WString> SplitComponents(WStringView rest) {
  std::vector<WString> out;
  WString cur;
  for (char16_t c : rest) {
    if (c == u'\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int32_t ErrnoToWin32(int e, const std::string& path) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      auto parent = std::filesystem::path(path).parent_path();
      struct stat st;
      return (!parent.empty() && ::stat(parent.c_str(), &st) != 0) ? ERROR_PATH_NOT_FOUND
                                                                   : ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    default:
      return 1117;  // ERROR_IO_DEVICE
  }
}

// Names the platform refuses.
bool ValidComponent(WStringView c) {
  for (char16_t ch : c)
    if (ch < 32 || ch == u'<' || ch == u'>' || ch == u':' || ch == u'"' || ch == u'|' ||
        ch == u'?' || ch == u'*')
      return false;
  return true;
}

class EmulatedFiles final : public Files {
 public:
  EmulatedFiles(FilesOptions options, Registry& registry)
      : options_(std::move(options)), registry_(registry) {}

  int32_t MapPath(WStringView path, std::string* hostPath) override {
    if (!path.empty() && path[0] == u'/') {
      *hostPath = WideToUtf8(path);
      return ERROR_SUCCESS;
    }
    WString p(path);
    if (StartsWithNoCase(p, u"\\\\?\\") || StartsWithNoCase(p, u"\\??\\")) p.erase(0, 4);
    if (p.size() >= 2 && (p[0] == u'\\' || p[0] == u'/') && (p[1] == u'\\' || p[1] == u'/'))
      return ERROR_BAD_NETPATH;
    if (p.size() < 2 || p[1] != u':') {
      if (!p.empty() && (p[0] == u'\\' || p[0] == u'/'))
        p = u"C:" + p;
      else
        p = PathFolder(options_.moduleFileName) + u"\\" + p;
    }
    WString c = CanonicalizePath(p);
    char16_t drive = FoldChar(c[0]);
    WString rest = c.size() > 3 ? c.substr(3) : WString();
    std::vector<WString> comps = SplitComponents(rest);
    for (auto& comp : comps)
      if (!ValidComponent(comp)) return ERROR_INVALID_NAME;
    if (drive == u'Z') {
      std::string out = "/";
      for (size_t i = 0; i < comps.size(); ++i) out += (i ? "/" : "") + WideToUtf8(comps[i]);
      *hostPath = out;
      return ERROR_SUCCESS;
    }
    if (drive != u'C') return ERROR_PATH_NOT_FOUND;
    Redirect(comps);
    *hostPath = Resolve(comps);
    return ERROR_SUCCESS;
  }

  WString ModuleFileName() override { return options_.moduleFileName; }

  WString CurrentDirectory() override {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec || cwd.empty()) return u"C:\\";
    std::string drive = options_.driveC;
    while (drive.size() > 1 && drive.back() == '/') drive.pop_back();
    WString out;
    if (cwd == drive || (cwd.size() > drive.size() && cwd.compare(0, drive.size(), drive) == 0 &&
                         cwd[drive.size()] == '/')) {
      out = u"C:" + Utf8ToWide(cwd.substr(drive.size()));
    } else {
      out = u"Z:" + Utf8ToWide(cwd);
    }
    for (auto& ch : out)
      if (ch == u'/') ch = u'\\';
    if (out.size() == 2) out += u'\\';
    return out;
  }

  uint32_t GetAttributes(WStringView path) override {
    std::string host;
    if (MapPath(path, &host) != 0) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  }

  int32_t ReadFile(WStringView path, std::string* bytes) override {
    std::string host;
    if (int32_t e = MapPath(path, &host)) return e;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoToWin32(errno, host);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return ERROR_ACCESS_DENIED;
    }
    bytes->clear();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return ErrnoToWin32(e, host);
      }
      if (n == 0) break;
      bytes->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ERROR_SUCCESS;
  }

  int32_t WriteFile(WStringView path, std::string_view bytes) override {
    std::string host;
    if (int32_t e = MapPath(path, &host)) return e;
    return WriteHostFileAtomically(host, bytes);
  }

  int32_t CreateDirectory(WStringView path) override {
    std::string host;
    if (int32_t e = MapPath(path, &host)) return e;
    struct stat st;
    if (::stat(host.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    return ec ? ErrnoToWin32(ec.value(), host) : ERROR_SUCCESS;
  }

  int32_t DeleteFile(WStringView path) override {
    std::string host;
    if (int32_t e = MapPath(path, &host)) return e;
    struct stat st;
    if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    return ::unlink(host.c_str()) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno, host);
  }

  int32_t DeleteTree(WStringView path) override {
    std::string host;
    if (int32_t e = MapPath(path, &host)) return e;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return ErrnoToWin32(errno, host);
    std::error_code ec;
    std::filesystem::remove_all(host, ec);
    return ec ? ErrnoToWin32(ec.value(), host) : ERROR_SUCCESS;
  }

  int32_t MoveFile(WStringView from, WStringView to, uint32_t flags) override {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return RecordPendingMove(from, to, flags);
    std::string src, dst;
    if (int32_t e = MapPath(from, &src)) return e;
    if (to.empty()) return ERROR_INVALID_PARAMETER;
    if (int32_t e = MapPath(to, &dst)) return e;
    return MoveHost(src, dst, flags);
  }

  int32_t GetFileVersion(WStringView path, FileVersion* out) override {
    std::string host;
    if (int32_t e = MapPath(path, &host)) return e;
    return ReadFileVersion(host, out);
  }

  bool SetThreadRedirection(bool enabled) override {
    bool was = !t_redirectionDisabled;
    t_redirectionDisabled = !enabled;
    return was;
  }

  int32_t ApplyPendingMoves(std::vector<std::string>* log) {
    std::unique_ptr<RegistryKey> key;
    int32_t e = registry_.OpenKey(Hive::LocalMachine, kSessionManager,
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
    uint32_t type = 0, size = 0;
    e = key->QueryValue(kPendingRenames, &type, nullptr, &size);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (e) return e;
    std::vector<uint8_t> data(size);
    if ((e = key->QueryValue(kPendingRenames, &type, data.data(), &size))) return e;
    auto entries = SplitPairs(data);
    // Redirection is a per-program matter; the boot-time mover sees the real folders.
    bool was = SetThreadRedirection(false);
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
      WString src = StripNtPrefix(entries[i]);
      WString dst = entries[i + 1];
      uint32_t flags = 0;
      if (!dst.empty() && dst[0] == u'!') {
        flags |= MOVEFILE_REPLACE_EXISTING;
        dst.erase(0, 1);
      }
      dst = StripNtPrefix(dst);
      int32_t r;
      if (dst.empty()) {
        r = (GetAttributes(src) & FILE_ATTRIBUTE_DIRECTORY) &&
                    GetAttributes(src) != INVALID_FILE_ATTRIBUTES
                ? DeleteTree(src)
                : DeleteFile(src);
      } else {
        std::string s, d;
        r = MapPath(src, &s);
        if (!r) r = MapPath(dst, &d);
        if (!r) r = MoveHost(s, d, flags | MOVEFILE_COPY_ALLOWED);
      }
      if (log)
        log->push_back(WideToUtf8(src) + (dst.empty() ? " deleted" : " -> " + WideToUtf8(dst)) +
                       (r ? " failed (error " + std::to_string(r) + ")" : ""));
    }
    SetThreadRedirection(was);
    return key->DeleteValue(kPendingRenames);
  }

 private:
  static constexpr int32_t ERROR_BAD_NETPATH = 53;

  void Redirect(std::vector<WString>& comps) const {
    if (!options_.wow64 || comps.size() < 2 || !EqualsNoCase(comps[0], u"Windows")) return;
    if (EqualsNoCase(comps[1], u"Sysnative")) {
      comps[1] = u"System32";
      return;
    }
    if (t_redirectionDisabled || !EqualsNoCase(comps[1], u"System32")) return;
    // Folders that stay shared between the two views.
    if (comps.size() >= 3) {
      for (const char16_t* exempt :
           {u"catroot", u"catroot2", u"driverstore", u"logfiles", u"spool"})
        if (EqualsNoCase(comps[2], exempt)) return;
      if (comps.size() >= 4 && EqualsNoCase(comps[2], u"drivers") && EqualsNoCase(comps[3], u"etc"))
        return;
    }
    comps[1] = u"SysWOW64";
  }

  std::string Resolve(const std::vector<WString>& comps) const {
    std::string path = options_.driveC;
    bool exists = true;
    for (const auto& comp : comps) {
      std::string name = WideToUtf8(comp);
      if (exists) {
        struct stat st;
        std::string exact = path + "/" + name;
        if (::lstat(exact.c_str(), &st) == 0) {
          path = exact;
          continue;
        }
        std::string found;
        if (DIR* d = ::opendir(path.c_str())) {
          while (dirent* ent = ::readdir(d)) {
            if (EqualsNoCase(Utf8ToWide(ent->d_name), comp)) {
              found = ent->d_name;
              break;
            }
          }
          ::closedir(d);
        }
        if (!found.empty()) {
          path += "/" + found;
          continue;
        }
        exists = false;
      }
      path += "/" + name;
    }
    return path;
  }

  static int32_t MoveHost(const std::string& src, const std::string& dst, uint32_t flags) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return ErrnoToWin32(errno, src);
    if (::lstat(dst.c_str(), &st) == 0 && !(flags & MOVEFILE_REPLACE_EXISTING))
      return ERROR_ALREADY_EXISTS;
    if (::rename(src.c_str(), dst.c_str()) == 0) return ERROR_SUCCESS;
    if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED)) return ErrnoToWin32(errno, dst);
    std::error_code ec;
    std::filesystem::copy(src, dst,
                          std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::recursive,
                          ec);
    if (ec) return ErrnoToWin32(ec.value(), dst);
    std::filesystem::remove_all(src, ec);
    return ERROR_SUCCESS;
  }

  int32_t RecordPendingMove(WStringView from, WStringView to, uint32_t flags) {
    WString src = u"\\??\\" + CanonicalizePath(from);
    WString dst;
    if (!to.empty())
      dst = WString((flags & MOVEFILE_REPLACE_EXISTING) ? u"!" : u"") + u"\\??\\" +
            CanonicalizePath(to);
    return registry_.Transact([&]() -> int32_t {
      std::unique_ptr<RegistryKey> key;
      int32_t e = registry_.CreateKey(Hive::LocalMachine, kSessionManager,
                                      KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
      if (e) return e;
      std::vector<WString> entries;
      uint32_t type = 0, size = 0;
      if (key->QueryValue(kPendingRenames, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<uint8_t> data(size);
        if (key->QueryValue(kPendingRenames, &type, data.data(), &size) == ERROR_SUCCESS)
          entries = SplitPairs(data);
      }
      entries.push_back(src);
      entries.push_back(dst);
      const std::vector<uint8_t> out = RegMultiStringData(entries);
      return key->SetValue(kPendingRenames, REG_MULTI_SZ, out.data(),
                           static_cast<uint32_t>(out.size()));
    });
  }

  // The value holds pairs whose second string may be empty (a deletion), so
  // the strings are read by the data's length, not up to the first empty one.
  static std::vector<WString> SplitPairs(const std::vector<uint8_t>& data) {
    std::vector<WString> out;
    WString cur;
    size_t n = data.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      if (c == 0) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) out.push_back(cur);
    // Drop the list terminator, keeping whole pairs.
    while (out.size() % 2 && !out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  static WString StripNtPrefix(WString s) {
    if (StartsWithNoCase(s, u"\\??\\")) s.erase(0, 4);
    return s;
  }

  FilesOptions options_;
  Registry& registry_;
};

}  // namespace

int32_t WriteHostFileAtomically(const std::string& host, std::string_view bytes) {
  // A name of its own per write, so threads and processes writing the same
  // file at once never share a temporary file.
  static std::atomic<uint64_t> counter{0};
  std::string tmp =
      host + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoToWin32(errno, host);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return ErrnoToWin32(e, host);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoToWin32(e, host);
  }
  if (::rename(tmp.c_str(), host.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoToWin32(e, host);
  }
  return ERROR_SUCCESS;
}

std::unique_ptr<Files> CreateEmulatedFiles(const FilesOptions& options, Registry& registry) {
  return std::make_unique<EmulatedFiles>(options, registry);
}

int32_t ApplyPendingFileMoves(Files& files, std::vector<std::string>* log) {
  auto* emulated = dynamic_cast<EmulatedFiles*>(&files);
  return emulated ? emulated->ApplyPendingMoves(log) : ERROR_INVALID_PARAMETER;
}

}  // namespace Kestrane::Platform
