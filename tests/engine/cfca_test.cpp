// The CFCA authority certificates checked and installed on fresh emulated
// PCs, with the platform's question before each root answered by script.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "engine/check_fix_cfca.h"
#include "platform/certificates.h"
#include "platform/dialogs.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;
using Testing::RunProgram;
using Testing::RunResult;
using Testing::TempDir;
using Testing::TestMachine;

// Rows of the table, in check order.
enum Row { kRoot, kPolicy, kOperation, kOperation1, kOperation2, kCsOca11, kCsCa };
constexpr int kRows = 7;

std::vector<uint8_t> Carried(int row) {
  auto bytes = CfcaCertificateBytes(CfcaCertificates()[row]);
  return {bytes.begin(), bytes.end()};
}

// A self-signed certificate made by the openssl program.
std::vector<uint8_t> MakeCertificate(const TempDir& dir, const std::string& file,
                                     const std::string& subject) {
  const std::string base = dir.path() + "/" + file;
  RunResult r = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key", "-out",
                            base + ".der", "-outform", "DER", "-days", "30", "-subj", subject});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(base + ".der", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class CfcaTest : public ::testing::Test {
 protected:
  CfcaTest() { Fresh(); }
  // A fresh PC for the next case.
  void Fresh() {
    machine_.reset();
    machine_ = std::make_unique<TestMachine>();
    machine_->MakeCurrent();
    asked_.clear();
  }

  // Questions answered from `answers` (No once they run out); each seen is kept.
  void Answer(std::vector<int> answers) {
    DialogsOptions options;
    options.answers = std::move(answers);
    options.scriptedOnly = true;
    options.observer = [this](const DialogRequest& r, int) {
      asked_.push_back(WideToUtf8(r.text));
    };
    machine_->platform().SetDialogs(CreateDialogs(std::move(options)));
  }
  Certificates& Certs() { return machine_->platform().certificates(); }
  // Puts a carried certificate where the table keeps it, without asking, as
  // an administrator's tool would.
  void Stage(int row, StoreLocation where = StoreLocation::CurrentUser) {
    auto der = Carried(row);
    ASSERT_EQ(Certs().AddCertificate(where, CfcaCertificates()[row].store, der.data(), der.size()),
              0);
  }
  void StageAllBut(std::set<int> missing, StoreLocation where = StoreLocation::CurrentUser) {
    for (int row = 0; row < kRows; ++row)
      if (!missing.count(row)) Stage(row, where);
  }
  // The rows whose carried copy is in the user's own stores.
  std::set<int> InUserStores() {
    std::set<int> rows;
    for (int row = 0; row < kRows; ++row) {
      std::vector<std::vector<uint8_t>> certs;
      EXPECT_EQ(Certs().EnumCertificates(StoreLocation::CurrentUser, CfcaCertificates()[row].store,
                                         &certs),
                0);
      for (const auto& der : certs)
        if (der == Carried(row)) rows.insert(row);
    }
    return rows;
  }
  size_t UserStoreSize(const char16_t* store) {
    std::vector<std::vector<uint8_t>> certs;
    EXPECT_EQ(Certs().EnumCertificates(StoreLocation::CurrentUser, store, &certs), 0);
    return certs.size();
  }
  ICheckFix& Handler() {
    ICheckFix* h = FindHandler("cfca");
    EXPECT_NE(h, nullptr);
    return *h;
  }

  std::unique_ptr<TestMachine> machine_;
  TempDir dir_;
  std::vector<std::string> asked_;
};

TEST_F(CfcaTest, CheckAndRepair) {
  const std::set<int> all = {0, 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    std::set<int> missing;
    StoreLocation stagedIn;
    std::vector<int> answers;
    int32_t check, repair;
    // Named by the questions, in order.
    std::vector<std::string> questions;
    std::set<int> installedByRepair;
  } cases[] = {
      {"all present", {}, StoreLocation::CurrentUser, {}, 2, 2, {}, {}},
      // The user's view of ROOT and CA takes in the machine's stores.
      {"all present in the machine's stores only",
       {},
       StoreLocation::LocalMachine,
       {},
       2,
       2,
       {},
       {}},
      {"only CFCA CS CA missing",
       {kCsCa},
       StoreLocation::CurrentUser,
       {IDYES},
       -2,
       2,
       {"CFCA CS CA"},
       {kCsCa}},
      {"an intermediate missing asks nothing",
       {kOperation1},
       StoreLocation::CurrentUser,
       {},
       -2,
       2,
       {},
       {kOperation1}},
      {"the user refuses CFCA Root CA",
       all,
       StoreLocation::CurrentUser,
       {IDNO, IDYES},
       -2,
       -4,
       {"CFCA Root CA"},
       {}},
      {"the user refuses CFCA CS CA after accepting the root",
       all,
       StoreLocation::CurrentUser,
       {IDYES, IDNO},
       -2,
       -4,
       {"CFCA Root CA", "CFCA CS CA"},
       {kRoot}},
      {"nothing present, both roots accepted",
       all,
       StoreLocation::CurrentUser,
       {IDYES, IDYES},
       -2,
       2,
       {"CFCA Root CA", "CFCA CS CA"},
       all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    StageAllBut(c.missing, c.stagedIn);
    const std::set<int> before = InUserStores();
    Answer(c.answers);

    EXPECT_EQ(CheckEntries(Handler(), nullptr, 0, true), c.check);
    EXPECT_TRUE(asked_.empty()) << "a check never asks";
    EXPECT_EQ(FixEntries(Handler(), nullptr, 0), c.repair);
    ASSERT_EQ(asked_.size(), c.questions.size());
    for (size_t i = 0; i < asked_.size(); ++i)
      EXPECT_NE(asked_[i].find("claiming to represent:\n\n" + c.questions[i] + "\n"),
                std::string::npos)
          << asked_[i];

    std::set<int> added;
    for (int row : InUserStores())
      if (!before.count(row)) added.insert(row);
    EXPECT_EQ(added, c.installedByRepair);
    // Nothing but the carried copies goes in.
    EXPECT_EQ(UserStoreSize(u"ROOT") + UserStoreSize(u"CA"), InUserStores().size());
    if (c.repair == 2) EXPECT_EQ(CheckEntries(Handler(), nullptr, 0, true), 2);
  }
}

TEST_F(CfcaTest, ANameInAnotherAttributeDoesNotCount) {
  struct Case {
    const char* name;
    int row;  // the certificate the impostor stands in for
    std::string subject;
  } cases[] = {
      {"root name as the common name of another organization", kRoot,
       "/C=CN/O=Another Authority/CN=CFCA Root CA"},
      {"root name inside a longer organization", kRoot, "/C=CN/O=CFCA Root CA2"},
      {"root name in another case", kRoot, "/C=CN/O=cfca root ca"},
      {"common name given as the organization", kCsOca11,
       "/C=CN/O=CFCA CS OCA11/CN=Something Else"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    StageAllBut({c.row});
    auto impostor = MakeCertificate(dir_, "impostor" + std::to_string(n++), c.subject);
    const auto& row = CfcaCertificates()[c.row];
    ASSERT_EQ(Certs().AddCertificate(StoreLocation::CurrentUser, row.store, impostor.data(),
                                     impostor.size()),
              0);
    // The subject search does find it; the attribute decides.
    EXPECT_EQ(FindCertByName(row.name, row.store, CertMatchMode::AnySubject), 0);
    EXPECT_EQ(FindCertByName(row.name, row.store, row.mode), kHresultFail);
    EXPECT_EQ(CheckEntries(Handler(), nullptr, 0, true), -2);
    Answer({IDYES});
    EXPECT_EQ(FixEntries(Handler(), nullptr, 0), 2);
    EXPECT_EQ(InUserStores(), (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(CheckEntries(Handler(), nullptr, 0, true), 2);
  }
}

TEST_F(CfcaTest, AGroupWithAnEntry) {
  ConfigGroup group;
  group.type = "cfca";
  group.entries.resize(1);
  group.entries[0].lastResult = 99;
  // One missing: the check fails before it looks at the entry.
  StageAllBut({kPolicy});
  EXPECT_EQ(CheckGroup(group, true), -2);
  EXPECT_EQ(group.entries[0].lastResult, 99);
  // All present: an entry is a mistake in a group of this kind.
  Stage(kPolicy);
  EXPECT_EQ(CheckGroup(group, true), -1);
  EXPECT_EQ(CheckGroup(group, false), -1);
  EXPECT_EQ(group.entries[0].lastResult, -1);
  EXPECT_EQ(RepairGroup(group), -1);
}

TEST_F(CfcaTest, FindAndAdd) {
  auto policy = Carried(kPolicy);
  struct Case {
    const char16_t* name;
    const char16_t* store;
    CertMatchMode mode;
    int32_t expected;
  } finds[] = {
      {u"CFCA Policy CA", u"CA", CertMatchMode::Organization, 0},
      {u"CFCA Policy CA", u"ca", CertMatchMode::Organization, 0},
      {u"CFCA Policy CA", u"CA", CertMatchMode::CommonName, kHresultFail},
      {u"Policy", u"CA", CertMatchMode::AnySubject, 0},
      {u"Policy", u"CA", CertMatchMode::Organization, kHresultFail},
      {u"CFCA Policy CA", u"ROOT", CertMatchMode::Organization, kHresultFail},
      {u"CFCA Policy CA", u"CA\\..\\ROOT", CertMatchMode::Organization, kHresultFail},
  };
  ASSERT_EQ(AddCertToStore(policy, u"CA"), 0);
  for (const auto& c : finds) {
    SCOPED_TRACE(WideToUtf8(c.name) + " in " + WideToUtf8(c.store));
    EXPECT_EQ(FindCertByName(c.name, c.store, c.mode), c.expected);
  }
  // Adding again replaces the copy.
  ASSERT_EQ(AddCertToStore(policy, u"CA"), 0);
  EXPECT_EQ(UserStoreSize(u"CA"), 1u);
  const std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(AddCertToStore(junk, u"CA"), kHresultFail);
  EXPECT_EQ(AddCertToStore({}, u"CA"), kHresultFail);
  EXPECT_EQ(AddCertToStore(policy, u"CA\\x"), kHresultFail);
  Answer({IDNO});
  EXPECT_EQ(AddCertToStore(Carried(kRoot), u"ROOT"), kHresultAbort);
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(UserStoreSize(u"ROOT"), 0u);
}

// The carried copies are the table's certificates: subjects, issuers, CA
// certificates each signed by its issuer (whatever their lengths).
TEST_F(CfcaTest, TheCarriedCopiesFormTheTablesChains) {
  struct Expected {
    const char* subject;  // RFC 2253 order
    const char* issuer;
  } expected[] = {
      {"O=CFCA Root CA,C=CN", "O=CFCA Root CA,C=CN"},
      {"O=CFCA Policy CA,C=CN", "O=CFCA Root CA,C=CN"},
      {"O=CFCA Operation CA,C=CN", "O=CFCA Policy CA,C=CN"},
      {"O=CFCA Operation CA1,C=CN", "O=CFCA Root CA,C=CN"},
      {"O=CFCA Operation CA2,C=CN", "O=CFCA Root CA,C=CN"},
      {"CN=CFCA CS OCA11,O=China Financial Certification Authority,C=CN", "O=CFCA CS CA,C=CN"},
      {"O=CFCA CS CA,C=CN", "O=CFCA CS CA,C=CN"},
  };
  ASSERT_EQ(CfcaCertificates().size(), static_cast<size_t>(kRows));
  std::string roots, intermediates;
  for (int row = 0; row < kRows; ++row) {
    const auto& c = CfcaCertificates()[row];
    SCOPED_TRACE(c.file);
    auto der = Carried(row);
    ASSERT_FALSE(der.empty());
    CertificateInfo info;
    ASSERT_EQ(DecodeCertificate(der.data(), der.size(), &info), 0);
    EXPECT_EQ(info.subject, expected[row].subject);
    const std::string file = dir_.path() + "/" + c.file;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    RunResult r = RunProgram({"openssl", "x509", "-inform", "DER", "-in", file, "-noout", "-issuer",
                              "-nameopt", "RFC2253", "-ext", "basicConstraints"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("issuer=") + expected[row].issuer + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("CA:TRUE"), std::string::npos) << r.out;
    r = RunProgram({"openssl", "x509", "-inform", "DER", "-in", file, "-outform", "PEM"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    (std::string(expected[row].subject) == expected[row].issuer ? roots : intermediates) += r.out;
  }
  std::ofstream(dir_.path() + "/roots.pem") << roots;
  std::ofstream(dir_.path() + "/intermediates.pem") << intermediates;
  for (int row = 0; row < kRows; ++row) {
    SCOPED_TRACE(CfcaCertificates()[row].file);
    RunResult r =
        RunProgram({"openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile",
                    dir_.path() + "/roots.pem", "-untrusted", dir_.path() + "/intermediates.pem",
                    dir_.path() + "/" + CfcaCertificates()[row].file});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace Kestrane::Assistant
