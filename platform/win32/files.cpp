// Files, the environment and libraries through kernel32 and version.dll.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/backends.h"
#include "platform/win32/windows_api.h"

namespace Kestrane::Platform {
namespace {

using Win32::FromWide;
using Win32::LastError;
using Win32::Wide;

// Answers of the W functions that fill a caller's buffer: grows it while
// the answer says the text is longer (the length with its zero).
template <typename Call>
WString GrowingText(Call call) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD n = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return FromWide(buffer.data(), n);
    // n already counts the zero, so the extra slot is slack. Eight attempts bound the loop if the
    // text keeps growing between calls, and after that the answer is empty.
    buffer.resize(static_cast<size_t>(n) + 1);
  }
  return {};
}

// Owns one kernel handle and closes it once, in the destructor. Copying is deleted so no second
// close can happen. Both INVALID_HANDLE_VALUE (how CreateFileW fails) and null count as no handle.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Deletes everything below `root` and root itself without recursion, so that
// no depth of folders can exhaust the stack; links to folders are removed,
// never followed.
int32_t DeleteFolderTree(const WString& root) {
  // pending is a stack of folders still to list. folders records each one in the order it was
  // opened, so a parent always comes before its children. For root R holding A, which holds B,
  // folders ends as R, A, B, and the loop at the end removes B, then A, then R.
  std::vector<WString> pending{root};
  std::vector<WString> folders;
  while (!pending.empty()) {
    WString folder = std::move(pending.back());
    pending.pop_back();
    folders.push_back(folder);
    WIN32_FIND_DATAW found;
    WString pattern = folder + u"\\*";
    HANDLE find = ::FindFirstFileW(Wide(pattern), &found);
    if (find == INVALID_HANDLE_VALUE) {
      int32_t e = LastError();
      // Nothing matched the pattern. The folder is still on the list, so the final loop removes
      // it.
      if (e == ERROR_FILE_NOT_FOUND) continue;
      return e;
    }
    do {
      WString name = FromWide(found.cFileName);
      if (name == u"." || name == u"..") continue;
      WString path = folder + u"\\" + name;
      // A link to a folder carries both the directory and reparse-point bits. Removing it with
      // RemoveDirectoryW drops the link and leaves whatever it points to untouched.
      bool link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      // Clears read-only first because DeleteFileW refuses read-only files. A failure here is not
      // checked; the delete that follows reports it.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(Wide(path), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
        pending.push_back(path);
      } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!::RemoveDirectoryW(Wide(path))) {
          int32_t e = LastError();
          ::FindClose(find);
          return e;
        }
      } else if (!::DeleteFileW(Wide(path))) {
        int32_t e = LastError();
        ::FindClose(find);
        return e;
      }
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  // Deepest first: a folder is listed after every folder that holds it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (!::RemoveDirectoryW(Wide(*it))) return LastError();
  return ERROR_SUCCESS;
}

class Win32Files final : public Files {
 public:
  // Resolves a relative path against the process's current directory. An empty input gets a fixed
  // ERROR_PATH_NOT_FOUND instead of whatever last error GetFullPathNameW leaves.
  int32_t MapPath(WStringView path, std::string* hostPath) override {
    WString p(path);
    WString full = GrowingText(
        [&](wchar_t* b, DWORD n) { return ::GetFullPathNameW(Wide(p), n, b, nullptr); });
    if (full.empty()) return path.empty() ? ERROR_PATH_NOT_FOUND : LastError();
    *hostPath = WideToUtf8(full);
    return ERROR_SUCCESS;
  }

