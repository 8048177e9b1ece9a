// Version records of programs. Our ELF builds carry the record a version
// resource would hold in a section of their own; Windows images carry
// VS_VERSIONINFO in their resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace Kestrane::Platform {

// Name of the ELF section and the layout of its contents: the magic, four
// little-endian 16-bit numbers (major, minor, build, revision), then
// NUL-terminated UTF-8 pairs of name and value ("ProductName", "...").
inline constexpr char kVersionSection[] = ".tavrel_version";
inline constexpr char kVersionMagic[8] = {'T', 'V', 'R', 'L', 'V', 'E', 'R', '1'};

// Reads the version record of a host file: an ELF image with the section
// above, or a PE image with a version resource. ERROR_RESOURCE_TYPE_NOT_FOUND
// when it has none.
int32_t ReadFileVersion(const std::string& hostPath, FileVersion* out);
// The same for an image already in memory (any bytes: damaged images are
// refused, never read past their end).
int32_t ParseFileVersion(const uint8_t* data, size_t size, FileVersion* out);

}  // namespace Kestrane::Platform
