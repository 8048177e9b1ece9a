// Certificates facility of the emulated PC: system stores kept in the
// registry, certificate decoding and the CSP list.
#include "platform/certificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "platform/dialogs.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using Platform::StoreLocation;

// A certificate's DER bytes together with the SHA-1 fingerprint the openssl program reports for
// it.
struct Made {
  std::vector<uint8_t> der;
  std::string fingerprint;  // as openssl prints it, without colons
};

// A certificate made by the openssl program, valid for `days` from now.
Made MakeWithOpenssl(const TempDir& dir, const std::string& name, int days) {
  const std::string base = dir.path() + "/" + name;
  // Makes a self-signed certificate with a new P-256 key and the subject CN=name, O=Kestrane. Both
  // files go to `base` in the test's temporary folder.
  RunResult r =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", base + ".key", "-out", base + ".der", "-outform", "DER",
                  "-days", std::to_string(days), "-subj", "/CN=" + name + "/O=Kestrane"});
  // The check does not stop the test. If openssl fails, the missing file is read as an empty
  // `der`.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(base + ".der", std::ios::binary);
  Made m;
  m.der.assign(std::istreambuf_iterator<char>(in), {});
  // Asks openssl for the SHA-1 fingerprint of the same DER file, so the expected thumbprint never
  // comes from the code under test.
  RunResult fp = RunProgram({"openssl", "x509", "-inform", "DER", "-in", base + ".der", "-noout",
                             "-fingerprint", "-sha1"});
  // Keeps what follows the '=' and only its hex digits, dropping colons and the newline. For
  // example, "=AB:CD\n" becomes "ABCD".
  std::string line = fp.out.substr(fp.out.find('=') + 1);
  for (char c : line)
    if (std::isxdigit(static_cast<unsigned char>(c))) m.fingerprint.push_back(c);
  return m;
}

