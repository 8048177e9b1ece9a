// The signature record read strictly, and signatures made and checked with
// OpenSSL over the record's header and the document's bytes.
#include "config/config_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/demo_bank/demo_signing_key.h"

namespace Kestrane::Assistant {
namespace {

constexpr char kDocument[] = "<checkitems><item name=\"a\"/></checkitems>\n";

// Signs kDocument with the demo private key at the given time; a failed signing fails the calling
// test through EXPECT_TRUE.
std::string GoodRecord(int64_t at = 1800000000) {
  std::string record, why;
  EXPECT_TRUE(SignDocument(Tools::kDemoSigningKeyPem, kDocument, at, &record, &why)) << why;
  return record;
}

TEST(ConfigSignature, ARecordSignedWithTheDemoKeyVerifiesWithTheBuiltInKeys) {
  const std::string record = GoodRecord();
  ASSERT_LE(record.size(), kMaxSignatureRecord);
  SignatureRecord found;
  std::string why;
  ASSERT_TRUE(VerifySignature(kDocument, record, BuiltInKeys(), &found, &why)) << why;
  EXPECT_EQ(found.signedAt, 1800000000);
  PublicKey demo{};
  ASSERT_TRUE(PublicKeyOfPrivate(Tools::kDemoSigningKeyPem, &demo, &why)) << why;
  EXPECT_EQ(found.keyFingerprint, KeyFingerprint(demo));
  // Formatting the parsed record must reproduce its exact bytes, so parsing loses nothing.
  EXPECT_EQ(FormatSignatureRecord(found), record) << "the record reads back as written";
}

TEST(ConfigSignature, TheSigningTimeIsPartOfWhatIsSigned) {
  // Moving the time forward (to pass an old document off as new) breaks it.
  std::string record = GoodRecord(1800000000);
  // Only the time text changes and the signature bytes stay, so verification must report a
  // mismatch.
  record.replace(record.find("1800000000"), 10, "1900000000");
  SignatureRecord found;
  std::string why;
  EXPECT_FALSE(VerifySignature(kDocument, record, BuiltInKeys(), &found, &why));
  EXPECT_NE(why.find("does not match"), std::string::npos) << why;
}

TEST(ConfigSignature, MalformedRecordsAreRefusedWithTheirReason) {
  const std::string good = GoodRecord();
  // keyAt and sigAt are the offsets just past the "key " and "ed25519 " prefixes (4 and 8
  // characters long), so the cases below can edit the fingerprint and the signature in place.
  const size_t keyAt = good.find("key ") + 4;
  const size_t sigAt = good.find("ed25519 ") + 8;
  // Returns a copy of the good record with n bytes at offset at replaced by text; an n of 0
  // inserts text, and an empty text deletes.
  auto with = [&](size_t at, size_t n, const std::string& text) {
    std::string s = good;
    return s.replace(at, n, text);
  };
  // Each case names a substring that the reason must contain. "three lines" cuts the record just
  // before the "ed25519 " line. The leading-zero case inserts a 0 in front of the time.
  struct Case {
    const char* name;
    std::string record;
    const char* why;
  } cases[] = {
      {"empty", "", "empty"},
      {"HTML after a byte-order mark", "\xEF\xBB\xBF  <html><body>404</body></html>\n", "HTML"},
      {"no end on the last line", good.substr(0, good.size() - 1), "truncated"},
      {"three lines", good.substr(0, sigAt - 8), "truncated"},
      {"a fifth line", good + "more\n", "more than 4 lines"},
      {"over the size limit", good + std::string(kMaxSignatureRecord, 'x'), "more than 512"},
      {"another format", with(0, 18, "tavrel-signature 2"), "not a signature record"},
      {"upper-case key digits", with(keyAt, 2, "AB"), "64 lower-case hex"},
      {"a short key", with(keyAt, 2, ""), "64 lower-case hex"},
      {"a time with a sign", with(good.find("signed ") + 7, 1, "+"), "plain number"},
      {"a time with a leading zero", with(good.find("signed ") + 7, 0, "0"), "plain number"},
      {"a signature cut short", with(sigAt, 4, ""), "base64 of 64 bytes"},
      {"a signature not base64", with(sigAt, 4, "!!!!"), "base64 of 64 bytes"},
      {"padding in the middle", with(sigAt + 4, 1, "="), "base64 of 64 bytes"},
      {"a tab for the space", with(sigAt - 1, 1, "\t"), "\"ed25519\" line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureRecord found;
    std::string why;
    EXPECT_FALSE(ParseSignatureRecord(c.record, &found, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(ConfigSignature, Base64IsStrict) {
  std::string bytes;
  // "AAEC" decodes to the bytes 0, 1, 2 and "AA==" to a single zero byte. Input is refused when it
  // is empty, when its length is not a multiple of four, when padding appears mid-group, or when
  // it holds whitespace.
  EXPECT_TRUE(Base64Decode("AAEC", &bytes));
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
  EXPECT_TRUE(Base64Decode("AA==", &bytes));
  EXPECT_EQ(bytes, std::string(1, '\0'));
  for (const char* bad : {"", "AAE", "AA=A", "A===", "AA AA", "AA\nA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad, &bytes));
  }
  // Four bytes make one full group of three plus one byte left over, which takes two padding
  // characters.
  EXPECT_EQ(Base64Encode(std::string("\0\1\2\3", 4)), "AAECAw==");
}

}  // namespace
}  // namespace Kestrane::Assistant
