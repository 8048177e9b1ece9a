// The program carries the 3000 model's key-assist library, byte for byte.
#include "app/program_resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

TEST(ProgramResources, Keyassist3kIsTheBuiltLibraryExactly) {
  std::ifstream in(Testing::BinDir() + "/libkeyassist3k.so", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string built((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto carried = FindProgramResource("PE", 133, 2052);
  ASSERT_EQ(carried.size(), built.size());
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(),
                         reinterpret_cast<const unsigned char*>(built.data())));
  // Only that type, id and language.
  EXPECT_TRUE(FindProgramResource("PE", 133, 1033).empty());
  EXPECT_TRUE(FindProgramResource("PE", 134, 2052).empty());
  EXPECT_TRUE(FindProgramResource("23", 133, 2052).empty());
}

}  // namespace
}  // namespace Kestrane::Assistant