// A self-signed certificate with the subject `subject` in openssl's
// "/type=value" form (UTF-8; "+" joins attributes into one RDN).
std::vector<uint8_t> MakeWithSubject(const TempDir& dir, const std::string& file,
                                     const std::string& subject) {
  const std::string base = dir.path() + "/" + file;
  // "-utf8" lets the subject hold non-ASCII values, and "-multivalue-rdn" makes "+" join
  // attributes into one RDN instead of being taken literally.
  RunResult r = RunProgram({"openssl",
                            "req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:P-256",
                            "-nodes",
                            "-keyout",
                            base + ".key",
                            "-out",
                            base + ".der",
                            "-outform",
                            "DER",
                            "-days",
                            "30",
                            "-utf8",
                            "-multivalue-rdn",
                            "-subj",
                            subject});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(base + ".der", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a temporary folder for openssl's files and a fresh emulated machine whose
// certificates and registry are both used.
class CertificatesTest : public ::testing::Test {
 protected:
  Platform::Certificates& certs() { return machine_.platform().certificates(); }
  // An enumeration failure is recorded but does not stop the test; the list gathered so far is
  // returned.
  std::vector<std::vector<uint8_t>> Enum(StoreLocation where, const char16_t* store) {
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(certs().EnumCertificates(where, store, &out), 0);
    return out;
  }
  // Dialogs answered from `answers`, each one seen kept in `asked`.
  void ScriptDialogs(std::vector<int> answers) {
    Platform::DialogsOptions options;
    options.answers = std::move(answers);
    options.scriptedOnly = true;
    // Records every dialog the platform shows into `asked`, so a test can count the questions and
    // read their text.
    options.observer = [this](const Platform::DialogRequest& r, int) { asked.push_back(r); };
    machine_.platform().SetDialogs(Platform::CreateDialogs(std::move(options)));
  }
  std::unique_ptr<Platform::SystemStore> Open(const char16_t* store) {
    std::unique_ptr<Platform::SystemStore> s;
    EXPECT_EQ(certs().OpenSystemStore(store, &s), 0);
    return s;
  }
  // Every certificate a subject search walks to, hit after hit.
  static std::vector<std::vector<uint8_t>> Walk(Platform::SystemStore& store,
                                                Platform::WStringView text) {
    // `position` is advanced by each FindBySubject call. Starting at 0 makes the walk cover the
    // whole store once.
    std::vector<std::vector<uint8_t>> hits;
    size_t position = 0;
    std::vector<uint8_t> der;
    int32_t e;
    // A walk past every certificate ends; the bound only keeps a fault finite.
    while ((e = store.FindBySubject(text, &position, &der)) == 0 && hits.size() < 100)
      hits.push_back(der);
    // The walk must end with CRYPT_E_NOT_FOUND, not with another error.
    EXPECT_EQ(e, Platform::CRYPT_E_NOT_FOUND);
    EXPECT_EQ(store.FindBySubject(text, &position, &der), Platform::CRYPT_E_NOT_FOUND)
        << "the walk stays at its end";
    return hits;
  }
  // A multiset ignores the order of hits but still counts a certificate found twice.
  static std::multiset<std::vector<uint8_t>> AsSet(std::vector<std::vector<uint8_t>> v) {
    return {v.begin(), v.end()};
  }
  TempDir dir_;
  TestMachine machine_;
  std::vector<Platform::DialogRequest> asked;
};

TEST_F(CertificatesTest, StoresKeepTheirCertificatesApart) {
  Made a = MakeWithOpenssl(dir_, "alpha", 30), b = MakeWithOpenssl(dir_, "beta", 30);
  EXPECT_TRUE(Enum(StoreLocation::CurrentUser, u"MY").empty()) << "a store never written is empty";
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", a.der.data(), a.der.size()),
            0);
  // "my" names the same store as "MY", so MY ends up holding both certificates.
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"my", b.der.data(), b.der.size()),
            0);
  // Adding the same certificate again replaces it.
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", a.der.data(), a.der.size()),
            0);
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"ROOT", b.der.data(), b.der.size()),
            0);
  ASSERT_EQ(certs().AddCertificate(StoreLocation::LocalMachine, u"CA", a.der.data(), a.der.size()),
            0);

  auto my = Enum(StoreLocation::CurrentUser, u"MY");
  ASSERT_EQ(my.size(), 2u);
  // Enumeration order is left to the platform; either order of the two is accepted.
  EXPECT_TRUE((my[0] == a.der && my[1] == b.der) || (my[0] == b.der && my[1] == a.der));
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"ROOT"), (std::vector<std::vector<uint8_t>>{b.der}));
  // Enumeration reads only the named location, so the machine's CA certificate does not appear
  // under the user's.
  EXPECT_TRUE(Enum(StoreLocation::CurrentUser, u"CA").empty());
  EXPECT_EQ(Enum(StoreLocation::LocalMachine, u"CA"), (std::vector<std::vector<uint8_t>>{a.der}));

  // Where and how the platform keeps them: one key per thumbprint with a
  // "Blob" of property records, the certificate being property 0x20.
  std::unique_ptr<Platform::RegistryKey> key;
  // Looks up the key by the fingerprint openssl printed, which checks the key-naming rule
  // independently of the platform.
  ASSERT_EQ(machine_.platform().registry().OpenKey(
                Platform::Hive::CurrentUser,
                u"Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\" +
                    Platform::W(a.fingerprint),
                Platform::KEY_READ, &key),
            0);
  uint32_t type = 0, size = 0;
  // Uses the two-step size protocol: first ask for the size, then read into a buffer of that size.
  ASSERT_EQ(key->QueryValue(u"Blob", &type, nullptr, &size), 0);
  std::vector<uint8_t> blob(size);
  ASSERT_EQ(key->QueryValue(u"Blob", &type, blob.data(), &size), 0);
  EXPECT_EQ(type, Platform::REG_BINARY);
  // A 12-byte header comes before the DER bytes. The second 32-bit header field must be 1, and
  // bytes 8–9 hold the length in little-endian order. For example, 400 bytes are stored as 0x90,
  // 0x01.
  ASSERT_EQ(blob.size(), 12 + a.der.size());
  EXPECT_EQ(blob[0], 0x20);
  EXPECT_EQ(blob[4], 1);
  EXPECT_EQ(blob[8] | blob[9] << 8, static_cast<int>(a.der.size()));
  EXPECT_TRUE(std::equal(a.der.begin(), a.der.end(), blob.begin() + 12));

  // Certificates are deleted by thumbprint text. A second delete, or a thumbprint holding path
  // parts, finds nothing.
  ASSERT_EQ(certs().DeleteCertificate(StoreLocation::CurrentUser, u"MY", a.fingerprint), 0);
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"MY"), (std::vector<std::vector<uint8_t>>{b.der}));
  EXPECT_EQ(certs().DeleteCertificate(StoreLocation::CurrentUser, u"MY", a.fingerprint),
            Platform::CRYPT_E_NOT_FOUND);
  EXPECT_EQ(certs().DeleteCertificate(StoreLocation::CurrentUser, u"MY", "..\\..\\x"),
            Platform::CRYPT_E_NOT_FOUND);
}

