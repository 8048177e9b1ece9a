// regsvr32.exe: a library of the emulated PC is a script; calling one of its
// entry points runs it with the entry point's name as its first argument
// (DllRegisterServer, DllUnregisterServer, or DllInstall with 1 or 0 and the
// /i command line). A script whose text does not name an entry point does
// not export it. Exit codes and messages are the real program's.
#include <sstream>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tools/standin/wintools.h"

namespace Kestrane::Tools {

using namespace Platform;

namespace {

enum : int { kFailArgs = 1, kFailLoad = 3, kFailEntry = 4, kFailReg = 5 };

struct Options {
  bool silent = false, unregister = false, install = false, noRegister = false;
  WString installLine;
  std::vector<WString> libraries;
};

class Regsvr32 {
 public:
  Regsvr32(EmulatedPlatform& pc, std::ostream& err) : pc_(pc), err_(err) {}

  int Run(WStringView commandLine) {
    std::vector<WString> args = SplitCommandLine(commandLine);
    for (size_t i = 1; i < args.size(); ++i) {
      const WString& a = args[i];
      if (a.empty() || (a[0] != u'/' && a[0] != u'-')) {
        o_.libraries.push_back(a);
        continue;
      }
      const WString flag = AsciiLower(a.substr(1));
      if (flag == u"s") {
        o_.silent = true;
      } else if (flag == u"u") {
        o_.unregister = true;
      } else if (flag == u"n") {
        o_.noRegister = true;
      } else if (flag == u"c" || flag == u"e") {
        // Console output and no success box: nothing more to do here.
      } else if (flag == u"i" || flag.rfind(u"i:", 0) == 0) {
        o_.install = true;
        o_.installLine = a.size() > 3 ? a.substr(3) : WString();
      } else {
        return Say(kFailArgs, 5, "Unrecognized flag: " + Narrow(a) + Usage());
      }
    }
    if (o_.libraries.empty())
      return Say(kFailArgs, 5, "To register a module, you must provide a binary name." + Usage());
    if (o_.noRegister && !o_.install)
      return Say(kFailArgs, 5, "Unrecognized flag: /n (it needs /i)" + Usage());
    for (const auto& library : o_.libraries)
      if (int code = Library(library)) return code;
    return 0;
  }

 private:
  static std::string Usage() {
    return "\n\nUsage: regsvr32 [/u] [/s] [/n] [/i[:cmdline]] dllname\n"
           "/u - Unregister server\n/s - Silent; display no message boxes\n"
           "/i - Call DllInstall passing it an optional [cmdline]; when it is used with /u, it "
           "calls dll uninstall\n/n - do not call DllRegisterServer; this option must be used "
           "with /i";
  }

  // The message the real program shows in its box (not with /s); it is
  // always written to the standard error too, for the machine's log.
  int Say(int code, int kind, const std::string& text) {
    err_ << "RegSvr32: " << text << "\n";
    if (!o_.silent) {
      DialogRequest box;
      box.kind = kind;
      box.title = u"RegSvr32";
      box.text = W(text);
      pc_.dialogs().Show(box);
    }
    return code;
  }

  // Where LoadLibrary finds a bare name: the current folder, the system
  // folder, the Windows folder, the Path.
  WString Locate(const WString& name) {
    Files& files = pc_.files();
    if (name.find_first_of(u"\\/:") != WString::npos) return AbsolutePath(files, name);
    std::vector<WString> folders = {files.CurrentDirectory(), u"C:\\Windows\\System32",
                                    u"C:\\Windows"};
    WString path;
    if (pc_.environment().Get(u"Path", &path)) {
      size_t pos = 0;
      while (pos <= path.size()) {
        size_t end = path.find(u';', pos);
        if (end == WString::npos) end = path.size();
        WString entry(TrimBlanks(WStringView(path).substr(pos, end - pos)));
        if (!entry.empty()) folders.push_back(pc_.environment().Expand(entry));
        pos = end + 1;
      }
    }
    for (const auto& f : folders) {
      WString candidate = CanonicalizePath(f + u"\\" + name);
      if (IsFile(files, candidate)) return candidate;
    }
    return AbsolutePath(files, name);
  }

  int Library(const WString& name) {
    const WString path = Locate(name);
    const std::string shown = Narrow(name);
    std::string text;
    int32_t e = pc_.files().ReadFile(path, &text);
    auto loadFailure = [&](const std::string& why) {
      return Say(kFailLoad, 5,
                 "The module \"" + shown +
                     "\" failed to load.\n\nMake sure the binary is stored at the specified path "
                     "or debug it to check for problems with the binary or dependent .DLL "
                     "files.\n\n" +
                     why);
    };
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || !IsFile(pc_.files(), path))
      return loadFailure("The specified module could not be found.");
    if (e) return loadFailure("Error " + std::to_string(e) + ".");
    if (text.rfind("#!", 0) != 0) return loadFailure(shown + " is not a valid Win32 application.");

    // The real program's order: DllRegisterServer then DllInstall(TRUE);
    // with /u DllInstall(FALSE) then DllUnregisterServer.
    std::vector<std::pair<std::string, WString>> calls;
    const std::string reg = o_.unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const WString install =
        WString(u"DllInstall ") + (o_.unregister ? u"0 " : u"1 ") + QuoteArgument(o_.installLine);
    if (o_.install && o_.unregister) calls.push_back({"DllInstall", install});
    if (!o_.noRegister) calls.push_back({reg, W(reg)});
    if (o_.install && !o_.unregister) calls.push_back({"DllInstall", install});
    for (const auto& [entry, arguments] : calls) {
      if (text.find(entry) == std::string::npos)
        return Say(kFailEntry, 5,
                   "The module \"" + shown + "\" was loaded but the entry-point " + entry +
                       " was not found.\n\nMake sure that \"" + shown +
                       "\" is a valid DLL or OCX file and then try again.");
      uint32_t code = 0;
      if (int32_t s = RunAndWait(pc_.processes(), QuoteArgument(path) + u" " + arguments, &code))
        return loadFailure("Error " + std::to_string(s) + ".");
      if (code != 0) {
        std::ostringstream hex;
        hex << "0x" << std::hex << code;
        return Say(kFailReg, 5,
                   "The module \"" + shown + "\" was loaded but the call to " + entry +
                       " failed with error code " + hex.str() +
                       ".\n\nFor more information about this problem, search online using the "
                       "error code as the search term.");
      }
    }
    const std::string done = calls.size() == 1 ? calls[0].first : reg + " and DllInstall";
    Say(0, 1, done + " in " + shown + " succeeded.");
    return 0;
  }

  EmulatedPlatform& pc_;
  std::ostream& err_;
  Options o_;
};

}  // namespace

int RunRegsvr32(EmulatedPlatform& pc, WStringView commandLine, std::ostream& err) {
  return Regsvr32(pc, err).Run(commandLine);
}

}  // namespace Kestrane::Tools
