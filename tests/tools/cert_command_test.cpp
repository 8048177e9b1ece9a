// `tavrelctl cert`: the user's certificate stores from the command line.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CertCommand, AddListDeletePemAndDer) {
  TempDir dir;
  const std::string machine = dir.path() + "/machine";
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine, "cert"});
    return RunProgram(args);
  };
  auto make = [&](const std::string& name) {
    RunResult r = RunProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir.path() + "/" + name + ".key", "-out",
         dir.path() + "/" + name + ".pem", "-days", "30", "-subj", "/CN=" + name});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = RunProgram({"openssl", "x509", "-in", dir.path() + "/" + name + ".pem", "-outform", "DER",
                    "-out", dir.path() + "/" + name + ".der"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  make("alpha");
  make("beta");
  // Two certificates in one PEM file are both added.
  std::ofstream(dir.path() + "/both.pem")
      << ReadText(dir.path() + "/alpha.pem") << ReadText(dir.path() + "/beta.pem");

  RunResult r = ctl({"add", "MY", dir.path() + "/both.pem"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CN=alpha"), std::string::npos);
  EXPECT_NE(r.out.find("CN=beta"), std::string::npos);
  r = ctl({"add", "CA", dir.path() + "/alpha.der"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = ctl({"list", "MY"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CN=alpha"), std::string::npos);
  EXPECT_NE(r.out.find("CN=beta"), std::string::npos);

  r = ctl({"delete", "MY", dir.path() + "/alpha.der"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = ctl({"list", "MY"});
  EXPECT_EQ(r.out.find("CN=alpha"), std::string::npos);
  EXPECT_NE(r.out.find("CN=beta"), std::string::npos);
  const std::string thumbprint = r.out.substr(0, 40);
  r = ctl({"delete", "MY", thumbprint});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ctl({"list", "MY"}).out, "");
  EXPECT_NE(ctl({"list", "CA"}).out.find("CN=alpha"), std::string::npos);

  // Mistakes answer 1 with a message and change nothing.
  std::ofstream(dir.path() + "/junk.der") << "junk";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"add", "MY", dir.path() + "/junk.der"},
                                             {"add", "MY", dir.path() + "/missing.pem"},
                                             {"delete", "MY", thumbprint},
                                             {"list"},
                                             {"move", "MY", "x"}}) {
    r = ctl(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(ctl({"list", "MY"}).out, "");
}

}  // namespace
}  // namespace Kestrane::Testing