TEST_F(CertificatesTest, BadInput) {
  Made a = MakeWithOpenssl(dir_, "alpha", 30);
  std::vector<uint8_t> trailing = a.der;
  trailing.push_back(0);
  std::vector<uint8_t> cut(a.der.begin(), a.der.end() - 1);
  // Input with a byte too many, a byte too few, no bytes, or a short non-certificate sequence is
  // refused with the same decoding error.
  for (const auto& bytes :
       {trailing, cut, std::vector<uint8_t>{}, std::vector<uint8_t>{0x30, 0x00}}) {
    EXPECT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", bytes.data(), bytes.size()),
              Platform::CRYPT_E_ASN1_BADTAG);
  }
  // A null pointer with a nonzero length is refused the same way.
  EXPECT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", nullptr, 10),
            Platform::CRYPT_E_ASN1_BADTAG);
  std::vector<std::vector<uint8_t>> out;
  // A store name that climbs with "..", or an empty store name, is refused before any registry
  // access.
  EXPECT_EQ(certs().EnumCertificates(StoreLocation::CurrentUser, u"MY\\..\\CA", &out),
            Platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"", a.der.data(), a.der.size()),
            Platform::ERROR_INVALID_PARAMETER);

  // A damaged entry is passed over; the good ones are still listed.
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", a.der.data(), a.der.size()),
            0);
  std::unique_ptr<Platform::RegistryKey> key;
  ASSERT_EQ(
      machine_.platform().registry().CreateKey(Platform::Hive::CurrentUser,
                                               u"Software\\Microsoft\\SystemCertificates\\MY\\Certi"
                                               u"ficates\\0000000000000000000000000000000000000000",
                                               Platform::KEY_ALL_ACCESS, &key),
      0);
  // The header's length field claims 0xFFFF bytes, but only one byte follows it.
  const uint8_t damaged[] = {0x20, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x30};
  ASSERT_EQ(key->SetValue(u"Blob", Platform::REG_BINARY, damaged, sizeof damaged), 0);
  // Only the damaged entry is passed over; the valid certificate is still listed.
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"MY"), (std::vector<std::vector<uint8_t>>{a.der}));
}

TEST_F(CertificatesTest, DecodeGivesTimesAndThumbprint) {
  // Ten days of validity, so notAfter − notBefore must be 240 hours.
  Made a = MakeWithOpenssl(dir_, "alpha", 10);
  Platform::CertificateInfo info;
  ASSERT_EQ(Platform::DecodeCertificate(a.der.data(), a.der.size(), &info), 0);
  EXPECT_EQ(info.sha1Thumbprint, a.fingerprint);
  EXPECT_EQ(info.encoded, a.der);
  EXPECT_NE(info.subject.find("CN=alpha"), std::string::npos);
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(info.notBefore, now);
  // notBefore must fall within the last hour, so it reflects the time of creation.
  EXPECT_GT(info.notBefore, now - std::chrono::hours(1));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(info.notAfter - info.notBefore).count(),
            240);

  // Dates beyond the clock's range (it ends in 2262) read as its last second.
  const std::string base = dir_.path() + "/far";
  // 2,900,000 days is roughly 7,900 years, well past the clock's end.
  RunResult r =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", base + ".key", "-out", base + ".der", "-outform", "DER",
                  "-days", "2900000", "-subj", "/CN=far"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(base + ".der", std::ios::binary);
  std::vector<uint8_t> far((std::istreambuf_iterator<char>(in)), {});
  Platform::CertificateInfo farInfo;
  ASSERT_EQ(Platform::DecodeCertificate(far.data(), far.size(), &farInfo), 0);
  EXPECT_LE(farInfo.notBefore, now);
  // The comparison is at whole seconds, because the clamped value only has to match the clock's
  // maximum to the second.
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(farInfo.notAfter),
            std::chrono::time_point_cast<std::chrono::seconds>(
                std::chrono::system_clock::time_point::max()));
  // Even the clamped value must convert to a FILETIME later than now.
  EXPECT_GT(Platform::ToFileTime(farInfo.notAfter), Platform::ToFileTime(now));

  // FILETIME counts 100-ns units, so one second adds 10,000,000. The two expected values differ by
  // 946684800 × 10,000,000.
  EXPECT_EQ(Platform::ToFileTime(std::chrono::system_clock::from_time_t(0)), 116444736000000000ull);
  EXPECT_EQ(Platform::ToFileTime(std::chrono::system_clock::from_time_t(946684800)),
            125911584000000000ull);
}

