// Small valid PE images with a version resource, for the emulated PC's system
// libraries and for tests of everything that reads file versions.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrane::Platform {

struct PeImageOptions {
  uint16_t major = 1, minor = 0, build = 0, revision = 0;  // file and product version
  bool pe32Plus = false;    // a 64-bit (PE32+) image instead of a 32-bit one
  bool dll = true;          // a library; otherwise a program
  bool withVersion = true;  // false: no resources at all
  std::u16string companyName = u"Microsoft Corporation";
  std::u16string fileDescription;
  std::u16string productName = u"Microsoft\u00ae Windows\u00ae Operating System";
  std::u16string originalFilename;
};

// The bytes of the image: DOS header, PE headers, and one ".rsrc" section
// holding VS_VERSIONINFO (type 16, name 1, language 0x0409) with the fixed
// file information and an English/Unicode string table.
std::string MakePeImage(const PeImageOptions& options);

}  // namespace Kestrane::Platform
