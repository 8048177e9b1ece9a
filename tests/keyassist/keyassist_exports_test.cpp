// The key-assist libraries as their host sees them: the built shared objects
// loaded in a child process, over the test token module and SoftHSM2.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "keyassist/keyassist_fixture.h"
#include "platform/certificates.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace Kestrane::Testing {
namespace {

using std::chrono::hours;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// Default configuration, with CRLF line ends, that SetUp writes for every KeyAssist2k test. Its
// module name is the one these tests treat as loadable, and the one that kVlrbCsp and kVlrbMutex
// belong to.
constexpr char kVlrbConfig[] = "[Assist]\r\nP11Name=VLRBP11V211.dll\r\n";
// Provider name that InstallCsp registers. Once it is installed, CheckSoftwareEnv for the
// kVlrbConfig module stops answering -2 and answers -3 until the mutex is also held.
constexpr char kVlrbCsp[] = "Quorvane Vexa2000 CSP For VLRB V1.0";
// Named mutex that a RegistrationTool holds. While it is held, and the CSP is installed,
// CheckSoftwareEnv for the kVlrbConfig module answers 0 instead of -3.
constexpr char kVlrbMutex[] = "B368CA17-77B1-40ec-9C63-2AF846253163_certreg_single_instance";
// Provider and mutex pair for a configuration naming OSTBP11V211.dll, used with provider type 24
// and then 1 in the software environment test.
constexpr char kOstbCsp[] = "Quorvane Vexa2000 CSP For OSTB V1.0";
constexpr char kOstbMutex[] = "D9CF79EA-CCCF-4743-8A4B-3F5362C07990_certreg_single_instance";
// Provider and mutex pair checked by the 3k library, which reads no configuration file.
constexpr char k3kCsp[] = "OSTBBANK_TN_ETOKEY-V2 CSP v1.0";
constexpr char k3kMutex[] = "C66E2A1E-02A3-4392-A636-FEE97CD8CFF4_certreg_single_instance";

// Collects each output line's "rc" in order, so one run is compared against one expected list. A
// line without "rc" yields 999, which matches no expected code, so a missing result fails the
// comparison instead of passing silently.
std::vector<int> Codes(const DriverResult& r) {
  std::vector<int> codes;
  for (const auto& line : r.lines) codes.push_back(line.value("rc", 999));
  return codes;
}

// Despite the EXPECT prefix this asserts: a driver that did not exit with 0 ends the test and
// prints the driver's stderr.
#define EXPECT_RAN(r) ASSERT_EQ((r).exitCode, 0) << (r).err

// Gives expected times in the unit Platform::ToFileTime produces, so they compare directly with
// the notBefore and notAfter values the driver reports.
uint64_t FileTimeOf(std::chrono::system_clock::time_point t) { return Platform::ToFileTime(t); }

// The certificate registration tool's stand-in: holds its named mutex while
// it runs.
class RegistrationTool {
 public:
  // Starts mutex_holder on a thread and waits for its ".held" marker file. held_ records whether
  // the marker appeared within the WaitFor limit, so callers must check held() before relying on
  // the mutex.
  RegistrationTool(KeyAssistFixture& f, const std::string& mutex)
      : release_(f.workDir() + "/release-tool-" + std::to_string(++count_)) {
    // The thread captures the fixture by reference, so the fixture must outlive the tool. The
    // mutex name is captured by copy.
    thread_ = std::thread([this, &f, mutex] {
      RunProgram({BinDir() + "/mutex_holder", mutex, release_}, "",
                 {"TAVREL_MACHINE=" + f.machine().folder()});
    });
    held_ = WaitFor([this] { return std::filesystem::exists(release_ + ".held"); }, 60);
  }
  // Writing the release file lets mutex_holder finish, and join waits for RunProgram to return.
  // After the destructor, as the test at 154 expects, CheckSoftwareEnv sees the mutex gone and
  // answers -3.
  ~RegistrationTool() {
    std::ofstream(release_) << "done\n";
    thread_.join();
  }
  bool held() const { return held_; }

