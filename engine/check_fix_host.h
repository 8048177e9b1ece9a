// The hosts-file handler ("host"): no line of the hosts file may send one of
// the bank's host names to some address; the repair removes such lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/check_fix.h"
#include "engine/hosts_text.h"

namespace Kestrane::Assistant {

// Where the hosts file is, before the environment is expanded.
inline constexpr char16_t kHostsFilePath[] = u"%windir%\\system32\\drivers\\etc\\hosts";

class CheckFixHost final : public ICheckFix {
 public:
  // Reads the hosts file; -2 when it cannot be read.
  int32_t BeginCheck() override;
  // -2 when a line redirects the entry's host name, or when the name is not
  // a usable pattern or its search ran out of its limits.
  int32_t CheckEntry(ConfigEntry& entry) override;
  // Drops the redirecting lines from the text read (the file is written at
  // the end of the run).
  int32_t FixEntry(ConfigEntry& entry) override;
  // Writes the text back, only over a file this object read and only when
  // the file may be written; -2 otherwise.
  int32_t EndFix() override;

 private:
  std::string text_;
  bool crLf_ = false;
  bool read_ = false;
};

}  // namespace Kestrane::Assistant
