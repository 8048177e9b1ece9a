// A child program that the sanitizers caught must fail the test that ran it,
// even where it then ended with the exit code the test expected.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void RunFault(RunResult* run, const std::string& mode, const std::string& exitCode) {
  *run = RunProgram({BinDir() + "/sanitizer_fault", mode}, "",
                    {"ASAN_OPTIONS=detect_leaks=1:exitcode=" + exitCode,
                     "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=" + exitCode});
}

TEST(RunProgramTest, AChildsSanitizerReportFailsTheTestWhateverItsExitCode) {
  if (!kSanitized) GTEST_SKIP() << "a build without the sanitizers has no reports to catch";
  struct Case {
    const char* mode;
    const char* report;
  } cases[] = {
      {"heap-overflow", "ERROR: AddressSanitizer: heap-buffer-overflow"},
      {"signed-overflow", "runtime error: signed integer overflow"},
      {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RunResult run;
    // As the test run sets it: the report's own exit code.
    EXPECT_NONFATAL_FAILURE(RunFault(&run, c.mode, "86"), "sanitizer report");
    EXPECT_EQ(run.exitCode, kSanitizerExitCode) << run.err;
    EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
    // As a run without it would: the report ends the child with 1, the
    // error exit our programs use, and must still not pass for it.
    EXPECT_NONFATAL_FAILURE(RunFault(&run, c.mode, "1"), c.report);
    EXPECT_EQ(run.exitCode, 1) << run.err;
  }
}

TEST(RunProgramTest, AChildWithoutReportFailsNothing) {
  RunResult r = RunProgram({BinDir() + "/sanitizer_fault", "none"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(SanitizerReport(r.err), "");
}

TEST(RunProgramTest, ChildrenEndWithTheSanitizersOwnExitCodeHoweverTheTestsWereStarted) {
  // The last exit code named is the one the runtimes take.
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    RunResult r = RunProgram({"sh", "-c", std::string("printf %s \"$") + variable + "\""});
    const std::string options = r.out;
    const size_t last = options.rfind("exitcode=");
    ASSERT_NE(last, std::string::npos) << variable << "=" << options;
    EXPECT_EQ(options.substr(last), "exitcode=" + std::to_string(kSanitizerExitCode))
        << variable << "=" << options;
  }
}

TEST(RunProgramTest, TheSanitizersExitCodeAloneFailsTheTest) {
  // A report that went elsewhere (log_path) still shows in the exit code.
  EXPECT_NONFATAL_FAILURE(RunProgram({"sh", "-c", "exit 86"}), "sanitizer exit code");
}

TEST(RunProgramTest, TheReportIsFoundAmongOrdinaryOutput) {
  struct Case {
    const char* output;
    const char* first;
  } cases[] = {
      {"ok\n==12==ERROR: AddressSanitizer: stack-use-after-return on x\nmore\n",
       "==12==ERROR: AddressSanitizer: stack-use-after-return on x"},
      {"a.cpp:3:9: runtime error: shift exponent 40 is too large\n",
       "a.cpp:3:9: runtime error: shift exponent 40 is too large"},
      {"WARNING: ThreadSanitizer: data race (pid=5)",
       "WARNING: ThreadSanitizer: data race (pid=5)"},
      {"error: the runtime error count is 0\nAddressSanitizer was mentioned\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizerReport(c.output), c.first) << c.output;
}

}  // namespace
}  // namespace Kestrane::Testing