 private:
  // Shared by all instances and incremented only in the constructor, on the thread that builds the
  // tool.
  static inline int count_ = 0;
  std::string release_;
  std::thread thread_;
  // Stays false when the marker never appeared within the wait.
  bool held_ = false;
};

// Each test gets a fresh KeyAssistFixture with one token labelled "Tavrel Key" and the default
// configuration.
class KeyAssist2k : public ::testing::Test {
 protected:
  // The token is initialised before the configuration is written. Tests that need another
  // configuration overwrite it with WriteConfig before running the driver.
  void SetUp() override {
    f_.hsm().InitToken("Tavrel Key");
    f_.WriteConfig(kVlrbConfig);
  }
  KeyAssistFixture f_;
};

// The token exports are the six in tokenCalls. CheckKeyExists is kept apart because it answers 1,
// not -1, when no module is loaded.
TEST_F(KeyAssist2k, EveryTokenExportAnswersMinusOneWithoutModuleAndTheDevicePathNoKey) {
  // Before Initialize, after a failed Initialize and after Finalize alike.
  std::vector<std::string> tokenCalls = {"CheckSoftwareEnv", "CheckKeyLock", "CertValid",
                                         "CheckKeyCertReg",  "Serial:16",    "Pin:123456:654321"};
  std::vector<std::string> commands = tokenCalls;
  commands.push_back("CheckKeyExists");
  commands.push_back("Initialize");  // no configuration file yet: fails
  commands.insert(commands.end(), tokenCalls.begin(), tokenCalls.end());
  commands.push_back("CheckKeyExists");
  // SetUp wrote the configuration, and removing it is what makes this run's Initialize fail.
  std::filesystem::remove(f_.workDir() + "/BankP11Cfg.ini");
  DriverResult r = f_.Run("2k", commands);
  EXPECT_RAN(r);
  // Traced: six -1 for the token calls, then 1 for CheckKeyExists, -1 for the failed Initialize,
  // six -1 again and a final 1. That is 15 codes for the 15 commands.
  std::vector<int> expected = {-1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, 1};
  EXPECT_EQ(Codes(r), expected);

  f_.WriteConfig(kVlrbConfig);
  // Traced: Initialize 0, CheckKeyExists 0, CheckKeyLock 1 (not locked), Finalize 0, then
  // CheckKeyLock and CertValid -1 and CheckKeyExists 1 without a module. A second Finalize still
  // answers 0, and each Initialize is followed by a CheckKeyLock of 1.
  r = f_.Run("2k", {"Initialize", "CheckKeyExists", "CheckKeyLock", "Finalize", "CheckKeyLock",
                    "CertValid", "CheckKeyExists", "Finalize", "Initialize", "CheckKeyLock",
                    "Initialize", "CheckKeyLock"});
  EXPECT_RAN(r);
  // Initializing again reloads the module; SoftHSM2, never finalised, then
  // answers "already initialised", which counts as loaded.
  expected = {0, 0, 1, 0, -1, -1, 1, 0, 0, 1, 0, 1};
  EXPECT_EQ(Codes(r), expected);
}

// Each case rewrites the configuration and starts a new driver process. Only Initialize's code
// varies per case; the CheckKeyLock code follows from it.
TEST_F(KeyAssist2k, ConfigurationFileDecidesTheModule) {
  struct Case {
    std::string name, config;
    int initialize;
  } cases[] = {
      {"plain", kVlrbConfig, 0},
      {"names in any case, blanks, comments",
       "; bank\n[ assist ]\n  p11name =  VLRBP11V211.dll  \n", 0},
      {"quoted", "[Assist]\nP11Name=\"VLRBP11V211.dll\"\n", 0},
      {"first of two", "[Assist]\nP11Name=VLRBP11V211.dll\nP11Name=missing.dll\n", 0},
      {"other section", "[Other]\nP11Name=VLRBP11V211.dll\n", -1},
      {"no value", "[Assist]\nP11Name=\n", -1},
      {"module missing", "[Assist]\nP11Name=MWRBP11V211.dll\n", -1},
      {"module without the maker's table", "[Assist]\nP11Name=NFRBP11V211.dll\n", -1},
      {"10000 characters", "[Assist]\nP11Name=" + std::string(10000, 'V') + ".dll\n", -1},
      {"10000 characters in the section",
       "[Assist]\n" + std::string(10000, 'x') + "\nP11Name=VLRBP11V211.dll\n", 0},
      {"plain again", kVlrbConfig, 0},
  };
  // The list ends with the plain configuration again, showing the failing cases left nothing in
  // the fixture that stops a later load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.WriteConfig(c.config);
    DriverResult r = f_.Run("2k", {"Initialize", "CheckKeyLock"});
    EXPECT_RAN(r);
    // A loaded module with an unlocked token answers 1 to CheckKeyLock, and an unloaded one
    // answers -1. So Initialize 0 expects {0, 1} and Initialize -1 expects {-1, -1}.
    std::vector<int> expected = {c.initialize, c.initialize == 0 ? 1 : -1};
    EXPECT_EQ(Codes(r), expected);
  }
}

// CheckSoftwareEnv is traced through its answers: -2 with no matching provider, -3 with the
// provider but no held mutex, 0 with both, and -1 after Finalize.
TEST_F(KeyAssist2k, SoftwareEnvironmentNeedsTheRowsCspAndTheRunningRegistrationTool) {
  DriverResult r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv"});
  EXPECT_RAN(r);
  EXPECT_EQ(Codes(r), (std::vector<int>{0, -2}));

  f_.InstallCsp(kVlrbCsp, 1);
  r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv"});
  EXPECT_EQ(Codes(r), (std::vector<int>{0, -3}));
  {
    RegistrationTool tool(f_, kVlrbMutex);
    ASSERT_TRUE(tool.held());
    // Finalize drops the module, so the same check then answers -1 even though the provider and
    // mutex are still present.
    r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv", "Finalize", "CheckSoftwareEnv"});
    EXPECT_RAN(r);
    EXPECT_EQ(Codes(r), (std::vector<int>{0, 0, 0, -1}));

    // A module name that differs from the row only in case loads the same
    // file but matches no row: no CSP, no mutex.
    f_.WriteConfig("[Assist]\nP11Name=vlrbp11v211.dll\n");
    // The lower-case module name still loads (Initialize 0), but CheckSoftwareEnv answers -2 as if
    // no provider were installed.
    r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv"});
    EXPECT_EQ(Codes(r), (std::vector<int>{0, -2}));
  }
  // The tool ended: its mutex went with it.
  f_.WriteConfig(kVlrbConfig);
  // The configuration is back to normal and the provider is still installed, so only the missing
  // mutex is reported.
  r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv"});
  EXPECT_EQ(Codes(r), (std::vector<int>{0, -3}));

  // A provider of another type is not this CSP.
  f_.InstallCsp(kOstbCsp, 24);
  // This configuration pairs with kOstbCsp and kOstbMutex. The tool made next stays alive until
  // the test ends.
  f_.WriteConfig("[Assist]\nP11Name=OSTBP11V211.dll\n");
  RegistrationTool tool(f_, kOstbMutex);
  ASSERT_TRUE(tool.held());
  r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv"});
  EXPECT_EQ(Codes(r), (std::vector<int>{0, -2}));
  // Installing the same provider name again with type 1 is enough for the check to pass.
  f_.InstallCsp(kOstbCsp, 1);
  r = f_.Run("2k", {"Initialize", "CheckSoftwareEnv"});
  EXPECT_EQ(Codes(r), (std::vector<int>{0, 0}));
}

