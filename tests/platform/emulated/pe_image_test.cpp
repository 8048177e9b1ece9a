// The PE images the emulated PC and the tests use must read back through the
// platform's version reader, and damaged copies of them must be refused.
#include "platform/emulated/pe_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/emulated/elf_version.h"

namespace Kestrane::Platform {
namespace {

int32_t Parse(const std::string& image, FileVersion* out) {
  return ParseFileVersion(reinterpret_cast<const uint8_t*>(image.data()), image.size(), out);
}

TEST(PeImage, VersionNumbersAndStringsReadBack) {
  struct Case {
    uint16_t major, minor, build, revision;
    bool pe32Plus, dll;
  } cases[] = {
      {5, 1, 2600, 5512, false, true},
      {10, 0, 19041, 3636, true, true},
      {6, 3, 9600, 0, true, false},
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, false, false},  // every bit of both version words
  };
  for (const auto& c : cases) {
    PeImageOptions o;
    o.major = c.major, o.minor = c.minor, o.build = c.build, o.revision = c.revision;
    o.pe32Plus = c.pe32Plus;
    o.dll = c.dll;
    o.fileDescription = u"Windows NT BASE API Client DLL";
    o.productName = u"Microsoft\u00ae Windows\u00ae Operating System";
    const std::string image = MakePeImage(o);
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                 (c.pe32Plus ? " PE32+" : " PE32"));
    EXPECT_EQ(image.size() % 0x200, 0u) << "the raw data ends on the file alignment";
    FileVersion v;
    ASSERT_EQ(Parse(image, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.revision, c.revision);
    EXPECT_EQ(v.fileDescription, o.fileDescription);
    EXPECT_EQ(v.productName, o.productName);
  }
}

TEST(PeImage, ImageWithoutResourcesHasNoVersion) {
  PeImageOptions o;
  o.withVersion = false;
  FileVersion v;
  EXPECT_EQ(Parse(MakePeImage(o), &v), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// Every cut of the image is refused (or still read, when the cut falls after
// the version data), and never read past its end: the sanitizers watch.
TEST(PeImage, TruncatedImagesAreRefusedCleanly) {
  PeImageOptions o;
  o.major = 6, o.minor = 1, o.build = 7601;
  const std::string image = MakePeImage(o);
  for (size_t n = 0; n < image.size(); ++n) {
    // An allocation of exactly n bytes, so that any read beyond is caught.
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
    FileVersion v;
    if (ParseFileVersion(cut.data(), cut.size(), &v) == ERROR_SUCCESS) {
      EXPECT_EQ(v.major, 6) << n;
      EXPECT_EQ(v.build, 7601) << n;
    }
  }
}

}  // namespace
}  // namespace Kestrane::Platform