  // GetModuleFileNameW returns the buffer size when it truncates, not the size it needs, so the
  // buffer doubles instead. The sizes run 260, 520 and so on up to 33280 characters on the eighth
  // attempt, and then the answer is empty.
  WString ModuleFileName() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (int attempt = 0; attempt < 8; ++attempt) {
      DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size()) return FromWide(buffer.data(), n);
      buffer.resize(buffer.size() * 2);
    }
    return {};
  }

  WString CurrentDirectory() override {
    return GrowingText([](wchar_t* b, DWORD n) { return ::GetCurrentDirectoryW(n, b); });
  }

  // Passes INVALID_FILE_ATTRIBUTES straight through on failure, so callers must test for it.
  uint32_t GetAttributes(WStringView path) override {
    WString p(path);
    return ::GetFileAttributesW(Wide(p));
  }

  int32_t SetAttributes(WStringView path, uint32_t attributes) override {
    WString p(path);
    return ::SetFileAttributesW(Wide(p), attributes) ? ERROR_SUCCESS : LastError();
  }

  // Opens an existing file for writing and closes it at once without writing. It fails when the
  // file is missing, access is denied, or another opener refuses to share writing.
  int32_t CheckWriteAccess(WStringView path) override {
    WString p(path);
    Handle h(::CreateFileW(Wide(p), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h.valid() ? ERROR_SUCCESS : LastError();
  }

  // Reads 64 KiB at a time until ReadFile reports zero bytes, which is the end of the file. *bytes
  // is assigned only on success, so on a failed read it keeps its old contents.
  int32_t ReadFile(WStringView path, std::string* bytes) override {
    WString p(path);
    Handle h(::CreateFileW(Wide(p), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return LastError();
    std::string out;
    char buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return LastError();
      if (got == 0) break;
      out.append(buffer, got);
    }
    *bytes = std::move(out);
    return ERROR_SUCCESS;
  }

  int32_t WriteFile(WStringView path, std::string_view bytes) override {
    WString target(path);
    // A name of this process's own beside the target, so that the rename
    // stays on one volume and a missing folder answers as the target would.
    static std::atomic<uint32_t> next{0};
    // For example, "C:\d\f.txt" written by process 1234 as this process's first write becomes
    // "C:\d\f.txt.tvr1234-0.tmp". The atomic counter gives concurrent threads distinct names, and
    // CREATE_NEW fails rather than reuse a name that already exists.
    WString temp = target + u".tvr" + W(std::to_string(::GetCurrentProcessId())) + u"-" +
                   W(std::to_string(next++)) + u".tmp";
    int32_t rc = ERROR_SUCCESS;
    {
      // This inner block closes the handle before MoveFileExW. The rename needs it closed, because
      // the file was opened with no sharing.
      Handle h(::CreateFileW(Wide(temp), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h.valid()) return LastError();
      // Empty input skips the loop and still produces an empty file. Writes go in chunks of at
      // most 1 MiB so each count fits a DWORD.
      size_t done = 0;
      while (rc == ERROR_SUCCESS && done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD wrote = 0;
        if (!::WriteFile(h.get(), bytes.data() + done, chunk, &wrote, nullptr)) rc = LastError();
        done += wrote;
      }
      if (rc == ERROR_SUCCESS && !::FlushFileBuffers(h.get())) rc = LastError();
    }
    // Data is flushed before the rename, and the rename replaces the target and writes through. A
    // failure at any step removes the temporary file, and the target is left as it was.
    if (rc == ERROR_SUCCESS && !::MoveFileExW(Wide(temp), Wide(target),
                                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      rc = LastError();
    if (rc != ERROR_SUCCESS) ::DeleteFileW(Wide(temp));
    return rc;
  }

  // Trailing separators are trimmed first, so "C:\a\b\" is handled as "C:\a\b". A path made only
  // of separators gives ERROR_PATH_NOT_FOUND.
  int32_t CreateDirectory(WStringView path) override {
    WString p(path);
    while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
    if (p.empty()) return ERROR_PATH_NOT_FOUND;
    DWORD a = ::GetFileAttributesW(Wide(p));
    // As the shell's making of a folder with its parents answers: a folder
    // already there is ERROR_ALREADY_EXISTS, a file in its place
    // ERROR_FILE_EXISTS.
    if (a != INVALID_FILE_ATTRIBUTES)
      return (a & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Each missing folder from the first below the drive (or share) down.
    for (size_t i = 0; i <= p.size(); ++i) {
      // Tries each prefix ending at a separator, then the whole path. For "C:\a\b", i=2 gives
      // "C:", which is skipped; i=4 gives "C:\a"; i=6 gives "C:\a\b".
      if (i < p.size() && p[i] != u'\\' && p[i] != u'/') continue;
      WString part = p.substr(0, i);
      // Skips what cannot be made: a drive ("C:"), and the empty, "\" and "\\" prefixes of a UNC
      // path such as "\\srv\share\x".
      if (part.empty() || part.back() == u':' || part == u"\\" || part == u"\\\\") continue;
      if (::CreateDirectoryW(Wide(part), nullptr)) continue;
      int32_t e = LastError();
      if (e == ERROR_ALREADY_EXISTS) {
        DWORD pa = ::GetFileAttributesW(Wide(part));
        if (pa != INVALID_FILE_ATTRIBUTES && (pa & FILE_ATTRIBUTE_DIRECTORY)) continue;
        // A file where a folder is needed: as the final part it is ERROR_FILE_EXISTS, and higher
        // up it blocks the path, so ERROR_PATH_NOT_FOUND.
        return i == p.size() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND;
      }
      // A share's or device's own root refuses to be made; what lies below decides.
      if (i < p.size() && (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_NAME)) continue;
      return e;
    }
    return ERROR_SUCCESS;
  }

  int32_t DeleteFile(WStringView path) override {
    WString p(path);
    return ::DeleteFileW(Wide(p)) ? ERROR_SUCCESS : LastError();
  }

  // A missing path returns the lookup's own error, and a file returns ERROR_DIRECTORY. Only a
  // folder reaches the removal of everything below it.
  int32_t DeleteTree(WStringView path) override {
    WString p(path);
    while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
    DWORD a = ::GetFileAttributesW(Wide(p));
    if (a == INVALID_FILE_ATTRIBUTES) return LastError();
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    return DeleteFolderTree(p);
  }

  int32_t MoveFile(WStringView from, WStringView to, uint32_t flags) override {
    WString f(from), t(to);
    // An empty target combined with MOVEFILE_DELAY_UNTIL_REBOOT passes null, which makes
    // MoveFileExW schedule the source for deletion at reboot.
    const wchar_t* target = t.empty() && (flags & MOVEFILE_DELAY_UNTIL_REBOOT) ? nullptr : Wide(t);
    return ::MoveFileExW(Wide(f), target, flags) ? ERROR_SUCCESS : LastError();
  }

  int32_t GetFileVersion(WStringView path, FileVersion* out) override {
    WString p(path);
    DWORD ignored = 0;
    // A size of 0 means there is no version resource or the file could not be read, and the error
    // is returned as is.
    DWORD size = ::GetFileVersionInfoSizeW(Wide(p), &ignored);
    if (size == 0) return LastError();
    std::vector<uint8_t> block(size);
    if (!::GetFileVersionInfoW(Wide(p), 0, size, block.data())) return LastError();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixedSize < sizeof(VS_FIXEDFILEINFO))
      return ERROR_RESOURCE_TYPE_NOT_FOUND;
    FileVersion v;
    // The fixed block packs four 16-bit parts. dwFileVersionMS 0x000A0002 gives major 10 and minor
    // 2; dwFileVersionLS holds build in its high word and revision in its low word.
    v.major = HIWORD(fixed->dwFileVersionMS);
    v.minor = LOWORD(fixed->dwFileVersionMS);
    v.build = HIWORD(fixed->dwFileVersionLS);
    v.revision = LOWORD(fixed->dwFileVersionLS);
    // The strings of the first language the resource lists.
    struct Translation {
      WORD language, codePage;
    }* translations = nullptr;
    UINT translationSize = 0;
    if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                         reinterpret_cast<void**>(&translations), &translationSize) &&
        translationSize >= sizeof(Translation)) {
      wchar_t prefix[64];
      // Language 0x0001 with code page 0x0002 gives "\StringFileInfo\00010002\". With no
      // translation table, both strings stay empty and the call still succeeds.
      swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translations[0].language,
               translations[0].codePage);
      auto text = [&](const wchar_t* name) {
        WString query = FromWide(prefix) + FromWide(name);
        wchar_t* value = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(block.data(), Wide(query), reinterpret_cast<void**>(&value),
                              &length) ||
            !value)
          return WString();
        // wcsnlen is bounded by the length that VerQueryValueW reported, so a value without its
        // zero cannot be read past its end.
        return FromWide(value, wcsnlen(value, length));
      };
      v.productName = text(L"ProductName");
      v.fileDescription = text(L"FileDescription");
    }
    *out = std::move(v);
    return ERROR_SUCCESS;
  }

  // Returns this thread's previous setting so the caller can restore it. Disabling stores the old
  // state in redirectionState_, and re-enabling hands that state back, so the two calls pair up on
  // one thread.
  bool SetThreadRedirection(bool enabled) override {
    // Only a 32-bit program on a 64-bit system is redirected; elsewhere the
    // platform's switch does nothing and the state is kept here alone.
    bool previous = enabled_;
    BOOL wow64 = FALSE;
    if (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64) {
      if (enabled) {
        ::Wow64RevertWow64FsRedirection(redirectionState_);
      } else {
        ::Wow64DisableWow64FsRedirection(&redirectionState_);
      }
    }
    enabled_ = enabled;
    return previous;
  }

 private:
  // Kept per thread because the platform's redirection switch applies to the calling thread only.
  // All Win32Files objects on a thread share these two values.
  static thread_local bool enabled_;
  static thread_local void* redirectionState_;
};

thread_local bool Win32Files::enabled_ = true;
thread_local void* Win32Files::redirectionState_ = nullptr;

class Win32Environment final : public Environment {
 public:
  // LastError is cleared first because a variable that exists but is empty also returns 0. Only
  // ERROR_ENVVAR_NOT_FOUND means absent. value may be null to test for existence alone.
  bool Get(WStringView name, WString* value) override {
    WString n(name);
    ::SetLastError(ERROR_SUCCESS);
    WString text = GrowingText(
        [&](wchar_t* b, DWORD size) { return ::GetEnvironmentVariableW(Wide(n), b, size); });
    if (text.empty() && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (value) *value = text;
    return true;
  }

  void Set(WStringView name, WStringView value) override {
    WString n(name), v(value);
    ::SetEnvironmentVariableW(Wide(n), v.empty() ? nullptr : Wide(v));
  }

  WString Expand(WStringView text) override {
    WString t(text);
    if (t.empty()) return t;
    // The answer counts the zero, so a fitting answer is below the size.
    std::vector<wchar_t> buffer(t.size() + 64);
    for (int attempt = 0; attempt < 8; ++attempt) {
      DWORD n =
          ::ExpandEnvironmentStringsW(Wide(t), buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return t;
      // For example, "%X%" with X set to "ab" returns n=3, and the text kept is "ab". When
      // expansion fails, the input is returned unchanged.
      if (n <= buffer.size()) return FromWide(buffer.data(), n - 1);
      buffer.resize(n);
    }
    return t;
  }

  std::vector<std::pair<WString, WString>> Block() override {
    std::vector<std::pair<WString, WString>> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return out;
    // The block is a list of "name=value" strings, each ended by a zero, with an empty string at
    // the end. Entries with no '=' after the first character are dropped.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      WString entry = FromWide(p);
      // Names of the drives' folders ("=C:") start with the separator itself.
      size_t eq = entry.find(u'=', 1);
      if (eq == WString::npos) continue;
      out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
  }
};

// Owns one loaded module and frees it on destruction. After that the module may be unloaded, so
// addresses from GetProcAddress must not outlive this object.
class Win32Module final : public ModuleHandle {
 public:
  explicit Win32Module(HMODULE module) : module_(module) {}
  ~Win32Module() override { ::FreeLibrary(module_); }
  Win32Module(const Win32Module&) = delete;
  Win32Module& operator=(const Win32Module&) = delete;
  void* GetProcAddress(const char* name) override {
    return reinterpret_cast<void*>(::GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

class Win32Modules final : public Modules {
 public:
  int32_t LoadLibrary(WStringView name, std::unique_ptr<ModuleHandle>* out) override {
    WString n(name);
    HMODULE module = ::LoadLibraryW(Wide(n));
    // *out is set only on success.
    if (!module) return LastError();
    *out = std::make_unique<Win32Module>(module);
    return ERROR_SUCCESS;
  }
};

}  // namespace

// Each call builds a new, separate object. The only state shared between Win32Files objects is the
// per-thread redirection pair.
std::unique_ptr<Files> CreateWin32Files() { return std::make_unique<Win32Files>(); }
std::unique_ptr<Environment> CreateWin32Environment() {
  return std::make_unique<Win32Environment>();
}
std::unique_ptr<Modules> CreateWin32Modules() { return std::make_unique<Win32Modules>(); }

}  // namespace Kestrane::Platform