TEST_F(CertificatesTest, CspPresenceAsTheRegistryListsIt) {
  std::unique_ptr<Platform::RegistryKey> key;
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Platform::Hive::LocalMachine,
                u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Token CSP v1",
                Platform::KEY_ALL_ACCESS, &key),
            0);
  // Only the first provider gets a Type value; the "No Type" key has none.
  ASSERT_EQ(Platform::RegWriteDword(*key, u"Type", 1), 0);
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Platform::Hive::LocalMachine,
                u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\No Type",
                Platform::KEY_ALL_ACCESS, &key),
            0);
  // Matching is case-insensitive. A provider whose Type differs from the requested one gives
  // NTE_PROV_TYPE_NO_MATCH. A missing provider, a missing Type, an empty name or a name holding
  // ".." gives NTE_KEYSET_NOT_DEF.
  struct Case {
    const char* name;
    uint32_t type;
    int32_t expected;
  } cases[] = {
      {"Token CSP v1", 1, 0},
      {"token csp V1", 1, 0},  // registry names match in any case
      {"Token CSP v1", 24, Platform::NTE_PROV_TYPE_NO_MATCH},
      {"Token CSP v2", 1, Platform::NTE_KEYSET_NOT_DEF},
      {"No Type", 1, Platform::NTE_KEYSET_NOT_DEF},
      {"", 1, Platform::NTE_KEYSET_NOT_DEF},
      {"Token CSP v1\\..\\Token CSP v1", 1, Platform::NTE_KEYSET_NOT_DEF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses CRYPT_VERIFYCONTEXT, so only the provider lookup decides the result.
    EXPECT_EQ(certs().AcquireContext(c.name, c.type, Platform::CRYPT_VERIFYCONTEXT), c.expected);
  }
}

TEST_F(CertificatesTest, SubjectTextAndAttributesByOid) {
  struct Case {
    const char* subject;
    const char16_t* simpleText;  // what the subject search looks in
    const char16_t* organization;
    const char16_t* commonName;
    const char16_t* displayName;
  } cases[] = {
      {"/C=CN/O=CFCA Root CA", u"CN, CFCA Root CA", u"CFCA Root CA", u"", u"CFCA Root CA"},
      {"/C=CN/O=China Financial Certification Authority/CN=CFCA CS OCA11",
       u"CN, China Financial Certification Authority, CFCA CS OCA11",
       u"China Financial Certification Authority", u"CFCA CS OCA11", u"CFCA CS OCA11"},
      // The first attribute of the type counts.
      {"/O=First/O=Second/OU=Unit", u"First, Second, Unit", u"First", u"", u"Unit"},
      // Values that hold separators are quoted; inner quotes doubled.
      {"/O=Acme, Inc./CN=say \"hi\"", u"\"Acme, Inc.\", \"say \"\"hi\"\"\"", u"Acme, Inc.",
       u"say \"hi\"", u"say \"hi\""},
      // Attributes of one RDN, in their encoded (DER set) order.
      {"/CN=alpha+O=beta", u"beta + alpha", u"beta", u"alpha", u"alpha"},
      {"/C=CN/O=中国金融认证中心/CN=Ünïcode", u"CN, 中国金融认证中心, Ünïcode", u"中国金融认证中心",
       u"Ünïcode", u"Ünïcode"},
  };
  // Each case gets its own file name, so no openssl output is overwritten.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto der = MakeWithSubject(dir_, "c" + std::to_string(n++), c.subject);
    ASSERT_FALSE(der.empty());
    // The simple text joins the attribute values with ", " in their encoded order. Values in one
    // RDN are joined with " + ".
    EXPECT_EQ(Platform::SubjectSimpleText(der.data(), der.size()), c.simpleText);
    EXPECT_EQ(Platform::SubjectAttribute(der.data(), der.size(), Platform::kOidOrganization),
              c.organization);
    EXPECT_EQ(Platform::SubjectAttribute(der.data(), der.size(), Platform::kOidCommonName),
              c.commonName);
    // As the cases show, the display name falls back to a later attribute when there is no CN.
    EXPECT_EQ(Platform::SubjectDisplayName(der.data(), der.size()), c.displayName);
  }
  // Bytes that are not a certificate give empty strings rather than an error code.
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(Platform::SubjectSimpleText(junk, sizeof junk), u"");
  EXPECT_EQ(Platform::SubjectAttribute(junk, sizeof junk, Platform::kOidCommonName), u"");
}

