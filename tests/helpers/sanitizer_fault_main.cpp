// Makes the sanitizers report on purpose, so that the tests can show that a
// report in a child program fails the test that ran it.
//   sanitizer_fault heap-overflow | signed-overflow | leak | none
// Each fault is followed by exit code 1, the error exit of our programs: the
// report must fail the test even where the runtime lets the program go on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Out of the optimiser's sight, so that each fault happens as written.
volatile int gIndex = 16;
volatile int gLarge = 0x7fffffff;
void* volatile gKept = nullptr;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "heap-overflow") {
    char* block = new char[16];
    block[gIndex] = 'x';
    std::printf("%c\n", block[gIndex]);
    delete[] block;
  } else if (mode == "signed-overflow") {
    int sum = gLarge + 1;
    std::printf("%d\n", sum);
  } else if (mode == "leak") {
    gKept = std::malloc(64);
    std::memset(gKept, 1, 64);
    gKept = nullptr;
  } else if (mode != "none") {
    std::fprintf(stderr, "unknown mode\n");
    return 2;
  }
  std::fprintf(stderr, "sanitizer_fault: %s done\n", mode.c_str());
  return mode == "none" ? 0 : 1;
}