// One certificate per entry in periods, as offsets from now of notBefore and notAfter. expected is
// the CertValid code.
struct ValidityCase {
  const char* name;
  std::vector<std::pair<hours, hours>> periods;  // relative to now
  int expected;
};

// Makes gtest print only the case name for a parameter.
void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class CertificateValidity : public ::testing::TestWithParam<ValidityCase> {};

// The instantiation shows the rule. A certificate ending 12 hours from now already counts as
// expired (1), one starting 12 hours from now counts as valid (0), and one starting 36 hours from
// now does not (1).
TEST_P(CertificateValidity, WholeDaysTruncatedDecide) {
  const ValidityCase& c = GetParam();
  // A parameterised test cannot use the KeyAssist2k fixture, so it builds the same setup itself.
  KeyAssistFixture f;
  f.hsm().InitToken("Tavrel Key");
  f.WriteConfig(kVlrbConfig);
  std::vector<TestCertificate> certs;
  std::vector<std::string> values, subjects;
  for (const auto& [from, to] : c.periods) {
    certs.push_back(MakeCertificate(from, to));
    values.push_back(certs.back().der);
    subjects.push_back(certs.back().subject);
  }
  // With no periods the import is skipped, leaving the token without certificates; that case
  // expects 1.
  if (!values.empty()) f.hsm().Import(values, subjects);
  // The CertValid line carries the results of two calls (rc/count and rc2/count2), and both must
  // match. The CertValidNull line is checked only for its rc.
  DriverResult r = f.Run("2k", {"Initialize", "CertValid", "CertValidNull"});
  EXPECT_RAN(r);
  ASSERT_EQ(r.lines.size(), 3u);
  const auto& v = r.lines[1];
  EXPECT_EQ(v["rc"], c.expected);
  EXPECT_EQ(v["count"], certs.size());
  EXPECT_EQ(v["rc2"], c.expected);
  EXPECT_EQ(v["count2"], certs.size());
  // Every certificate's times are reported, in the token's order; the entry
  // past the count is left alone.
  std::multiset<uint64_t> wantBefore, gotBefore, wantAfter, gotAfter;
  for (const auto& cert : certs) {
    wantBefore.insert(FileTimeOf(cert.notBefore));
    wantAfter.insert(FileTimeOf(cert.notAfter));
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    gotBefore.insert(v["notBefore"][i].get<uint64_t>());
    gotAfter.insert(v["notAfter"][i].get<uint64_t>());
  }
  EXPECT_EQ(gotBefore, wantBefore);
  EXPECT_EQ(gotAfter, wantAfter);
  // The slot just past the last reported certificate must still hold the value the driver put
  // there, for both arrays.
  EXPECT_EQ(v["notBefore"][certs.size()].get<uint64_t>(), 0xAAAAAAAAAAAAAAAAull);
  EXPECT_EQ(v["notAfter"][certs.size()].get<uint64_t>(), 0xAAAAAAAAAAAAAAAAull);
  EXPECT_EQ(r.lines[2]["rc"], c.expected);
}

