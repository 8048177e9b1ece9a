// `tavrelctl reg ...`: query, add, delete, import and export with the syntax
// and output of the platform's reg.exe, on the emulated PC's registry.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace Kestrane::Tools {

// args are the words after "reg". Answers the exit code: 0 done, 1 failed.
// Questions (overwrite? delete?) are asked on `out` and answered by a line of
// `in`; "y" or "yes" agrees, anything else or no line cancels.
int RunRegCommand(Kestrane::Platform::Registry& registry, const std::vector<std::string>& args,
                  std::istream& in, std::ostream& out, std::ostream& err);

// "REG_SZ", "REG_DWORD", ...; unknown numbers as "REG_UNKNOWN(0x..)".
std::string RegTypeName(uint32_t type);
// The names `reg add /t` takes, case-insensitive.
bool ParseRegTypeName(std::string_view name, uint32_t* type);

// A value's data as `reg query` prints it: numbers as 0x.., strings as text,
// multi-strings joined with "\0", everything else as upper-case hex.
std::string FormatRegQueryData(uint32_t type, const std::vector<uint8_t>& data);

// The /d text of `reg add` as data of `type`. `separator` splits REG_MULTI_SZ
// items ("\0", the two characters, unless /s names another). False with a
// message when the text does not fit the type.
bool ParseRegAddData(uint32_t type, std::string_view text, std::string_view separator,
                     std::vector<uint8_t>* data, std::string* error);

}  // namespace Kestrane::Tools
