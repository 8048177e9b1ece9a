// What the stand-ins for the security components share: their files live
// beside the library as it was loaded, named after it with another
// extension ("keyshield.dll" keeps "keyshield.log", "keyshield.hooks"...),
// so a test that places a copy on the emulated drive finds them there.
#pragma once

#include <string>

namespace Kestrane::Tools::Components {

// The path the library was loaded from, its extension replaced.
std::string BesideLibrary(const char* extension);
// Appends one line to the library's ".log" file, which also records
// "load" and "unload" of the library.
void Record(const std::string& line);
// A whole small file: false when it is missing, unreadable or over 1 MiB.
bool ReadSmallFile(const std::string& path, std::string* text);
// Replaces a file's text through a temporary file and a rename.
bool WriteFileText(const std::string& path, const std::string& text);

}  // namespace Kestrane::Tools::Components