// A single expired certificate among valid ones makes the answer 1, and a token with none also
// answers 1.
INSTANTIATE_TEST_SUITE_P(
    Tokens, CertificateValidity,
    ::testing::Values(ValidityCase{"valid", {{hours(-24), hours(24 * 365)}}, 0},
                      ValidityCase{"expired yesterday", {{hours(-24 * 30), hours(-24)}}, 1},
                      ValidityCase{"expires in 12 hours", {{hours(-24 * 30), hours(12)}}, 1},
                      ValidityCase{"valid from in 12 hours", {{hours(12), hours(24 * 365)}}, 0},
                      ValidityCase{"valid from in 36 hours", {{hours(36), hours(24 * 365)}}, 1},
                      ValidityCase{"none", {}, 1},
                      ValidityCase{"one of two expired",
                                   {{hours(-24), hours(24 * 365)}, {hours(-48), hours(-24)}},
                                   1},
                      ValidityCase{"two valid",
                                   {{hours(-24), hours(24 * 365)}, {hours(-48), hours(24 * 30)}},
                                   0}),
    [](const auto& info) {
      // gtest test names allow only letters, digits and underscores, so "expired yesterday"
      // becomes "expired_yesterday".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The certificate ends three days ahead. Moving the emulated clock five days forward makes the
// next run's CertValid answer 1, showing the library reads the emulated clock rather than the
// host's.
TEST_F(KeyAssist2k, ValidityFollowsTheEmulatedPcsClock) {
  TestCertificate cert = MakeCertificate(hours(-24), hours(24 * 3));
  f_.hsm().Import({cert.der}, {cert.subject});
  DriverResult r = f_.Run("2k", {"Initialize", "CertValid"});
  EXPECT_RAN(r);
  EXPECT_EQ(r.lines.at(1)["rc"], 0);
  auto& clock = f_.machine().platform().clock();
  // SetNow returns 0 on success. Days is 86400 seconds, so Days(5) is five whole days.
  ASSERT_EQ(clock.SetNow(clock.Now() + Days(5)), 0);
  r = f_.Run("2k", {"Initialize", "CertValid"});
  EXPECT_EQ(r.lines.at(1)["rc"], 1);
}

// Both certificates are put in the user's "MY" store, so the plain walk answers 0 for
// CheckKeyCertReg.
TEST_F(KeyAssist2k, CertificateWalkErrors) {
  TestCertificate good = MakeCertificate(hours(-24), hours(24 * 365), "first");
  TestCertificate second = MakeCertificate(hours(-24), hours(24 * 365), "second");
  f_.hsm().Import({good.der, second.der}, {good.subject, second.subject});
  auto& certs = f_.machine().platform().certificates();
  ASSERT_EQ(
      certs.AddCertificate(Platform::StoreLocation::CurrentUser, u"MY",
                           reinterpret_cast<const uint8_t*>(good.der.data()), good.der.size()),
      0);
  ASSERT_EQ(
      certs.AddCertificate(Platform::StoreLocation::CurrentUser, u"MY",
                           reinterpret_cast<const uint8_t*>(second.der.data()), second.der.size()),
      0);
  // setenv and unsetenv print no line, so 12 commands give 9 lines. A later setenv of the same
  // variable replaces the earlier value, so the last pair runs with FIND_FAIL_AFTER=0.
  DriverResult r =
      f_.Run("2k", {"Initialize", "CertValid", "CheckKeyCertReg",
                    // Zero-length values do not decode.
                    "setenv:TAVREL_TEST_TOKEN_EMPTY_VALUES=1", "CertValid", "CheckKeyCertReg",
                    "unsetenv:TAVREL_TEST_TOKEN_EMPTY_VALUES",
                    // A search that fails midway ends the walk quietly.
                    "setenv:TAVREL_TEST_TOKEN_FIND_FAIL_AFTER=1", "CertValid", "CheckKeyCertReg",
                    "setenv:TAVREL_TEST_TOKEN_FIND_FAIL_AFTER=0", "CertValid", "CheckKeyCertReg"});
  EXPECT_RAN(r);
  ASSERT_EQ(r.lines.size(), 9u);
  // Traced: the plain walk finds 2. Empty values give -4 for both calls. Failing after one find
  // still counts 1 and answers 0, and that one is registered. Failing at once counts 0, so
  // CertValid answers 1 and CheckKeyCertReg answers -1, as for a token with no certificates.
  EXPECT_EQ(r.lines[1]["rc"], 0);
  EXPECT_EQ(r.lines[1]["count"], 2);
  EXPECT_EQ(r.lines[2]["rc"], 0);
  EXPECT_EQ(r.lines[3]["rc"], -4);
  EXPECT_EQ(r.lines[3]["count"], 0xFFFFFFFFu)
      << "the count is not reported after a value that does not decode";
  EXPECT_EQ(r.lines[4]["rc"], -4);
  EXPECT_EQ(r.lines[5]["rc"], 0);
  EXPECT_EQ(r.lines[5]["count"], 1);
  EXPECT_EQ(r.lines[6]["rc"], 0);
  EXPECT_EQ(r.lines[7]["rc"], 1);
  EXPECT_EQ(r.lines[7]["count"], 0);
  EXPECT_EQ(r.lines[8]["rc"], -1);
}

// One value that is not a certificate makes both CertValid and CheckKeyCertReg answer -4, even
// though a good certificate sits beside it. Import is given two values but only one subject.
TEST_F(KeyAssist2k, UndecodableValueAnswersMinusFour) {
  TestCertificate good = MakeCertificate(hours(-24), hours(24 * 365));
  std::string garbage = "\x30\x03\x02\x01\x05 not a certificate";
  f_.hsm().Import({good.der, garbage}, {good.subject});
  DriverResult r = f_.Run("2k", {"Initialize", "CertValid", "CheckKeyCertReg"});
  EXPECT_RAN(r);
  EXPECT_EQ(Codes(r), (std::vector<int>{0, -4, -4}));
}

// stored lists indices into the token certificates, which must each be below tokenCerts. expected
// is the CheckKeyCertReg code.
struct RegistrationCase {
  const char* name;
  int tokenCerts;
  std::vector<int> stored;  // which token certificates are in "MY"
  bool lastByteChanged;     // the stored copy differs in its last byte
  int expected;
};

void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class CertificateRegistration : public ::testing::TestWithParam<RegistrationCase> {};

// The cases give the rule: -1 with no certificate on the token, 0 only when every token
// certificate has a byte-identical copy in the user's "MY" store, and 1 otherwise.
TEST_P(CertificateRegistration, EveryTokenCertificateMustBeInTheUsersStore) {
  const RegistrationCase& c = GetParam();
  KeyAssistFixture f;
  f.hsm().InitToken("Tavrel Key");
  f.WriteConfig(kVlrbConfig);
  std::vector<TestCertificate> certs;
  std::vector<std::string> values, subjects;
  for (int i = 0; i < c.tokenCerts; ++i) {
    certs.push_back(MakeCertificate(hours(-24), hours(24 * 365), "cert " + std::to_string(i)));
    values.push_back(certs.back().der);
    subjects.push_back(certs.back().subject);
  }
  if (!values.empty()) f.hsm().Import(values, subjects);
  // Unrelated certificates in the store and in other stores do not count.
  TestCertificate other = MakeCertificate(hours(-24), hours(24 * 365), "other");
  auto& store = f.machine().platform().certificates();
  // ASSERT_EQ inside the lambda returns only from the lambda, so a failed add is recorded but the
  // test carries on.
  auto add = [&](const char16_t* name, std::string der) {
    ASSERT_EQ(store.AddCertificate(Platform::StoreLocation::CurrentUser, name,
                                   reinterpret_cast<const uint8_t*>(der.data()), der.size()),
              0);
  };
  // An unrelated certificate in "MY" must not count as a registration, as the one_not_registered
  // case shows.
  add(u"MY", other.der);
  for (int i : c.stored) {
    std::string der = certs[static_cast<size_t>(i)].der;
    // Flipping the lowest bit of the last byte keeps the length but breaks byte equality, so the
    // case expects 1.
    if (c.lastByteChanged) der.back() = static_cast<char>(der.back() ^ 0x01);
    add(u"MY", der);
  }
  // Every token certificate is also put in "CA". one_not_registered still expecting 1 shows that
  // store is not consulted.
  for (const auto& cert : certs) add(u"CA", cert.der);
  DriverResult r = f.Run("2k", {"Initialize", "CheckKeyCertReg"});
  EXPECT_RAN(r);
  EXPECT_EQ(Codes(r), (std::vector<int>{0, c.expected}));
}

INSTANTIATE_TEST_SUITE_P(Stores, CertificateRegistration,
                         ::testing::Values(RegistrationCase{"none_on_token", 0, {}, false, -1},
                                           RegistrationCase{"one_registered", 1, {0}, false, 0},
                                           RegistrationCase{"one_not_registered", 1, {}, false, 1},
                                           RegistrationCase{"one_of_two", 2, {1}, false, 1},
                                           RegistrationCase{"both", 2, {0, 1}, false, 0},
                                           RegistrationCase{"last_byte_differs", 1, {0}, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight commands give seven lines because setenv prints none. Serial:null asks only for the
// length, which is 16 for the default token.
TEST_F(KeyAssist2k, SerialNumberProtocol) {
  DriverResult r = f_.Run(
      "2k", {"Initialize", "Serial:null", "Serial:16", "setenv:TAVREL_TEST_TOKEN_SERIAL=AB12",
             "Serial:3", "Serial:4", "Serial:null", "Serial:nolength"});
  EXPECT_RAN(r);
  ASSERT_EQ(r.lines.size(), 7u);
  // SoftHSM2's serial fills the field.
  EXPECT_EQ(r.lines[1]["rc"], 0);
  EXPECT_EQ(r.lines[1]["length"], 16);
  EXPECT_EQ(r.lines[2]["rc"], 0);
  // The hex buffer shows two characters per byte, so the characters from 32 on are the byte right
  // after the 16-byte field, which must keep the fill byte 23.
  EXPECT_EQ(r.lines[2]["buffer"].get<std::string>().substr(32), "23") << "no terminator is written";
  // "AB12" padded with blanks: trailing blanks are not part of it.
  EXPECT_EQ(r.lines[3]["rc"], 1);
  // A 3-byte buffer for a 4-byte serial answers 1 and leaves all four shown bytes, the buffer plus
  // the one after it, at the fill byte.
  EXPECT_EQ(r.lines[3]["buffer"], "23232323") << "a buffer too small is left untouched";
  EXPECT_EQ(r.lines[4]["rc"], 0);
  EXPECT_EQ(r.lines[4]["length"], 4);
  // Exactly four bytes are written, and the fifth shown byte is still the fill byte.
  EXPECT_EQ(r.lines[4]["buffer"], "4142313223");
  EXPECT_EQ(r.lines[5]["rc"], 0);
  EXPECT_EQ(r.lines[5]["length"], 4);
  // A request without a length answers 1.
  EXPECT_EQ(r.lines[6]["rc"], 1);
}

// Traced: the change to 246810 answers 0, and the session afterwards is not logged in. Changing
// from the old 123456 then fails with 1, changing back answers 0, and empty PINs answer 1. After
// each of these the session is still a public read/write one.
TEST_F(KeyAssist2k, ChangeUserPinLeavesNoLoggedInSessionBehind) {
  // PKCS#11 state of a read/write session with no user logged in.
  constexpr unsigned long kRwPublic = CKS_RW_PUBLIC_SESSION;
  DriverResult r = f_.Run("2k", {"Initialize", "Pin:123456:246810", "Session", "Pin:123456:111111",
                                 "Pin:246810:123456", "Session", "Pin::", "Session"});
  EXPECT_RAN(r);
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(r.lines[1]["rc"], 0);
  EXPECT_EQ(r.lines[2]["state"], kRwPublic) << "the export's login must not outlive it";
  EXPECT_EQ(r.lines[3]["rc"], 1) << "the old PIN changed";
  EXPECT_EQ(r.lines[4]["rc"], 0);
  EXPECT_EQ(r.lines[5]["state"], kRwPublic);
  EXPECT_EQ(r.lines[6]["rc"], 1) << "empty PINs are the token's to refuse";
  EXPECT_EQ(r.lines[7]["state"], kRwPublic);
}

// Even when the module claims a login is already in place, the wrong old PIN answers 1 and the
// right one 0. The last change restores 123456 for later runs.
TEST_F(KeyAssist2k, ChangeUserPinWhenTheModuleSaysAlreadyLoggedIn) {
  DriverResult r = f_.Run(
      "2k", {"Initialize", "setenv:TAVREL_TEST_TOKEN_LOGGED_IN=1", "Pin:999999:111111",
             "Pin:123456:135790", "unsetenv:TAVREL_TEST_TOKEN_LOGGED_IN", "Pin:135790:123456"});
  EXPECT_RAN(r);
  // The change itself still needs the right old PIN.
  EXPECT_EQ(Codes(r), (std::vector<int>{0, 1, 0, 0}));
}

// CheckKeyLock answers 1 while the PIN works and 0 once it is locked. The 13 codes: Initialize 0,
// lock 1, six failed changes 1, lock 0, right PIN still 1, Finalize 0, Initialize 0, lock 0.
TEST_F(KeyAssist2k, LockStateFromTheMakersQuery) {
  std::vector<std::string> commands = {"Initialize", "CheckKeyLock"};
  for (int i = 0; i < 6; ++i) commands.push_back("Pin:000000:111111");
  commands.insert(commands.end(),
                  {"CheckKeyLock", "Pin:123456:111111", "Finalize", "Initialize", "CheckKeyLock"});
  DriverResult r = f_.Run("2k", commands);
  EXPECT_RAN(r);
  // Six wrong PINs lock the user PIN, which then stays locked, also for the
  // right PIN and across a reload of the module.
  EXPECT_EQ(Codes(r), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0}));

  // A forced locked report gives 0, and a failing state query gives -1.
  r = f_.Run("2k", {"Initialize", "setenv:TAVREL_TEST_TOKEN_PIN_LOCKED=1", "CheckKeyLock",
                    "unsetenv:TAVREL_TEST_TOKEN_PIN_LOCKED",
                    "setenv:TAVREL_TEST_TOKEN_PIN_STATE_FAIL=1", "CheckKeyLock"});
  EXPECT_EQ(Codes(r), (std::vector<int>{0, 0, -1}));
}

// Fifteen commands with five environment commands give ten lines. A second token is added so that
// leaving one token out still leaves another.
TEST_F(KeyAssist2k, ModuleThatLiesAboutItsSlots) {
  f_.hsm().InitToken("Second Key");
  DriverResult r =
      f_.Run("2k", {"Initialize", "Serial:null", "Serial:16",
                    // Slot counts that change between the two calls: no token at all.
                    "setenv:TAVREL_TEST_TOKEN_SLOT_DRIFT=1", "CheckKeyLock", "CheckKeyExists",
                    "Serial:16", "unsetenv:TAVREL_TEST_TOKEN_SLOT_DRIFT",
                    // A token whose info fails is left out; the next one is taken.
                    "setenv:TAVREL_TEST_TOKEN_TOKENINFO_FAIL=Tavrel Key", "Serial:16",
                    "CheckKeyLock", "setenv:TAVREL_TEST_TOKEN_TOKENINFO_FAIL=Second Key",
                    "Serial:16", "setenv:TAVREL_TEST_TOKEN_BLANK_TEXTS=1", "CheckKeyExists"});
  EXPECT_RAN(r);
  ASSERT_EQ(r.lines.size(), 10u);
  EXPECT_EQ(r.lines[1]["length"], 16);
  const std::string first = r.lines[2]["buffer"];
  // With drifting slot counts the token exports answer -2 and CheckKeyExists answers 1, the same
  // as with no token.
  EXPECT_EQ(r.lines[3]["rc"], -2);
  EXPECT_EQ(r.lines[4]["rc"], 1);
  EXPECT_EQ(r.lines[5]["rc"], -2);
  EXPECT_EQ(r.lines[6]["rc"], 0);
  EXPECT_EQ(r.lines[7]["rc"], 1);
  EXPECT_EQ(r.lines[8]["rc"], 0);
  // Whichever token comes first, leaving it out gives the other one.
  const std::string withoutTavrel = r.lines[6]["buffer"], withoutSecond = r.lines[8]["buffer"];
  EXPECT_NE(withoutTavrel, withoutSecond);
  EXPECT_TRUE(withoutTavrel == first || withoutSecond == first);
  EXPECT_EQ(r.lines[9]["rc"], 0) << "blank labels are still tokens";
}

// A module that lies, way by way: the library neither crashes nor reads or
// writes past a buffer (the driver runs under the sanitizers), answers as
// for no token (-2) or for a walk that found no certificate (1, none
// counted), never believes a length into memory, and
// is whole again once the module stops lying.
TEST_F(KeyAssist2k, AModuleThatLiesInNineWays) {
  // The imported certificate is never put in "MY", so an honest walk gives CheckKeyCertReg 1, as
  // ff-texts expects.
  TestCertificate cert = MakeCertificate(hours(-24), hours(24 * 365), "liar");
  f_.hsm().Import({cert.der}, {cert.subject});
  struct Case {
    const char* way;
    // Serial:16, CheckKeyExists, CertValid and its count, CheckKeyCertReg,
    // a PIN change.
    int serial, exists, certValid, count, certReg, pin;
    // When this is empty the buffer is not checked; a count of -1 likewise means the count is not
    // checked.
    std::string serialBuffer;  // hex, with the byte after the field
  };
  // The three slot lies answer as for no token. ff-texts still works, filling the serial field
  // from the module's text. The value lies answer as a walk that found nothing (1, count 0, then
  // -1). Only fail-after-open also fails the PIN change.
  const Case cases[] = {
      {"slot-count", -2, 1, -2, -1, -2, -2, ""},
      {"too-small", -2, 1, -2, -1, -2, -2, ""},
      {"bogus-slots", -2, 1, -2, -1, -2, -2, ""},
      {"ff-texts", 0, 0, 0, 1, 1, 0, std::string(32, 'f') + "23"},
      {"huge-value", 0, 0, 1, 0, -1, 0, ""},
      {"4g-value", 0, 0, 1, 0, -1, 0, ""},
      {"value-grows", 0, 0, 1, 0, -1, 0, ""},
      {"many-found", 0, 0, 1, 0, -1, 0, ""},
      {"fail-after-open", 0, 0, 1, 0, -1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // Each case must finish within 20 seconds, so a lie may not make the library loop or wait
    // long.
    const auto start = std::chrono::steady_clock::now();
    DriverResult r = f_.Run(
        "2k", {"Initialize", std::string("setenv:TAVREL_TEST_TOKEN_LIE=") + c.way, "Serial:16",
               "CheckKeyExists", "CertValid", "CheckKeyCertReg", "Pin:123456:123456",
               "unsetenv:TAVREL_TEST_TOKEN_LIE", "Serial:16", "CertValid"});
    EXPECT_RAN(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Ten commands with two environment commands give eight lines. The last two show the next
    // calls after the lie ends work normally.
    ASSERT_EQ(r.lines.size(), 8u) << r.err;
    EXPECT_EQ(r.lines[1]["rc"], c.serial);
    if (!c.serialBuffer.empty()) EXPECT_EQ(r.lines[1]["buffer"], c.serialBuffer);
    // When a success has no buffer to compare, at least the reported length must be 16.
    if (c.serial == 0 && c.serialBuffer.empty()) {
      EXPECT_EQ(r.lines[1]["length"], 16);
    }
    EXPECT_EQ(r.lines[2]["rc"], c.exists);
    EXPECT_EQ(r.lines[3]["rc"], c.certValid);
    if (c.count >= 0) EXPECT_EQ(r.lines[3]["count"], c.count);
    EXPECT_EQ(r.lines[4]["rc"], c.certReg);
    EXPECT_EQ(r.lines[5]["rc"], c.pin);
    // Honest again.
    EXPECT_EQ(r.lines[6]["rc"], 0);
    EXPECT_EQ(r.lines[6]["length"], 16);
    EXPECT_EQ(r.lines[7]["rc"], 0);
    EXPECT_EQ(r.lines[7]["count"], 1);
  }
}

// The 3k library has no Initialize or Finalize, and the driver marks both as missing. The calls
// after them still work because the fixed module is loaded by the first export that needs it.
TEST(KeyAssist3k, LoadsItsFixedModuleOnFirstUse) {
  KeyAssistFixture f;
  f.hsm().InitToken("Vexa3000");
  TestCertificate cert = MakeCertificate(hours(-24), hours(24 * 365));
  f.hsm().Import({cert.der}, {cert.subject});
  f.InstallCsp(k3kCsp);
  // No configuration file is read: the fixed module is found in System32.
  DriverResult r = f.Run(
      "3k", {"Initialize", "Finalize", "CheckKeyLock", "CertValid", "CheckKeyCertReg",
             "CheckSoftwareEnv", "Serial:null", "Pin:123456:654321", "Session", "CheckKeyExists"});
  EXPECT_RAN(r);
  ASSERT_EQ(r.lines.size(), 10u);
  EXPECT_TRUE(r.lines[0].value("missing", false));
  EXPECT_TRUE(r.lines[1].value("missing", false));
  EXPECT_EQ(r.lines[2]["rc"], 1);
  EXPECT_EQ(r.lines[3]["rc"], 0);
  EXPECT_EQ(r.lines[3]["count"], 1);
  // CheckKeyCertReg answers 1 because the certificate is not in the user's store. CheckSoftwareEnv
  // answers -3 because the provider is installed but no mutex is held yet.
  EXPECT_EQ(r.lines[4]["rc"], 1);
  EXPECT_EQ(r.lines[5]["rc"], -3);
  EXPECT_EQ(r.lines[6]["length"], 16);
  EXPECT_EQ(r.lines[7]["rc"], 0);
  EXPECT_EQ(r.lines[8]["state"], CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(r.lines[9]["rc"], 0);

  RegistrationTool tool(f, k3kMutex);
  ASSERT_TRUE(tool.held());
  // This run calls no Initialize. With the 3k mutex held, CheckSoftwareEnv now answers 0.
  r = f.Run("3k", {"CheckSoftwareEnv"});
  EXPECT_EQ(Codes(r), (std::vector<int>{0}));
}

TEST(KeyAssist3k, WithoutItsModuleTokenExportsAnswerMinusOne) {
  KeyAssistFixture f;
  f.hsm().InitToken("Vexa3000");
  // Removing the fixed module from the emulated System32 leaves the token exports answering -1 and
  // CheckKeyExists answering 1.
  std::filesystem::remove(f.machine().HostPath(u"C:\\Windows\\System32\\libOSTBBANK_TN_ETOKEY.so"));
  DriverResult r = f.Run("3k", {"CheckSoftwareEnv", "CheckKeyLock", "CertValid", "CheckKeyCertReg",
                                "Serial:16", "Pin:123456:654321", "CheckKeyExists"});
  EXPECT_RAN(r);
  EXPECT_EQ(Codes(r), (std::vector<int>{-1, -1, -1, -1, -1, -1, 1}));
  // A module that fails C_Initialize is not kept either.
  std::filesystem::create_symlink(
      BinDir() + "/libOSTBBANK_TN_ETOKEY.so",
      f.machine().HostPath(u"C:\\Windows\\System32\\libOSTBBANK_TN_ETOKEY.so"));
  // The failure variable is set in the child's environment from the start. The first CheckKeyLock
  // answers -1, and after the unset the next call loads the module afresh and answers 1.
  r = f.Run("3k", {"CheckKeyLock", "unsetenv:TAVREL_TEST_TOKEN_INIT_FAIL", "CheckKeyLock"},
            {"TAVREL_TEST_TOKEN_INIT_FAIL=1"});
  EXPECT_EQ(Codes(r), (std::vector<int>{-1, 1}));
}

// Plugs emulated key drives into the fixture's PC.
void PlugDevices(KeyAssistFixture& f, const nlohmann::json& devices) {
  std::ofstream(f.machine().machine()->statePath("scsi_devices.json"))
      << nlohmann::json{{"devices", devices}}.dump();
}

// Device interface path of the emulated drive used by the 2k device test; k3000Path serves the 3k
// device test.
const char k2000Path[] =
    "\\\\?\\USBSTOR#CdRom&Ven_USB&Prod_Token_VexaMini&Rev_1.00#7&1a2b3c4d&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char k3000Path[] =
    "\\\\?\\USBSTOR#CdRom&Ven_TN&Prod_Vexa300004&Rev_1.00#7&5e6f7a8b&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// After Finalize, CheckKeyExists falls back to the plugged drive. Whether the drive's answer bytes
// identify the key depends on the module named in the configuration: two names accept it, and
// another name or a name in no row does not.
TEST_F(KeyAssist2k, WithoutModuleTheKeyIsLookedForAsADevice) {
  PlugDevices(f_, {{{"path", k2000Path}, {"model", "Vexa2000"}, {"answer", "0105"}}});
  struct Case {
    const char* config;
    int exists;
  } cases[] = {
      {"[Assist]\nP11Name=OSTBP11V211.dll\n", 0},
      {"[Assist]\nP11Name=GNRBP11V211.dll\n", 0},  // the same answer bytes
      {"[Assist]\nP11Name=VLRBP11V211.dll\n", 1},
      {"[Assist]\nP11Name=ostbp11v211.dll\n", 1},  // in no row: nothing identifies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    f_.WriteConfig(c.config);
    // Loaded, the token answers; after Finalize, the device does.
    DriverResult r = f_.Run("2k", {"Initialize", "CheckKeyExists", "Finalize", "CheckKeyExists"});
    EXPECT_RAN(r);
    EXPECT_EQ(Codes(r), (std::vector<int>{0, 0, 0, c.exists}));
  }
}

// The drive carries an RSA key read from the fixtures. Without it CheckKeyExists answers 1; with
// it the answer is 0, while CheckKeyLock still needs the module and answers -1.
TEST(KeyAssist3k, WithoutModuleTheKeyIsLookedForAsADevice) {
  KeyAssistFixture f;
  std::filesystem::remove(f.machine().HostPath(u"C:\\Windows\\System32\\libOSTBBANK_TN_ETOKEY.so"));
  std::ifstream key(std::string(TAVREL_FIXTURES_DIR) + "/keys/vexa3000_test_key.pem");
  const std::string pem((std::istreambuf_iterator<char>(key)), {});
  ASSERT_FALSE(pem.empty());
  DriverResult r = f.Run("3k", {"CheckKeyExists"});
  EXPECT_EQ(Codes(r), (std::vector<int>{1}));
  PlugDevices(f, {{{"path", k3000Path}, {"model", "Vexa3000"}, {"rsaKey", pem}}});
  r = f.Run("3k", {"CheckKeyExists", "CheckKeyLock"});
  EXPECT_RAN(r);
  EXPECT_EQ(Codes(r), (std::vector<int>{0, -1}));
}

// The exported names must equal the listed set exactly, so an extra export fails as surely as a
// missing one. Only the 2k library exports Initialize and Finalize, which is why the 3k driver
// reports them missing.
TEST(KeyAssistLibraries, ExportExactlyTheirFunctionsAndCarryTheirVersions) {
  struct Case {
    std::string library;
    std::set<std::string> names;
    uint16_t build, revision;
  } cases[] = {
      {"libkeyassist2k.so",
       {"Initialize", "Finalize", "CheckSoftwareEnv", "CheckKeyExists", "CheckKeyLock",
        "CheckKeyCertValid", "CheckKeyCertReg", "GetKeySerialNumber", "ChangeUserPin"},
       15,
       810},
      {"libkeyassist3k.so",
       {"CheckSoftwareEnv", "CheckKeyExists", "CheckKeyLock", "CheckKeyCertValid",
        "CheckKeyCertReg", "GetKeySerialNumber", "ChangeUserPin"},
       15,
       203},
  };
  TestMachine machine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    Platform::FileVersion version;
    // GetFileVersion returns 0 on success. Each library must carry version 1.0 with its own build
    // and revision.
    ASSERT_EQ(machine.platform().files().GetFileVersion(Platform::W(BinDir() + "/" + c.library),
                                                        &version),
              0);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 0);
    EXPECT_EQ(version.build, c.build);
    EXPECT_EQ(version.revision, c.revision);
    EXPECT_EQ(Platform::WideToUtf8(version.productName), "KeyAssist");
    // Lists only the symbols the shared object itself defines for dynamic linking, one per line
    // with the name in the last field.
    RunResult r = RunProgram({"nm", "-D", "--defined-only", BinDir() + "/" + c.library});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> names;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(at, end - at);
      // If the last line has no newline, end is the output size, so at passes the size and the
      // loop ends.
      at = end + 1;
      // The name is taken after the last space, and lines with no space, such as an empty line,
      // are skipped.
      size_t space = line.rfind(' ');
      if (space == std::string::npos) continue;
      std::string name = line.substr(space + 1);
      // Version nodes of the script are not functions.
      if (line.find(" A ") != std::string::npos) continue;
      names.insert(name);
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace Kestrane::Testing