TEST_F(CertificatesTest, SubjectSearchIsAPartOfTheTextIgnoringCaseAndGoesOnAfterEachHit) {
  auto root = MakeWithSubject(dir_, "root", "/C=CN/O=CFCA Root CA");
  auto other = MakeWithSubject(dir_, "other", "/C=CN/O=Other Org/CN=CFCA Root CA mirror");
  auto policy = MakeWithSubject(dir_, "policy", "/C=CN/O=CFCA Policy CA");
  auto strasse = MakeWithSubject(dir_, "strasse", "/O=Ärger Straße");
  // All four certificates go into the user's CA store that is searched below.
  for (const auto* der : {&root, &other, &policy, &strasse})
    ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"CA", der->data(), der->size()),
              0);
  auto store = Open(u"CA");
  ASSERT_TRUE(store);
  struct Case {
    const char16_t* text;
    std::vector<const std::vector<uint8_t>*> found;
  } cases[] = {
      {u"CFCA Root CA", {&root, &other}},
      {u"cfca ROOT ca", {&root, &other}},
      {u"CFCA", {&root, &other, &policy}},
      {u"root ca mirror", {&other}},
      {u"CN, CFCA Policy", {&policy}},  // the values joined by ", "
      {u"O=CFCA", {}},                  // attribute names are not in the text
      {u"ärger STRASSE", {}},           // case only, no other equivalences
      {u"ÄRGER STRAßE", {&strasse}},
      {u"CFCA Root CA2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Platform::WideToUtf8(c.text));
    std::multiset<std::vector<uint8_t>> expected;
    for (const auto* der : c.found) expected.insert(*der);
    EXPECT_EQ(AsSet(Walk(*store, c.text)), expected);
  }
}

TEST_F(CertificatesTest, TheUsersRootAndCaShowTheMachinesToo) {
  // Tests which stores show the machine's certificates: the user's ROOT and CA stores include
  // them, and MY does not.
  auto machineRoot = MakeWithSubject(dir_, "mroot", "/O=Machine Root");
  auto userRoot = MakeWithSubject(dir_, "uroot", "/O=User Root");
  auto machineCa = MakeWithSubject(dir_, "mca", "/O=Machine CA");
  auto machineMy = MakeWithSubject(dir_, "mmy", "/O=Machine Personal");
  ASSERT_EQ(certs().AddCertificate(StoreLocation::LocalMachine, u"ROOT", machineRoot.data(),
                                   machineRoot.size()),
            0);
  ASSERT_EQ(
      certs().AddCertificate(StoreLocation::CurrentUser, u"ROOT", userRoot.data(), userRoot.size()),
      0);
  ASSERT_EQ(certs().AddCertificate(StoreLocation::LocalMachine, u"CA", machineCa.data(),
                                   machineCa.size()),
            0);
  ASSERT_EQ(certs().AddCertificate(StoreLocation::LocalMachine, u"MY", machineMy.data(),
                                   machineMy.size()),
            0);
  struct Case {
    const char16_t* store;
    std::vector<const std::vector<uint8_t>*> seen;
  } cases[] = {
      {u"ROOT", {&machineRoot, &userRoot}},
      {u"root", {&machineRoot, &userRoot}},
      {u"CA", {&machineCa}},
      {u"MY", {}},  // the personal store stays the user's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Platform::WideToUtf8(c.store));
    auto store = Open(c.store);
    ASSERT_TRUE(store);
    std::multiset<std::vector<uint8_t>> expected;
    for (const auto* der : c.seen) expected.insert(*der);
    // An empty search text matches every certificate in the view.
    EXPECT_EQ(AsSet(Walk(*store, u"")), expected);
  }
  // The physical stores are unchanged by the view.
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"ROOT"),
            (std::vector<std::vector<uint8_t>>{userRoot}));
  std::unique_ptr<Platform::SystemStore> bad;
  // A store name that climbs with ".." is refused.
  EXPECT_EQ(certs().OpenSystemStore(u"ROOT\\..\\MY", &bad), Platform::ERROR_INVALID_PARAMETER);
}

