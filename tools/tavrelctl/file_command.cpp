#include "tools/tavrelctl/file_command.h"

#include <fstream>
#include <ostream>
#include <sstream>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using namespace Platform;

struct AttributeLetter {
  char letter;
  uint32_t bit;
  const char* name;
};
constexpr AttributeLetter kLetters[] = {
    {'R', FILE_ATTRIBUTE_READONLY, "READONLY"},
    {'H', FILE_ATTRIBUTE_HIDDEN, "HIDDEN"},
    {'S', FILE_ATTRIBUTE_SYSTEM, "SYSTEM"},
    {'A', FILE_ATTRIBUTE_ARCHIVE, "ARCHIVE"},
};

int Usage(std::ostream& err) {
  err << "usage: tavrelctl file attrib +R|-R PATH | lock [--exclusive] PATH | unlock PATH | "
         "show PATH | put PATH --from HOSTFILE|--text TEXT | delete PATH\n";
  return 1;
}

std::string Why(int32_t e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
      return "no such file";
    case ERROR_PATH_NOT_FOUND:
      return "no such folder on the way";
    case ERROR_ACCESS_DENIED:
      return "a folder cannot be held";
    case ERROR_INVALID_NAME:
      return "not a valid file name";
    case ERROR_NOT_LOCKED:
      return "nothing holds it";
    case ERROR_NOT_SUPPORTED:
      return "only files of the machine's drive C: carry attributes and holds";
    default:
      return "failed";
  }
}

int Fail(std::ostream& err, const std::string& what, const std::string& path, int32_t e) {
  err << "tavrelctl: cannot " << what << " " << path << ": " << Why(e) << " (error " << e << ")\n";
  return 1;
}

// "+R" / "-r" and the like; false when the word is no attribute change.
bool ParseChange(const std::string& word, uint32_t* set, uint32_t* clear) {
  if (word.size() != 2 || (word[0] != '+' && word[0] != '-')) return false;
  for (const auto& l : kLetters) {
    if (AsciiUpper(word[1]) != l.letter) continue;
    (word[0] == '+' ? *set : *clear) |= l.bit;
    return true;
  }
  return false;
}

std::string AttributeNames(uint32_t attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return "-";
  std::string s;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) s = "DIRECTORY";
  for (const auto& l : kLetters)
    if (attributes & l.bit) s += (s.empty() ? "" : " ") + std::string(l.name);
  return s.empty() ? "NORMAL" : s;
}

const char* LockName(FileLock lock) {
  switch (lock) {
    case FileLock::Open:
      return "open (held by a running program: reading and renaming allowed, writing and "
             "deleting refused)";
    case FileLock::Exclusive:
      return "exclusive (held without sharing: reading, writing, renaming and deleting refused)";
    case FileLock::None:
      break;
  }
  return "none";
}

}  // namespace

