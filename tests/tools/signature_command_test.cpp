// tavrelctl config keygen, sign and verify: a bank's key, its documents'
// records, and what verify answers for each kind of record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/demo_bank/demo_signing_key.h"

namespace Kestrane::Tools {
namespace {

using Testing::RunProgram;
using Testing::RunResult;

class SignatureCommand : public ::testing::Test {
 protected:
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args);
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(SignatureCommand, KeygenSignVerifyRoundTrip) {
  RunResult r = Ctl({"config", "keygen", Path("bank")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(Path("bank").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is its owner's alone";
  EXPECT_NE(Testing::ReadHostFile(Path("bank")).find("-----BEGIN PRIVATE KEY-----"),
            std::string::npos);
  const std::string pub = Testing::ReadHostFile(Path("bank.pub"));
  EXPECT_EQ(pub.size(), 45u) << "one line: the base64 of 32 bytes";
  EXPECT_EQ(Ctl({"config", "keygen", Path("bank")}).exitCode, 1) << "a key is never replaced";
  EXPECT_EQ(Testing::ReadHostFile(Path("bank.pub")), pub);

  Write("items.xml", "<checkitems/>\n");
  r = Ctl({"config", "sign", "--key", Path("bank"), Path("items.xml"), "--time", "1800000000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string record = Testing::ReadHostFile(Path("items.xml.sig"));
  EXPECT_EQ(record.rfind("tavrel-signature 1\nkey ", 0), 0u) << record;
  EXPECT_NE(record.find("\nsigned 1800000000\ned25519 "), std::string::npos) << record;

  r = Ctl({"config", "verify", Path("items.xml"), "--key", Path("bank.pub")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("good signature"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2027-01-15T08:00:00Z"), std::string::npos) << r.out;
  // The emulated PC does not know the bank's key until it is listed.
  r = Ctl({"config", "verify", Path("items.xml")});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("does not trust"), std::string::npos) << r.out;
  std::string line = pub.substr(0, 44);
  ASSERT_EQ(Ctl({"reg", "add", "HKLM\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature", "/v",
                 "TrustedKeys", "/t", "REG_MULTI_SZ", "/d", line, "/f", "/reg:32"})
                .exitCode,
            0);
  r = Ctl({"config", "verify", Path("items.xml")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(SignatureCommand, VerifyAnswersOneForEveryBadRecordAndTwoForBadArguments) {
  Write("demo.pem", kDemoSigningKeyPem);
  Write("items.xml", "<checkitems/>\n");
  ASSERT_EQ(Ctl({"config", "sign", "--key", Path("demo.pem"), Path("items.xml")}).exitCode, 0);
  const std::string good = Testing::ReadHostFile(Path("items.xml.sig"));
  RunResult r = Ctl({"config", "verify", Path("items.xml")});
  EXPECT_EQ(r.exitCode, 0) << "the demo key is built in\n" << r.out << r.err;

  Write("other.xml", "<checkitems/> \n");
  Write("html.sig", "<html><body>404</body></html>\n");
  Write("big.sig", good + std::string(1000, 'A'));
  Write("cut.sig", good.substr(0, 40));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"another document",
       {Path("other.xml"), "--sig", Path("items.xml.sig")},
       1,
       "does not match"},
      {"no record", {Path("other.xml")}, 1, "no signature"},
      {"HTML", {Path("items.xml"), "--sig", Path("html.sig")}, 1, "HTML"},
      {"oversized", {Path("items.xml"), "--sig", Path("big.sig")}, 1, "more than 512"},
      {"truncated", {Path("items.xml"), "--sig", Path("cut.sig")}, 1, "truncated"},
      {"a missing document", {Path("none.xml")}, 2, "cannot be read"},
      {"a key file that is no key",
       {Path("items.xml"), "--key", Path("items.xml")},
       2,
       "not the base64"},
      {"no document", {}, 2, ""},
      {"an unknown option", {Path("items.xml"), "--kye", "x"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"config", "verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Ctl(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  r = Ctl({"config", "sign", "--key", Path("items.xml"), Path("items.xml")});
  EXPECT_EQ(r.exitCode, 1) << "a document is no key";
  EXPECT_NE(r.err.find("not a PEM private key"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace Kestrane::Tools
