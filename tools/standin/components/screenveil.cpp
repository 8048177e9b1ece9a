// Stands in for the screen-capture protection: the switch is kept in the
// ".state" file beside the library ("1" or "0"), so it outlives the
// program, and every call is recorded in the ".log" file beside it.
#include <string>

#include "inspect/security_component_abi.h"
#include "tools/standin/components/component_files.h"

namespace Security = Kestrane::System::Security;
namespace Components = Kestrane::Tools::Components;

extern "C" {

int32_t SwitchProtect(int32_t on) {
  Components::Record("SwitchProtect " + std::to_string(on));
  return Components::WriteFileText(Components::BesideLibrary(".state"), on ? "1" : "0") ? 1 : 0;
}

int32_t IsProtectOn() {
  std::string state;
  Components::ReadSmallFile(Components::BesideLibrary(".state"), &state);
  Components::Record("IsProtectOn");
  return state == "1" ? 1 : 0;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&SwitchProtect), Security::SwitchProtectFn>);
static_assert(std::is_same_v<decltype(&IsProtectOn), Security::IsProtectOnFn>);