int RunFileCommand(Files& files, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  if (args.empty()) return Usage(err);
  const std::string& verb = args[0];
  if (verb == "attrib") {
    uint32_t set = 0, clear = 0;
    size_t i = 1;
    for (; i < args.size() && ParseChange(args[i], &set, &clear); ++i) {
    }
    if (i + 1 != args.size() || (set == 0 && clear == 0)) {
      if (i < args.size() && !args[i].empty() && (args[i][0] == '+' || args[i][0] == '-') &&
          i + 1 < args.size())
        err << "tavrelctl: unknown attribute change " << args[i] << " (known: +R -R +H -H +S -S "
            << "+A -A)\n";
      return Usage(err);
    }
    if (set & clear) {
      err << "tavrelctl: an attribute cannot be set and cleared at once\n";
      return 1;
    }
    const std::string& path = args[i];
    if (int32_t e = StageFileAttributes(files, W(path), set, clear))
      return Fail(err, "change the attributes of", path, e);
    out << WideToUtf8(CanonicalizePath(W(path))) << ": "
        << AttributeNames(files.GetAttributes(W(path))) << "\n";
    return 0;
  }
  if (verb == "lock") {
    bool exclusive = false;
    std::vector<std::string> paths;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--exclusive") {
        exclusive = true;
      } else if (!args[i].empty() && args[i][0] == '-') {
        err << "tavrelctl: unknown option " << args[i] << "\n";
        return Usage(err);
      } else {
        paths.push_back(args[i]);
      }
    }
    if (paths.size() != 1) return Usage(err);
    FileLock lock = exclusive ? FileLock::Exclusive : FileLock::Open;
    if (int32_t e = StageFileLock(files, W(paths[0]), lock)) return Fail(err, "lock", paths[0], e);
    out << WideToUtf8(CanonicalizePath(W(paths[0]))) << ": " << LockName(lock) << "\n";
    return 0;
  }
  if (verb == "unlock" || verb == "show") {
    if (args.size() != 2) return Usage(err);
    if (!args[1].empty() && args[1][0] == '-') {
      err << "tavrelctl: unknown option " << args[1] << "\n";
      return Usage(err);
    }
    const std::string& path = args[1];
    if (verb == "unlock") {
      if (int32_t e = StageFileLock(files, W(path), FileLock::None))
        return Fail(err, "unlock", path, e);
      out << WideToUtf8(CanonicalizePath(W(path))) << ": unlocked\n";
      return 0;
    }
    FileDescription d;
    if (int32_t e = DescribeFile(files, W(path), &d)) return Fail(err, "show", path, e);
    out << "path: " << WideToUtf8(CanonicalizePath(W(path))) << "\n"
        << "host path: " << d.hostPath << "\n"
        << "exists: " << (d.exists ? "yes" : "no") << "\n";
    if (d.exists) {
      out << "type: " << (d.directory ? "folder" : "file") << "\n";
      if (!d.directory) out << "size: " << d.size << "\n";
      out << "attributes: " << AttributeNames(d.attributes) << "\n";
    }
    out << "lock: " << LockName(d.lock) << "\n";
    return 0;
  }
  if (verb == "put") {
    // What an installer drops on the drive, through the file system's rules.
    std::string path, bytes;
    bool given = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if ((args[i] == "--from" || args[i] == "--text") && i + 1 < args.size() && !given) {
        given = true;
        if (args[i] == "--text") {
          bytes = args[++i];
          continue;
        }
        std::ifstream in(args[++i], std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        if (!in) {
          err << "tavrelctl: cannot read " << args[i] << "\n";
          return 1;
        }
        bytes = all.str();
      } else if (!args[i].empty() && args[i][0] == '-') {
        err << "tavrelctl: unknown option " << args[i] << "\n";
        return Usage(err);
      } else if (path.empty()) {
        path = args[i];
      } else {
        return Usage(err);
      }
    }
    if (path.empty() || !given) return Usage(err);
    const WString windowsPath = CanonicalizePath(W(path));
    files.CreateDirectory(PathFolder(windowsPath));
    if (int32_t e = files.WriteFile(windowsPath, bytes)) {
      err << "tavrelctl: cannot write " << path << " (error " << e << ")\n";
      return 1;
    }
    out << WideToUtf8(windowsPath) << ": " << bytes.size() << " bytes\n";
    return 0;
  }
  if (verb == "delete") {
    if (args.size() != 2 || (!args[1].empty() && args[1][0] == '-')) return Usage(err);
    if (int32_t e = files.DeleteFile(W(args[1]))) {
      err << "tavrelctl: cannot delete " << args[1] << " (error " << e << ")\n";
      return 1;
    }
    out << WideToUtf8(CanonicalizePath(W(args[1]))) << ": deleted\n";
    return 0;
  }
  err << "tavrelctl: unknown file command " << verb << "\n";
  return Usage(err);
}

}  // namespace Kestrane::Tools
