// Registry key names as reg.exe takes them, and .reg files as regedit reads
// and writes them. Nothing here touches a registry: the parts are turned into
// text or out of text, so `reg import` can check a whole file before it
// writes anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace Kestrane::Tools {

// A key below one of the roots. `path` has no leading or trailing backslash;
// empty is the root itself.
struct RegKeyPath {
  Platform::Hive hive = Platform::Hive::CurrentUser;
  Platform::WString path;

  // "HKEY_LOCAL_MACHINE\Software\..." (the long root form).
  Platform::WString FullName() const;
};

// The registry keeps at most 512 levels of keys below a root. Paths deeper
// than that are refused, and walks of a tree stop there, so that no tree
// (however it was made) takes a walk one stack frame per level without end.
inline constexpr size_t kMaxRegKeyDepth = 512;

// HKLM, HKCU, HKCR or their long forms, case-insensitive, optionally followed
// by a backslash and a path. One trailing backslash is dropped; empty path
// parts ("A\\B") and paths deeper than kMaxRegKeyDepth are refused.
bool ParseRegKeyPath(Platform::WStringView text, RegKeyPath* out);
Platform::WString RootLongName(Platform::Hive hive);

struct RegFileValue {
  int line = 0;
  Platform::WString name;  // empty: the key's default value (@)
  bool remove = false;     // "name"=-
  uint32_t type = Platform::REG_NONE;
  std::vector<uint8_t> data;
};

struct RegFileKey {
  int line = 0;
  RegKeyPath key;
  bool remove = false;  // [-KEY]: the key and everything below it
  std::vector<RegFileValue> values;
};

struct RegFileError {
  int line = 0;  // 1-based; 0 when the file as a whole is wrong
  std::string message;
};

// The text of a .reg file: UTF-16LE with its byte-order mark, or UTF-8 with
// or without one. UTF-16BE and text that is not valid UTF-8 are refused.
bool DecodeRegFileText(std::string_view bytes, Platform::WString* text, RegFileError* error);

// Parses a whole file ("Windows Registry Editor Version 5.00" or "REGEDIT4").
// On failure `keys` is left empty and `error` names the line.
bool ParseRegFile(Platform::WStringView text, std::vector<RegFileKey>* keys, RegFileError* error);

// Writing, as regedit exports: the header and a blank line, then for each key
// its "[FULL NAME]" line, its values and a blank line. Lines end in CRLF.
inline constexpr std::u16string_view kRegFileHeader = u"Windows Registry Editor Version 5.00";
Platform::WString FormatRegFileKey(Platform::WStringView fullName);
// One value, possibly over several lines (hex data wrapped before column 80
// with ",\" and a two-space indent), ending in CRLF.
Platform::WString FormatRegFileValue(Platform::WStringView name, uint32_t type,
                                     const std::vector<uint8_t>& data);
// UTF-16LE with a byte-order mark, as regedit writes its files.
std::string EncodeUtf16LeWithBom(Platform::WStringView text);

}  // namespace Kestrane::Tools