TEST_F(CertificatesTest, AnAddToTheUsersRootAsksFirst) {
  auto a = MakeWithSubject(dir_, "a", "/C=CN/O=CFCA CS CA");
  Platform::CertificateInfo info;
  ASSERT_EQ(Platform::DecodeCertificate(a.data(), a.size(), &info), 0);
  struct Case {
    const char* name;
    const char16_t* store;
    std::vector<int> answers;
    int32_t result;
    size_t dialogs;
    bool added;
  } cases[] = {
      {"root, yes", u"ROOT", {Platform::IDYES}, 0, 1, true},
      {"root, no", u"ROOT", {Platform::IDNO}, Platform::HRESULT_ERROR_CANCELLED, 1, false},
      {"root in lower case, no",
       u"root",
       {Platform::IDNO},
       Platform::HRESULT_ERROR_CANCELLED,
       1,
       false},
      {"root, nobody to answer", u"ROOT", {}, Platform::HRESULT_ERROR_CANCELLED, 1, false},
      {"intermediate", u"CA", {}, 0, 0, true},
      {"personal", u"MY", {}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine, so its stores start empty and its dialogs are its own.
    TestMachine machine;
    Platform::DialogsOptions options;
    options.answers = c.answers;
    options.scriptedOnly = true;
    std::vector<Platform::DialogRequest> seen;
    options.observer = [&](const Platform::DialogRequest& r, int) { seen.push_back(r); };
    machine.platform().SetDialogs(Platform::CreateDialogs(std::move(options)));
    std::unique_ptr<Platform::SystemStore> store;
    ASSERT_EQ(machine.platform().certificates().OpenSystemStore(c.store, &store), 0);
    // Only an add to the user's ROOT, in any case, asks first. An IDNO answer, or no scripted
    // answer at all, cancels the add.
    EXPECT_EQ(store->Add(a.data(), a.size()), c.result);
    ASSERT_EQ(seen.size(), c.dialogs);
    if (c.dialogs) {
      // The platform's question names the certificate and its thumbprint.
      const std::string text = Platform::WideToUtf8(seen[0].text);
      EXPECT_EQ(seen[0].buttons, Platform::DialogButtons::YesNo);
      EXPECT_NE(text.find("claiming to represent:\n\nCFCA CS CA\n"), std::string::npos) << text;
      // The thumbprint is shown in groups of eight hex digits; the first three groups are checked,
      // as in "AAAAAAAA BBBBBBBB CCCCCCCC".
      std::string groups = info.sha1Thumbprint.substr(0, 8) + " " +
                           info.sha1Thumbprint.substr(8, 8) + " " +
                           info.sha1Thumbprint.substr(16, 8);
      EXPECT_NE(text.find("Thumbprint (sha1): " + groups), std::string::npos) << text;
    }
    std::vector<std::vector<uint8_t>> user;
    ASSERT_EQ(machine.platform().certificates().EnumCertificates(StoreLocation::CurrentUser,
                                                                 c.store, &user),
              0);
    EXPECT_EQ(user.size(), c.added ? 1u : 0u);
    // The open store shows the added certificate at once.
    std::vector<uint8_t> found;
    size_t position = 0;
    // The search runs on the same open store right after Add, and finds the certificate only if it
    // was added.
    EXPECT_EQ(store->FindBySubject(u"CFCA CS CA", &position, &found) == 0, c.added);
  }
}

TEST_F(CertificatesTest, AddingAgainReplacesAndStagingNeverAsks) {
  auto a = MakeWithSubject(dir_, "a", "/O=Staged Root");
  // Two yes answers are scripted, but only one question may be asked.
  ScriptDialogs({Platform::IDYES, Platform::IDYES});
  // A tool's or a fixture's add to the user's "ROOT" is not the program's:
  // nobody is asked.
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"ROOT", a.data(), a.size()), 0);
  // AddCertificate writes to the store directly and shows no dialog.
  EXPECT_TRUE(asked.empty());
  auto store = Open(u"ROOT");
  ASSERT_TRUE(store);
  // The store's own Add asks once, is answered yes, and replaces the staged copy.
  ASSERT_EQ(store->Add(a.data(), a.size()), 0);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"ROOT"), (std::vector<std::vector<uint8_t>>{a}));
  // The search finds a single copy, so the second add replaced the first rather than adding beside
  // it.
  EXPECT_EQ(Walk(*store, u"staged").size(), 1u) << "one copy, replaced";
  const uint8_t junk[] = {0x30, 0x00};
  // Bytes that are not a certificate are refused before any dialog is shown.
  EXPECT_EQ(store->Add(junk, sizeof junk), Platform::CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(asked.size(), 1u) << "nothing to ask about bytes that are no certificate";
}

}  // namespace
}  // namespace Kestrane::Testing
