// Certificates facility of the emulated PC: system stores kept in the
// registry, certificate decoding and the CSP list.
#include "platform/certificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using Platform::StoreLocation;

struct Made {
  std::vector<uint8_t> der;
  std::string fingerprint;  // as openssl prints it, without colons
};

// A certificate made by the openssl program, valid for `days` from now.
Made MakeWithOpenssl(const TempDir& dir, const std::string& name, int days) {
  const std::string base = dir.path() + "/" + name;
  RunResult r =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", base + ".key", "-out", base + ".der", "-outform", "DER",
                  "-days", std::to_string(days), "-subj", "/CN=" + name + "/O=Kestrane"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(base + ".der", std::ios::binary);
  Made m;
  m.der.assign(std::istreambuf_iterator<char>(in), {});
  RunResult fp = RunProgram({"openssl", "x509", "-inform", "DER", "-in", base + ".der", "-noout",
                             "-fingerprint", "-sha1"});
  std::string line = fp.out.substr(fp.out.find('=') + 1);
  for (char c : line)
    if (std::isxdigit(static_cast<unsigned char>(c))) m.fingerprint.push_back(c);
  return m;
}

class CertificatesTest : public ::testing::Test {
 protected:
  Platform::Certificates& certs() { return machine_.platform().certificates(); }
  std::vector<std::vector<uint8_t>> Enum(StoreLocation where, const char16_t* store) {
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(certs().EnumCertificates(where, store, &out), 0);
    return out;
  }
  TempDir dir_;
  TestMachine machine_;
};

TEST_F(CertificatesTest, StoresKeepTheirCertificatesApart) {
  Made a = MakeWithOpenssl(dir_, "alpha", 30), b = MakeWithOpenssl(dir_, "beta", 30);
  EXPECT_TRUE(Enum(StoreLocation::CurrentUser, u"MY").empty()) << "a store never written is empty";
  ASSERT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", a.der.data(), a.der.size()),
            0);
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
  EXPECT_TRUE((my[0] == a.der && my[1] == b.der) || (my[0] == b.der && my[1] == a.der));
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"ROOT"), (std::vector<std::vector<uint8_t>>{b.der}));
  EXPECT_TRUE(Enum(StoreLocation::CurrentUser, u"CA").empty());
  EXPECT_EQ(Enum(StoreLocation::LocalMachine, u"CA"), (std::vector<std::vector<uint8_t>>{a.der}));

  // Where and how the platform keeps them: one key per thumbprint with a
  // "Blob" of property records, the certificate being property 0x20.
  std::unique_ptr<Platform::RegistryKey> key;
  ASSERT_EQ(machine_.platform().registry().OpenKey(
                Platform::Hive::CurrentUser,
                u"Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\" +
                    Platform::W(a.fingerprint),
                Platform::KEY_READ, &key),
            0);
  uint32_t type = 0, size = 0;
  ASSERT_EQ(key->QueryValue(u"Blob", &type, nullptr, &size), 0);
  std::vector<uint8_t> blob(size);
  ASSERT_EQ(key->QueryValue(u"Blob", &type, blob.data(), &size), 0);
  EXPECT_EQ(type, Platform::REG_BINARY);
  ASSERT_EQ(blob.size(), 12 + a.der.size());
  EXPECT_EQ(blob[0], 0x20);
  EXPECT_EQ(blob[4], 1);
  EXPECT_EQ(blob[8] | blob[9] << 8, static_cast<int>(a.der.size()));
  EXPECT_TRUE(std::equal(a.der.begin(), a.der.end(), blob.begin() + 12));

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
  for (const auto& bytes :
       {trailing, cut, std::vector<uint8_t>{}, std::vector<uint8_t>{0x30, 0x00}}) {
    EXPECT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", bytes.data(), bytes.size()),
              Platform::CRYPT_E_ASN1_BADTAG);
  }
  EXPECT_EQ(certs().AddCertificate(StoreLocation::CurrentUser, u"MY", nullptr, 10),
            Platform::CRYPT_E_ASN1_BADTAG);
  std::vector<std::vector<uint8_t>> out;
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
  const uint8_t damaged[] = {0x20, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x30};
  ASSERT_EQ(key->SetValue(u"Blob", Platform::REG_BINARY, damaged, sizeof damaged), 0);
  EXPECT_EQ(Enum(StoreLocation::CurrentUser, u"MY"), (std::vector<std::vector<uint8_t>>{a.der}));
}

TEST_F(CertificatesTest, DecodeGivesTimesAndThumbprint) {
  Made a = MakeWithOpenssl(dir_, "alpha", 10);
  Platform::CertificateInfo info;
  ASSERT_EQ(Platform::DecodeCertificate(a.der.data(), a.der.size(), &info), 0);
  EXPECT_EQ(info.sha1Thumbprint, a.fingerprint);
  EXPECT_EQ(info.encoded, a.der);
  EXPECT_NE(info.subject.find("CN=alpha"), std::string::npos);
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(info.notBefore, now);
  EXPECT_GT(info.notBefore, now - std::chrono::hours(1));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(info.notAfter - info.notBefore).count(),
            240);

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
  ASSERT_EQ(Platform::RegWriteDword(*key, u"Type", 1), 0);
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Platform::Hive::LocalMachine,
                u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\No Type",
                Platform::KEY_ALL_ACCESS, &key),
            0);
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
    EXPECT_EQ(certs().AcquireContext(c.name, c.type, Platform::CRYPT_VERIFYCONTEXT), c.expected);
  }
}

}  // namespace
}  // namespace Kestrane::Testing
