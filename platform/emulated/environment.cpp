// The emulated PC's process environment. A program started by the emulated
// PC gets its parent's block in TAVREL_WINENV, as a Windows child inherits the
// environment; otherwise the block is made from the machine's profile.
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/emulated/backends.h"
#include "platform/emulated/machine.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

class EmulatedEnvironment final : public Environment {
 public:
  EmulatedEnvironment(const MachineProfile& profile, bool wow64) {
    if (const char* inherited = std::getenv("TAVREL_WINENV"); inherited && *inherited) {
      auto doc = ParseBoundedJson(inherited);
      if (doc.is_object()) {
        for (auto& [k, v] : doc.items())
          if (v.is_string()) SetLocked(W(k), W(v.get<std::string>()));
        return;
      }
    }
    const WString user = W(profile.userName);
    const WString home = u"C:\\Users\\" + user;
    const WString pf = profile.os64 && wow64 ? u"C:\\Program Files (x86)" : u"C:\\Program Files";
    SetLocked(u"ALLUSERSPROFILE", u"C:\\ProgramData");
    SetLocked(u"APPDATA", home + u"\\AppData\\Roaming");
    SetLocked(u"CommonProgramFiles", pf + u"\\Common Files");
    SetLocked(u"COMPUTERNAME", W(profile.computerName));
    SetLocked(u"ComSpec", u"C:\\Windows\\system32\\cmd.exe");
    SetLocked(u"HOMEDRIVE", u"C:");
    SetLocked(u"HOMEPATH", u"\\Users\\" + user);
    SetLocked(u"LOCALAPPDATA", home + u"\\AppData\\Local");
    SetLocked(u"NUMBER_OF_PROCESSORS", u"2");
    SetLocked(u"OS", u"Windows_NT");
    SetLocked(u"Path", u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem");
    SetLocked(u"PATHEXT", u".COM;.EXE;.BAT;.CMD;.VBS;.JS");
    SetLocked(u"PROCESSOR_ARCHITECTURE", profile.os64 && !wow64 ? u"AMD64" : u"x86");
    SetLocked(u"ProgramData", u"C:\\ProgramData");
    SetLocked(u"ProgramFiles", pf);
    SetLocked(u"PUBLIC", u"C:\\Users\\Public");
    SetLocked(u"SystemDrive", u"C:");
    SetLocked(u"SystemRoot", u"C:\\Windows");
    SetLocked(u"TEMP", home + u"\\AppData\\Local\\Temp");
    SetLocked(u"TMP", home + u"\\AppData\\Local\\Temp");
    SetLocked(u"USERDOMAIN", W(profile.computerName));
    SetLocked(u"USERNAME", user);
    SetLocked(u"USERPROFILE", home);
    SetLocked(u"windir", u"C:\\Windows");
    if (profile.os64) {
      SetLocked(u"CommonProgramFiles(x86)", u"C:\\Program Files (x86)\\Common Files");
      SetLocked(u"CommonProgramW6432", u"C:\\Program Files\\Common Files");
      SetLocked(u"ProgramFiles(x86)", u"C:\\Program Files (x86)");
      SetLocked(u"ProgramW6432", u"C:\\Program Files");
      if (wow64) SetLocked(u"PROCESSOR_ARCHITEW6432", u"AMD64");
    }
  }

  bool Get(WStringView name, WString* value) override {
    std::lock_guard lock(mu_);
    auto* v = Find(name);
    if (!v) return false;
    if (value) *value = v->second;
    return true;
  }

  void Set(WStringView name, WStringView value) override {
    std::lock_guard lock(mu_);
    SetLocked(name, value);
  }

  WString Expand(WStringView text) override {
    std::lock_guard lock(mu_);
    WString out;
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == u'%') {
        size_t end = text.find(u'%', i + 1);
        if (end != WStringView::npos && end > i + 1) {
          if (auto* v = Find(text.substr(i + 1, end - i - 1))) {
            out += v->second;
            i = end + 1;
            continue;
          }
          // Unknown names stay as they are; the closing % may open the next one.
          out.append(text.substr(i, end - i));
          i = end;
          continue;
        }
      }
      out.push_back(text[i++]);
    }
    return out;
  }

  std::vector<std::pair<WString, WString>> Block() override {
    std::lock_guard lock(mu_);
    return vars_;
  }

 private:
  std::pair<WString, WString>* Find(WStringView name) {
    for (auto& kv : vars_)
      if (EqualsNoCase(kv.first, name)) return &kv;
    return nullptr;
  }

  void SetLocked(WStringView name, WStringView value) {
    if (name.empty() || name.find(u'=') != WStringView::npos) return;
    for (auto it = vars_.begin(); it != vars_.end(); ++it) {
      if (EqualsNoCase(it->first, name)) {
        if (value.empty())
          vars_.erase(it);
        else
          it->second = value;
        return;
      }
    }
    if (!value.empty()) vars_.emplace_back(WString(name), WString(value));
  }

  std::mutex mu_;
  std::vector<std::pair<WString, WString>> vars_;
};

}  // namespace

std::unique_ptr<Environment> CreateEmulatedEnvironment(const MachineProfile& profile, bool wow64) {
  return std::make_unique<EmulatedEnvironment>(profile, wow64);
}

}  // namespace Kestrane::Platform
