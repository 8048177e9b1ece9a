// Stands in for the keyboard-hook scanner. Its hook list comes from a text
// file, $TAVREL_KEYSHIELD_HOOKS when set, else the ".hooks" file beside the
// library; one hook a line, "PATH<TAB>CERT<TAB>TYPE<TAB>VERIFY" (UTF-8);
// lines starting with '#' are skipped; a line "refuse" makes Install fail.
// No file gives an empty list. Every call is recorded in the ".log" file
// beside the library.
#include <cstdlib>
#include <string>

#include "inspect/security_component_abi.h"
#include "tools/standin/components/component_files.h"

namespace Security = Kestrane::System::Security;
namespace Components = Kestrane::Tools::Components;

namespace {

// Owned by the component, as the real one owns its list; valid from Install
// to UnInstall.
Security::HookerInfoList hooks;
bool installed = false;

int32_t Number(const std::string& text) {
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// False when the file says Install is to fail.
bool ReadHooks(Security::HookerInfoList* list) {
  const char* given = std::getenv("TAVREL_KEYSHIELD_HOOKS");
  std::string text;
  if (!Components::ReadSmallFile(given && *given ? given : Components::BesideLibrary(".hooks"),
                                 &text))
    return true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line == "refuse") return false;
    std::string fields[4];
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
      size_t tab = i < 3 ? line.find('\t', from) : std::string::npos;
      fields[i] = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    list->push_back({fields[0], fields[1], Number(fields[2]), Number(fields[3])});
  }
  return true;
}

}  // namespace

extern "C" {

int32_t Install() {
  Components::Record("Install");
  hooks.clear();
  installed = ReadHooks(&hooks);
  if (!installed) hooks.clear();
  return installed ? 1 : 0;
}

const Security::HookerInfoList* GetHookerInfoList() {
  Components::Record("GetHookerInfoList " + std::to_string(installed ? hooks.size() : 0));
  return installed ? &hooks : nullptr;
}

int32_t UnInstall() {
  Components::Record("UnInstall");
  installed = false;
  hooks.clear();
  return 1;
}

}  // extern "C"

// The exports keep the shapes the program calls them with.
static_assert(std::is_same_v<decltype(&Install), Security::InstallFn>);
static_assert(std::is_same_v<decltype(&GetHookerInfoList), Security::GetHookerInfoListFn>);
static_assert(std::is_same_v<decltype(&UnInstall), Security::UnInstallFn>);
