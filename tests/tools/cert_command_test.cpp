// `tavrelctl cert`: the user's certificate stores from the command line.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

// Runs tavrelctl's cert subcommand as a child process against a machine folder inside a temporary
// directory, with certificates made on the spot by the openssl command-line tool. The tests add
// PEM files (one holding two certificates) and DER files, then list them and delete them by file
// or by thumbprint. They also check that a mistake exits with 1 and a message, that non-ASCII
// subjects print as UTF-8 text, and that user and machine stores stay apart. The last test
// compares what machine info reports against a digest list in the source tree. ReadText loads a
// file whole; a file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CertCommand, AddListDeletePemAndDer) {
  TempDir dir;
  const std::string machine = dir.path() + "/machine";
  // Prepends the program, the machine folder and "cert", so each call names only the verb and its
  // operands; args is taken by value, so the insertion never touches the caller's list.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine, "cert"});
    return RunProgram(args);
  };
  // Makes a self-signed P-256 certificate with subject CN=name, valid for 30 days, then converts
  // its PEM to name.der. A failing ASSERT here returns only from the lambda, so the test goes on
  // and fails at a later step.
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

  // The add output names each certificate it added, so both subjects found shows that the PEM
  // file's second certificate was read too.
  RunResult r = ctl({"add", "MY", dir.path() + "/both.pem"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CN=alpha"), std::string::npos);
  EXPECT_NE(r.out.find("CN=beta"), std::string::npos);
  // Puts a copy of alpha in a second store; the CA listing at the end shows that deleting from MY
  // leaves it there.
  r = ctl({"add", "CA", dir.path() + "/alpha.der"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = ctl({"list", "MY"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CN=alpha"), std::string::npos);
  EXPECT_NE(r.out.find("CN=beta"), std::string::npos);

  // Alpha went into MY from PEM and is deleted here through its DER file, so a delete matches on
  // the certificate itself, whatever format it was read from.
  r = ctl({"delete", "MY", dir.path() + "/alpha.der"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = ctl({"list", "MY"});
  EXPECT_EQ(r.out.find("CN=alpha"), std::string::npos);
  EXPECT_NE(r.out.find("CN=beta"), std::string::npos);
  // With alpha gone, beta's is the only line, and the test takes its first 40 characters as the
  // thumbprint that delete accepts.
  const std::string thumbprint = r.out.substr(0, 40);
  r = ctl({"delete", "MY", thumbprint});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ctl({"list", "MY"}).out, "");
  EXPECT_NE(ctl({"list", "CA"}).out.find("CN=alpha"), std::string::npos);

  // Mistakes answer 1 with a message and change nothing.
  std::ofstream(dir.path() + "/junk.der") << "junk";
  // Each case is wrong in a different way: a file that is no certificate, a file that does not
  // exist, a thumbprint already deleted, list without a store, and an unknown verb. args[0] names
  // the failing case.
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
  // None of the failed adds left anything in MY.
  EXPECT_EQ(ctl({"list", "MY"}).out, "");
}

// Ctl does not insert "cert", so callers name the subcommand themselves, which lets the last test
// reach "machine info".
class CertCommandTest : public ::testing::Test {
 protected:
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", dir_.path() + "/machine"});
    return RunProgram(args);
  }
  // A self-signed certificate, PEM, with a UTF-8 subject.
  std::string Make(const std::string& name, const std::string& subject) {
    const std::string base = dir_.path() + "/" + name;
    // -utf8 makes openssl read -subj as UTF-8, so multibyte letters go into the certificate
    // unchanged. EXPECT is used because ASSERT cannot return from a function that returns a value.
    RunResult r = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key", "-out",
                              base + ".pem", "-days", "30", "-utf8", "-subj", subject});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return base + ".pem";
  }
  TempDir dir_;
};

TEST_F(CertCommandTest, SubjectsBeyondAsciiReadAsText) {
  const std::string file =
      Make("gold", "/C=HU/O=NetLock Kft./CN=NetLock Arany (Class Gold) Főtanúsítvány");
  const std::string chinese = Make("cfca", "/C=CN/O=中国金融认证中心/CN=CFCA EV ROOT");
  for (const auto& f : {file, chinese}) {
    RunResult r = Ctl({"cert", "add", "ROOT", f});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  RunResult r = Ctl({"cert", "list", "ROOT"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The listing gives the subject in reverse order of the -subj parts, comma-joined with no
  // spaces, and ends the line there: /C=HU/O=…/CN=… prints as CN=…,O=…,C=HU.
  EXPECT_NE(r.out.find("CN=NetLock Arany (Class Gold) Főtanúsítvány,O=NetLock Kft.,C=HU\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("CN=CFCA EV ROOT,O=中国金融认证中心,C=CN\n"), std::string::npos) << r.out;
  // No backslash-hex escape, such as \C5, may appear; the non-ASCII subject is shown as text.
  EXPECT_EQ(r.out.find("\\C5"), std::string::npos) << r.out;
  // RFC 2253's own escapes stay.
  const std::string comma = Make("comma", "/O=Acme\\, Inc./CN=x");
  r = Ctl({"cert", "add", "CA", comma});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CN=x,O=Acme\\, Inc."), std::string::npos) << r.out;
}

TEST_F(CertCommandTest, TheMachinesStoresBeforeOrAfterTheVerb) {
  const std::string file = Make("machine", "/CN=machine root");
  RunResult r = Ctl({"cert", "--machine-store", "add", "ROOT", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The add output is "added " followed by the thumbprint, so the thumbprint is the 40 characters
  // after those 6.
  const std::string thumbprint = r.out.substr(std::string("added ").size(), 40);
  // shows tells whether the machine's certificate should appear in that listing. The flag is
  // accepted before the verb, after the store, or between verb and store. Without it the user's
  // ROOT is read, and the machine's CA never held the certificate.
  struct Case {
    std::vector<std::string> args;
    bool shows;
  } lists[] = {
      {{"cert", "list", "ROOT"}, false},
      {{"cert", "--machine-store", "list", "ROOT"}, true},
      {{"cert", "list", "ROOT", "--machine-store"}, true},
      {{"cert", "list", "--machine-store", "ROOT"}, true},
      {{"cert", "--machine-store", "list", "CA"}, false},
  };
  for (const auto& c : lists) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    r = Ctl(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(thumbprint) != std::string::npos, c.shows) << r.out;
  }
  // Deleting from the user's store does not reach the machine's.
  EXPECT_EQ(Ctl({"cert", "delete", "ROOT", thumbprint}).exitCode, 1);
  // The flag after the thumbprint selects the machine's ROOT, which does hold it.
  r = Ctl({"cert", "delete", "ROOT", thumbprint, "--machine-store"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Ctl({"cert", "--machine-store", "list", "ROOT"}).out, "");
  // The machine's stores of a user without administrator rights are read-only.
  TempDir other;
  const std::string limited = other.path() + "/machine";
  ASSERT_EQ(
      RunProgram({BinDir() + "/tavrelctl", "--machine", limited, "machine", "init", "--no-admin"})
          .exitCode,
      0);
  r = RunProgram({BinDir() + "/tavrelctl", "--machine", limited, "cert", "--machine-store", "add",
                  "ROOT", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed (error 5)"), std::string::npos) << r.err;
}

// The build says whether it carries stand-ins for the authority's
// certificates: exactly when a carried file is one listed as a stand-in.
TEST_F(CertCommandTest, MachineInfoSaysWhetherTheCfcaCertificatesAreStandIns) {
  // Reads the digest list from the source tree. If the file is missing, listed is empty and
  // standIns stays false.
  const std::string folder = std::string(TAVREL_SOURCE_DIR) + "/resources/cfca/";
  const std::string listed = ReadText(folder + "stand-ins.sha256");
  bool standIns = false;
  for (const char* name :
       {"cfca_root_ca", "cfca_policy_ca", "cfca_operation_ca", "cfca_operation_ca1",
        "cfca_operation_ca2", "cfca_cs_oca11", "cfca_cs_ca"}) {
    // sha256sum prints the 64 hex digits first and then the name, so the first 64 characters are
    // the digest. A single listed digest among the seven files sets the flag.
    RunResult r = RunProgram({"sha256sum", folder + name + ".der"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (!listed.empty() && listed.find(r.out.substr(0, 64)) != std::string::npos) standIns = true;
  }
  // The expected phrase is picked from the flag computed above, so the test holds whichever files
  // the source tree carries.
  RunResult r = Ctl({"machine", "info"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(standIns ? "cfca certificates: stand-ins" : "cfca certificates: carried"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace Kestrane::Testing
