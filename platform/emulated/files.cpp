// Files on the emulated drive. Windows paths are mapped onto the drive folder
// with the platform's case-insensitive name matching; Z: and paths starting
// with "/" reach the host as they are.
//
// What the platform's file system refuses on the drive (read-only files,
// files held by running programs, C:\Windows for a user without
// administrator rights) comes from the machine's file state store, never from
// the host's mode bits: CI runs as root. Host paths outside the drive keep the
// host's own rules (their read-only flag is the owner's write bit).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/emulated/backends.h"
#include "platform/emulated/elf_version.h"
#include "platform/emulated/file_states.h"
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

// Attributes the drive keeps for a file; the others are the file system's own.
constexpr uint32_t kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// What a caller wants from an existing file, for the refusal rules below.
enum class Access { Read, Write, Delete, RenameSource, ReplaceTarget };

// The platform's answer to an access of an existing file in `state`, in the
// order it checks: the file system looks at the attributes when the file is
// opened, before the share check (writing a read-only file that a program
// holds answers ERROR_ACCESS_DENIED); DeleteFileW opens for DELETE access
// (the share check: ERROR_SHARING_VIOLATION when held without sharing) and
// only then marks the file for deletion, which a read-only file or a running
// program's image refuses with ERROR_ACCESS_DENIED. A running image (Open)
// shares reading and deleting but never writing: writes answer
// ERROR_SHARING_VIOLATION, renames go through. A file held without sharing
// (Exclusive) refuses every open: ERROR_SHARING_VIOLATION. A replacing move
// onto a file in use or read-only answers ERROR_ACCESS_DENIED, as NTFS does
// for the target of a rename. Attributes themselves stay readable and
// writable whatever the hold: they are not subject to sharing.
int32_t Refusal(Access access, const FileState& state) {
  const bool readOnly = state.attributes & FILE_ATTRIBUTE_READONLY;
  switch (access) {
    case Access::Read:
      return state.lock == FileLock::Exclusive ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
    case Access::Write:
      if (readOnly) return ERROR_ACCESS_DENIED;
      return state.lock != FileLock::None ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
    case Access::Delete:
      if (state.lock == FileLock::Exclusive) return ERROR_SHARING_VIOLATION;
      return readOnly || state.lock == FileLock::Open ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    case Access::RenameSource:
      return state.lock == FileLock::Exclusive ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
    case Access::ReplaceTarget:
      return readOnly || state.lock != FileLock::None ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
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
      : options_(std::move(options)), registry_(registry), store_(options_.stateFile) {
    while (options_.driveC.size() > 1 && options_.driveC.back() == '/') options_.driveC.pop_back();
  }

  // A path as the state rules see it: its host path and, on the drive, its
  // key in the store.
  struct Place {
    std::string host;
    bool drive = false;
    std::string key;
  };
  int32_t Locate(WStringView path, Place* place) {
    if (int32_t e = MapPath(path, &place->host)) return e;
    place->drive = DriveKey(place->host, &place->key);
    return ERROR_SUCCESS;
  }

  FileStateStore& store() { return store_; }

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
    Place p;
    if (Locate(path, &p) != 0) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (::stat(p.host.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
    if (!p.drive) {
      if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
      return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    }
    FileState state;
    store_.Get(p.key, &state);  // an unreadable store shows the defaults
    const uint32_t kept = state.attributes & kKeptAttributes;
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | kept;
    return kept ? kept : FILE_ATTRIBUTE_NORMAL;
  }

  int32_t SetAttributes(WStringView path, uint32_t attributes) override {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    struct stat st;
    if (::stat(p.host.c_str(), &st) != 0) return ErrnoToWin32(errno, p.host);
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (!p.drive) {
      mode_t mode =
          readOnly ? st.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) : st.st_mode | S_IWUSR;
      return ::chmod(p.host.c_str(), mode & 07777) == 0 ? ERROR_SUCCESS
                                                        : ErrnoToWin32(errno, p.host);
    }
    if (RightsDenied(p.key, false)) return ERROR_ACCESS_DENIED;
    return store_.Guarded([&]() -> int32_t {
      FileState state;
      if (int32_t e = store_.Get(p.key, &state)) return e;
      state.attributes = attributes & kKeptAttributes;
      return store_.Put(p.key, state);
    });
  }

  int32_t CheckWriteAccess(WStringView path) override {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    if (!p.drive) {
      int fd = ::open(p.host.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) return ErrnoToWin32(errno, p.host);
      ::close(fd);
      return ERROR_SUCCESS;
    }
    struct stat st;
    if (::stat(p.host.c_str(), &st) != 0) return ErrnoToWin32(errno, p.host);
    if (S_ISDIR(st.st_mode) || RightsDenied(p.key, false)) return ERROR_ACCESS_DENIED;
    FileState state;
    if (int32_t e = store_.Get(p.key, &state)) return e;
    return Refusal(Access::Write, state);
  }

  int32_t ReadFile(WStringView path, std::string* bytes) override {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    const std::string& host = p.host;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoToWin32(errno, host);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return ERROR_ACCESS_DENIED;
    }
    if (p.drive) {
      FileState state;
      int32_t e = store_.Get(p.key, &state);
      if (!e) e = Refusal(Access::Read, state);
      if (e) {
        ::close(fd);
        return e;
      }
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
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    if (!p.drive) return WriteHostFileAtomically(p.host, bytes);
    return store_.Guarded([&]() -> int32_t {
      struct stat st;
      const bool exists = ::lstat(p.host.c_str(), &st) == 0;
      if (!exists) {
        // A missing folder on the way is found before any right is asked.
        int32_t e = ErrnoToWin32(errno, p.host);
        if (e != ERROR_FILE_NOT_FOUND) return e;
      }
      if (RightsDenied(p.key, false)) return ERROR_ACCESS_DENIED;
      if (exists) {
        FileState state;
        if (int32_t e = store_.Get(p.key, &state)) return e;
        if (int32_t e = Refusal(Access::Write, state)) return e;
      }
      int32_t e = WriteHostFileAtomically(p.host, bytes);
      // A new file starts with no attributes, whatever a file of that name
      // once had.
      if (!e && !exists) e = store_.Remove(p.key, false);
      return e;
    });
  }

  int32_t CreateDirectory(WStringView path) override {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    const std::string& host = p.host;
    struct stat st;
    if (::stat(host.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    if (p.drive && RightsDenied(p.key, false)) return ERROR_ACCESS_DENIED;
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    if (ec) return ErrnoToWin32(ec.value(), host);
    return p.drive ? store_.Remove(p.key, true) : ERROR_SUCCESS;
  }

  int32_t DeleteFile(WStringView path) override { return Delete(path, false); }

  int32_t DeleteTree(WStringView path) override { return DeleteAll(path, false); }

  int32_t MoveFile(WStringView from, WStringView to, uint32_t flags) override {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return RecordPendingMove(from, to, flags);
    if (to.empty()) return ERROR_INVALID_PARAMETER;
    return Move(from, to, flags, false);
  }

  int32_t GetFileVersion(WStringView path, FileVersion* out) override {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    if (p.drive) {
      struct stat st;
      if (::stat(p.host.c_str(), &st) != 0) return ErrnoToWin32(errno, p.host);
      FileState state;
      if (int32_t e = store_.Get(p.key, &state)) return e;
      if (int32_t e = Refusal(Access::Read, state)) return e;
    }
    return ReadFileVersion(p.host, out);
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
    // A restart ends every program, so nothing holds a file any more when
    // the moves are done.
    if ((e = store_.DropLocks())) return e;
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
      // The boot-time mover runs as the system: the user's rights do not
      // apply to it, read-only files still do.
      int32_t r;
      if (dst.empty()) {
        const uint32_t attributes = GetAttributes(src);
        r = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                ? DeleteAll(src, true)
                : Delete(src, true);
      } else {
        r = Move(src, dst, flags | MOVEFILE_COPY_ALLOWED, true);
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

  // The store key of a host path on the drive; false for a host path
  // elsewhere.
  bool DriveKey(const std::string& host, std::string* key) const {
    const std::string& drive = options_.driveC;
    if (drive.empty()) return false;
    if (host == drive) {
      key->clear();
      return true;
    }
    if (host.size() <= drive.size() || host.compare(0, drive.size(), drive) != 0 ||
        host[drive.size()] != '/')
      return false;
    *key = WideToUtf8(FoldCase(Utf8ToWide(host.substr(drive.size() + 1))));
    return true;
  }

  // %windir% and everything below it belong to the administrators; the
  // boot-time mover (`system`) is not held to the user's rights.
  bool RightsDenied(const std::string& key, bool system) const {
    if (options_.admin || system) return false;
    static const std::string windir = WideToUtf8(FoldCase(u"Windows"));
    return key.compare(0, windir.size(), windir) == 0 &&
           (key.size() == windir.size() || key[windir.size()] == '/');
  }

  int32_t Delete(WStringView path, bool system) {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    auto unlinkIt = [&]() -> int32_t {
      struct stat st;
      if (::lstat(p.host.c_str(), &st) != 0) return ErrnoToWin32(errno, p.host);
      if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
      if (p.drive) {
        if (RightsDenied(p.key, system)) return ERROR_ACCESS_DENIED;
        FileState state;
        if (int32_t e = store_.Get(p.key, &state)) return e;
        if (int32_t e = Refusal(Access::Delete, state)) return e;
      }
      if (::unlink(p.host.c_str()) != 0) return ErrnoToWin32(errno, p.host);
      return p.drive ? store_.Remove(p.key, false) : ERROR_SUCCESS;
    };
    return p.drive ? store_.Guarded(unlinkIt) : unlinkIt();
  }

  // The shell's delete: read-only files go with their folder (the shell asks
  // first, our callers have agreed), a file a program holds keeps all of it:
  // nothing is removed then, and the answer is the one deleting that file
  // alone gives.
  int32_t DeleteAll(WStringView path, bool system) {
    Place p;
    if (int32_t e = Locate(path, &p)) return e;
    auto removeIt = [&]() -> int32_t {
      struct stat st;
      if (::lstat(p.host.c_str(), &st) != 0) return ErrnoToWin32(errno, p.host);
      if (p.drive) {
        if (RightsDenied(p.key, system)) return ERROR_ACCESS_DENIED;
        FileState own;
        FileLock below = FileLock::None;
        if (int32_t e = store_.Get(p.key, &own)) return e;
        if (int32_t e = store_.StrongestLockBelow(p.key, &below)) return e;
        FileState held;
        held.lock = std::max(own.lock, below);
        if (int32_t e = Refusal(Access::Delete, held)) return e;
      }
      std::error_code ec;
      std::filesystem::remove_all(p.host, ec);
      if (ec) return ErrnoToWin32(ec.value(), p.host);
      return p.drive ? store_.Remove(p.key, true) : ERROR_SUCCESS;
    };
    return p.drive ? store_.Guarded(removeIt) : removeIt();
  }

  int32_t Move(WStringView from, WStringView to, uint32_t flags, bool system) {
    Place src, dst;
    if (int32_t e = Locate(from, &src)) return e;
    if (int32_t e = Locate(to, &dst)) return e;
    if (!src.drive && !dst.drive) return MoveHost(src.host, dst.host, flags);
    return store_.Guarded([&]() -> int32_t {
      struct stat st;
      if (::lstat(src.host.c_str(), &st) != 0) return ErrnoToWin32(errno, src.host);
      const bool folder = S_ISDIR(st.st_mode);
      if (src.drive) {
        if (RightsDenied(src.key, system)) return ERROR_ACCESS_DENIED;
        FileState state;
        if (int32_t e = store_.Get(src.key, &state)) return e;
        if (int32_t e = Refusal(Access::RenameSource, state)) return e;
        // A folder whose files a program holds cannot be renamed.
        FileLock below = FileLock::None;
        if (folder && (store_.StrongestLockBelow(src.key, &below) || below != FileLock::None))
          return ERROR_ACCESS_DENIED;
      }
      const bool sameFile = src.host == dst.host;
      if (dst.drive && !sameFile) {
        // The target's folder is opened for adding a name before the name
        // is looked at.
        if (RightsDenied(dst.key, system)) return ERROR_ACCESS_DENIED;
        struct stat target;
        if ((flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(dst.host.c_str(), &target) == 0 &&
            !S_ISDIR(target.st_mode)) {
          FileState state;
          if (int32_t e = store_.Get(dst.key, &state)) return e;
          if (int32_t e = Refusal(Access::ReplaceTarget, state)) return e;
        }
      }
      if (int32_t e = MoveHost(src.host, dst.host, flags)) return e;
      // The state goes with the file: its attributes and holds follow it,
      // a replaced file's go with that file.
      if (src.drive && dst.drive) return store_.Move(src.key, dst.key);
      if (src.drive) return store_.Remove(src.key, true);
      return store_.Remove(dst.key, true);
    });
  }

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
  FileStateStore store_;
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

namespace {

// Staging is the PC's own doing: it reaches only files of the drive, and the
// check and the change run in one guarded step of the store.
int32_t StageOnDrive(Files& files, WStringView path,
                     const std::function<int32_t(FileStateStore&, const std::string& key,
                                                 const std::string& host)>& change) {
  auto* emulated = dynamic_cast<EmulatedFiles*>(&files);
  if (!emulated) return ERROR_INVALID_PARAMETER;
  EmulatedFiles::Place p;
  if (int32_t e = emulated->Locate(path, &p)) return e;
  if (!p.drive) return ERROR_NOT_SUPPORTED;
  FileStateStore& store = emulated->store();
  return store.Guarded([&] { return change(store, p.key, p.host); });
}

}  // namespace

int32_t StageFileLock(Files& files, WStringView path, FileLock lock) {
  return StageOnDrive(
      files, path,
      [&](FileStateStore& store, const std::string& key, const std::string& host) -> int32_t {
        FileState state;
        if (int32_t e = store.Get(key, &state)) return e;
        if (lock == FileLock::None) {
          // A hold outlives a file removed behind the machine's back; it
          // can still be let go.
          if (state.lock == FileLock::None) return ERROR_NOT_LOCKED;
        } else {
          struct stat st;
          if (::stat(host.c_str(), &st) != 0) return ErrnoToWin32(errno, host);
          if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        }
        state.lock = lock;
        return store.Put(key, state);
      });
}

int32_t StageFileAttributes(Files& files, WStringView path, uint32_t set, uint32_t clear) {
  return StageOnDrive(
      files, path,
      [&](FileStateStore& store, const std::string& key, const std::string& host) -> int32_t {
        struct stat st;
        if (::stat(host.c_str(), &st) != 0) return ErrnoToWin32(errno, host);
        FileState state;
        if (int32_t e = store.Get(key, &state)) return e;
        state.attributes = ((state.attributes | set) & ~clear) & kKeptAttributes;
        return store.Put(key, state);
      });
}

int32_t DescribeFile(Files& files, WStringView path, FileDescription* out) {
  auto* emulated = dynamic_cast<EmulatedFiles*>(&files);
  if (!emulated) return ERROR_INVALID_PARAMETER;
  *out = FileDescription();
  EmulatedFiles::Place p;
  if (int32_t e = emulated->Locate(path, &p)) return e;
  out->hostPath = p.host;
  struct stat st;
  if (::stat(p.host.c_str(), &st) == 0) {
    out->exists = true;
    out->directory = S_ISDIR(st.st_mode);
    out->size = out->directory ? 0 : static_cast<uint64_t>(st.st_size);
    out->attributes = files.GetAttributes(path);
  }
  if (!p.drive) return ERROR_SUCCESS;
  FileState state;
  if (int32_t e = emulated->store().Get(p.key, &state)) return e;
  out->lock = state.lock;
  return ERROR_SUCCESS;
}

int32_t ApplyPendingFileMoves(Files& files, std::vector<std::string>* log) {
  auto* emulated = dynamic_cast<EmulatedFiles*>(&files);
  return emulated ? emulated->ApplyPendingMoves(log) : ERROR_INVALID_PARAMETER;
}

}  // namespace Kestrane::Platform
