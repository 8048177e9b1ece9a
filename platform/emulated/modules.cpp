// Libraries of the emulated PC are real shared objects: a platform file name
// is looked for on the drive in the platform's search order, each folder
// trying the name itself, then "lib<name>.so" and "<name>.so", and the file
// found is loaded with dlopen, its symbols kept to itself.
#include <dlfcn.h>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

class SharedObject final : public ModuleHandle {
 public:
  explicit SharedObject(void* handle) : handle_(handle) {}
  ~SharedObject() override { ::dlclose(handle_); }
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;
  void* GetProcAddress(const char* name) override {
    return name ? ::dlsym(handle_, name) : nullptr;
  }

 private:
  void* handle_;
};

// The file names one platform name may have here.
std::vector<WString> FileNames(WStringView name) {
  WString n(name);
  // A name without an extension means a ".dll"; a trailing dot means none.
  if (!n.empty() && n.back() == u'.')
    n.pop_back();
  else if (n.find(u'.') == WString::npos)
    n += u".dll";
  std::vector<WString> names{n};
  if (EndsWithNoCase(n, u".dll")) {
    WString stem = n.substr(0, n.size() - 4);
    names.push_back(u"lib" + stem + u".so");
    names.push_back(stem + u".so");
  }
  return names;
}

class EmulatedModules final : public Modules {
 public:
  EmulatedModules(Files& files, Environment& environment) : files_(files), env_(environment) {}

  int32_t LoadLibrary(WStringView name, std::unique_ptr<ModuleHandle>* out) override {
    out->reset();
    try {
      if (name.empty()) return ERROR_MOD_NOT_FOUND;
      std::vector<WString> folders;
      const WString file = PathFileName(name);
      const size_t cut = name.find_last_of(u"\\/");
      const WString relative(cut == WStringView::npos ? WStringView() : name.substr(0, cut));
      const bool rooted =
          (name.size() >= 2 && name[1] == u':') || name.front() == u'\\' || name.front() == u'/';
      if (rooted) {
        folders.push_back(PathFolder(name));
      } else {
        // A relative name, bare or with folders ("Sub\\x.dll"), is looked for
        // below each folder of the search order, as the platform does.
        for (const WString& folder : SearchFolders())
          if (!folder.empty())
            folders.push_back(relative.empty() ? folder : folder + u"\\" + relative);
      }
      if (file.empty()) return ERROR_MOD_NOT_FOUND;
      const std::vector<WString> names = FileNames(file);
      for (const WString& folder : folders) {
        if (folder.empty()) continue;
        for (const WString& n : names) {
          WString path = folder + u"\\" + n;
          uint32_t attributes = files_.GetAttributes(path);
          if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
          std::string host;
          if (files_.MapPath(path, &host) != ERROR_SUCCESS) continue;
          // The first file found decides, as on the platform: one that does
          // not load is an error, not a reason to look further.
          void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
          if (!handle) return ERROR_BAD_EXE_FORMAT;
          *out = std::make_unique<SharedObject>(handle);
          return ERROR_SUCCESS;
        }
      }
      return ERROR_MOD_NOT_FOUND;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

 private:
  std::vector<WString> SearchFolders() {
    WString windows;
    if (!env_.Get(u"SystemRoot", &windows) || windows.empty()) windows = u"C:\\Windows";
    std::vector<WString> folders = {PathFolder(files_.ModuleFileName()), windows + u"\\System32",
                                    windows, files_.CurrentDirectory()};
    WString path;
    if (env_.Get(u"PATH", &path)) {
      size_t start = 0;
      while (start <= path.size()) {
        size_t end = path.find(u';', start);
        if (end == WString::npos) end = path.size();
        WString entry = path.substr(start, end - start);
        if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"')
          entry = entry.substr(1, entry.size() - 2);
        while (entry.size() > 3 && (entry.back() == u'\\' || entry.back() == u'/'))
          entry.pop_back();
        if (!entry.empty()) folders.push_back(entry);
        start = end + 1;
      }
    }
    return folders;
  }

  Files& files_;
  Environment& env_;
};

}  // namespace

std::unique_ptr<Modules> CreateEmulatedModules(Files& files, Environment& environment) {
  return std::make_unique<EmulatedModules>(files, environment);
}

}  // namespace Kestrane::Platform
