// get_version: the browser and system descriptions the pages show.
#include "bridge/method_routes.h"
#include "inspect/os_info.h"
#include "platform/text.h"

namespace Kestrane::UI::Routes {

ScriptValue GetVersion(WStringView name) {
  const std::string kind = Platform::WideToUtf8(name);
  if (kind == "ieversion") return ScriptValue::String(System::GetIeVersion());
  if (kind == "sysversion") {
    // The pages treat every Windows 10 edition alike.
    if (System::IsWindows10ByProductName()) return ScriptValue::String(u"Windows 10");
    return ScriptValue::String(System::GetOsDisplayName());
  }
  return ScriptValue();
}

}  // namespace Kestrane::UI::Routes
