/*
 * Signs and checks detached Ed25519 signature records for configuration documents, using OpenSSL
 * for keys, SHA-256 fingerprints and base64. SignDocument builds the signed bytes with SignedBytes
 * and formats them with FormatSignatureRecord. CheckDocumentSignature is the loader's entry point.
 * It reads the machine policy from the registry and fetches the record beside the document over
 * HTTP or from disk. It gathers the built-in and registry keys and verifies through
 * VerifySignature, which parses the record strictly. It then compares the signing time with the
 * newest one stored per replay key in the user's settings, the only state kept between calls.
 */
#include "config/config_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <memory>

#include "app/settings.h"
#include "net/http.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using Platform::WString;
using Platform::WStringView;

// First line of every record and the start of the signed bytes; ParseSignatureRecord compares it
// exactly, so records written with any other first line are refused.
constexpr char kMagicLine[] = "tavrel-signature 1";
// The newest signing time seen per configuration, in the user's settings.
constexpr char16_t kSeenSection[] = u"SignedConfigs";
// More entries than any bank rotates through; the rest is not read.
constexpr size_t kMaxTrustedKeys = 64;
// Largest registry value ReadRawValue fetches; a larger one is reported as ERROR_MORE_DATA, which
// the policy reader takes as require and the key reader as a failure.
constexpr uint32_t kMaxKeyListBytes = 64 * 1024;

// The demo bank's key. A bank builds its own public key in here (base64 of
// the raw 32-byte key, as `tavrelctl config keygen` writes it to OUT.pub).
constexpr const char* kBuiltInKeys[] = {"xH1EOVmC7HfBPrCZaT4lTAstYKbH6j/utsUm2ipW4cc="};

// Deleters so that unique_ptr frees each OpenSSL object on every early return of the functions
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses a PEM private key from memory and accepts only Ed25519; for bad text or another algorithm
// it returns null with why set, so callers need only test the pointer.
Pkey ReadPrivateKey(std::string_view pem, std::string* why) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    *why = "not a PEM private key";
    return nullptr;
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *why = "not an Ed25519 key";
    return nullptr;
  }
  return key;
}

// True for the empty string as well; the caller checks the length before calling.
bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Prefixes each line so its reasons can be picked out of the debug output, and ends it with CR LF.
void Debug(const std::string& line) {
  Platform::Platform::Current().debugOutput().Write(
      Platform::Utf8ToWide("config signature: " + line + "\r\n"));
}

// A value's raw data and type; an error number when it cannot be read.
int32_t ReadRawValue(Platform::RegistryKey& key, WStringView name, uint32_t* type,
                     std::vector<uint8_t>* data) {
  // The first query, with no buffer, only learns the size. Each round then resizes to the reported
  // size and retries, because the value can grow between calls and answer ERROR_MORE_DATA again;
  // after four rounds the last error is returned. On success the buffer is cut to the size
  // actually returned.
  uint32_t size = 0;
  int32_t rc = key.QueryValue(name, type, nullptr, &size);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (rc != Platform::ERROR_SUCCESS && rc != Platform::ERROR_MORE_DATA) return rc;
    if (size > kMaxKeyListBytes) return Platform::ERROR_MORE_DATA;
    data->resize(size);
    rc = key.QueryValue(name, type, data->data(), &size);
    if (rc == Platform::ERROR_SUCCESS) {
      data->resize(size);
      return rc;
    }
  }
  return rc;
}

// Null when the key cannot be opened for reading, for any reason; ReadSignaturePolicy then answers
// Off and ReadTrustedKeys keeps only the built-in keys.
std::unique_ptr<Platform::RegistryKey> OpenPolicyKey() {
  std::unique_ptr<Platform::RegistryKey> key;
  // The program's own view: on a 64-bit system a 32-bit program reads the
  // Wow6432Node copy, which only an administrator writes.
  if (Platform::Platform::Current().registry().OpenKey(Platform::Hive::LocalMachine,
                                                       kSignatureKeyPath, Platform::KEY_READ,
                                                       &key) != Platform::ERROR_SUCCESS)
    return nullptr;
  return key;
}

// The body of a record looks like a web page: a server's error page served
// in its place.
bool LooksLikeHtml(std::string_view text) {
  // Skips leading whitespace and the bytes of a UTF-8 byte-order mark, in any order, then looks
  // for '<'. Example: a mark, a space and then an html tag counts as HTML; a text of only
  // whitespace does not.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n' || static_cast<unsigned char>(text[i]) == 0xEF ||
                             static_cast<unsigned char>(text[i]) == 0xBB ||
                             static_cast<unsigned char>(text[i]) == 0xBF))
    ++i;
  return i < text.size() && text[i] == '<';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per three input bytes, padded, plus a terminating NUL,
  // so the buffer has that room and is then cut to the returned length. Example: 32 bytes give 4 *
  // 11 = 44 characters in a 45-byte buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string* bytes) {
  // Only whole four-character groups up to 1 MiB are accepted, and the empty text is refused, so a
  // decoded key never comes from nothing.
  if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20)) return false;
  // Every character is checked first, so that only the standard alphabet and trailing '=' ever
  // reach EVP_DecodeBlock.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    // Padding only at the end.
    const bool pad =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[text.size() - 1] == '=');
    if (!alpha && !pad) return false;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padded positions as zero bytes, so one byte is dropped per trailing
  // '='. Example: a four-character text ending in two '=' yields 3 bytes, cut to 1.
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  *bytes = std::move(out);
  return true;
}

// SHA-256 of the raw 32-byte key; records name their key by this digest instead of carrying the
// key itself.
std::array<uint8_t, 32> KeyFingerprint(const PublicKey& key) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Lower-case, high nibble first, 64 characters for 32 bytes; ParseSignatureRecord accepts only
// this form.
std::string FingerprintHex(const std::array<uint8_t, 32>& fingerprint) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : fingerprint) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Builds the exact bytes that are signed and verified: the record's three header lines, each ended
// by a newline, then the document unchanged. Example: time 100 gives the magic line, "key " plus
// 64 hex digits, "signed 100", then the document.
std::string SignedBytes(const std::array<uint8_t, 32>& fingerprint, int64_t signedAt,
                        std::string_view document) {
  std::string s = std::string(kMagicLine) + "\nkey " + FingerprintHex(fingerprint) + "\nsigned " +
                  std::to_string(signedAt) + "\n";
  s.append(document);
  return s;
}

std::string FormatSignatureRecord(const SignatureRecord& record) {
  // SignedBytes with an empty document is exactly the record's first three lines, so the header
  // written here is byte for byte the one that was signed.
  const std::string header = SignedBytes(record.keyFingerprint, record.signedAt, {});
  return header + "ed25519 " +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(record.signature.data()),
                                       record.signature.size())) +
         "\n";
}

// Checks in order size, HTML, line structure, magic line, field names, then each field's form; the
// first failure sets why and stops. On false, record may already hold some fields.
bool ParseSignatureRecord(std::string_view text, SignatureRecord* record, std::string* why) {
  if (text.empty()) {
    *why = "no signature (empty record)";
    return false;
  }
  if (text.size() > kMaxSignatureRecord) {
    *why = "signature record of " + std::to_string(text.size()) + " bytes, more than " +
           std::to_string(kMaxSignatureRecord);
    return false;
  }
  if (LooksLikeHtml(text)) {
    *why = "the signature record is HTML, not a signature (a server's error page?)";
    return false;
  }
  std::vector<std::string_view> lines;
  size_t at = 0;
  // Reads at most five lines, so an extra line is seen and refused without scanning further; every
  // line must end in a newline, so a record without a final newline fails as truncated.
  while (at < text.size() && lines.size() < 5) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      *why = "truncated signature record (its last line has no end)";
      return false;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 4) {
    *why = "truncated signature record (" + std::to_string(lines.size()) + " of 4 lines)";
    return false;
  }
  if (lines.size() > 4 || at != text.size()) {
    *why = "signature record with more than 4 lines";
    return false;
  }
  if (lines[0] != kMagicLine) {
    *why = "not a signature record (first line is not \"tavrel-signature 1\")";
    return false;
  }
  // Matches the name, case-sensitive, followed by one space; the value is everything after that
  // space, may be empty, and is checked by the caller.
  auto field = [&](std::string_view line, std::string_view name, std::string_view* value) -> bool {
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ') {
      *why = "signature record without its \"" + std::string(name) + "\" line";
      return false;
    }
    *value = line.substr(name.size() + 1);
    return true;
  };
  std::string_view key, when, sig;
  if (!field(lines[1], "key", &key) || !field(lines[2], "signed", &when) ||
      !field(lines[3], "ed25519", &sig))
    return false;
  if (key.size() != 64 || !IsLowerHex(key)) {
    *why = "signature record's key is not 64 lower-case hex digits";
    return false;
  }
  // IsLowerHex has already limited each character to 0-9 and a-f, so nibble needs no other case.
  // Example: "a3" gives 10 << 4 | 3 = 0xA3.
  for (size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    record->keyFingerprint[i] =
        static_cast<uint8_t>(nibble(key[2 * i]) << 4 | nibble(key[2 * i + 1]));
  }
  int64_t t = 0;
  // At most 18 digits always fits in int64_t, whose largest value has 19, so from_chars cannot
  // overflow. Signs, spaces and leading zeros are refused so each time has a single spelling; "0"
  // alone is allowed.
  const bool digitsOnly = !when.empty() && when.size() <= 18 &&
                          when.find_first_not_of("0123456789") == std::string_view::npos &&
                          (when.size() == 1 || when[0] != '0');
  if (!digitsOnly || std::from_chars(when.data(), when.data() + when.size(), t).ec != std::errc()) {
    *why = "signature record's signing time is not a plain number of seconds";
    return false;
  }
  record->signedAt = t;
  std::string raw;
  // An Ed25519 signature is 64 bytes, so the text must be 88 base64 characters ending in two '='.
  if (!Base64Decode(sig, &raw) || raw.size() != 64) {
    *why = "signature record's signature is not the base64 of 64 bytes";
    return false;
  }
  std::copy(raw.begin(), raw.end(), record->signature.begin());
  return true;
}

// Reads only the public half of the PEM key; the size check refuses a raw key of any length but 32
// bytes.
bool PublicKeyOfPrivate(std::string_view privateKeyPem, PublicKey* out, std::string* why) {
  Pkey key = ReadPrivateKey(privateKeyPem, why);
  if (!key) return false;
  size_t size = out->size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out->data(), &size) != 1 || size != out->size()) {
    *why = "cannot read the key's public half";
    return false;
  }
  return true;
}

// The fingerprint comes from the private key's own public half, so the record always names the key
// that signed it. Ed25519 signs the message in one pass: no digest is named in EVP_DigestSignInit
// and the whole SignedBytes message goes to EVP_DigestSign.
bool SignDocument(std::string_view privateKeyPem, std::string_view document, int64_t signedAt,
                  std::string* recordText, std::string* why) {
  Pkey key = ReadPrivateKey(privateKeyPem, why);
  if (!key) return false;
  PublicKey pub{};
  size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1) {
    *why = "cannot read the key's public half";
    return false;
  }
  SignatureRecord record;
  record.keyFingerprint = KeyFingerprint(pub);
  record.signedAt = signedAt;
  const std::string message = SignedBytes(record.keyFingerprint, signedAt, document);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t sigSize = record.signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), record.signature.data(), &sigSize,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      sigSize != record.signature.size()) {
    *why = "signing failed";
    return false;
  }
  *recordText = FormatSignatureRecord(record);
  return true;
}

// Parses first, then picks the trusted key whose fingerprint the record names. The signature is
// checked over SignedBytes rebuilt from the record's own fingerprint and time, so altering either
// in the record, or any byte of the document, makes verification fail.
bool VerifySignature(std::string_view document, std::string_view recordText,
                     const std::vector<PublicKey>& keys, SignatureRecord* record,
                     std::string* why) {
  if (!ParseSignatureRecord(recordText, record, why)) return false;
  const PublicKey* found = nullptr;
  // The loop does not stop at a match; with duplicate entries the last matching one is used.
  for (const PublicKey& k : keys)
    if (KeyFingerprint(k) == record->keyFingerprint) found = &k;
  if (!found) {
    *why = "signed by a key this program does not trust (" +
           FingerprintHex(record->keyFingerprint) + ")";
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, found->data(), found->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const std::string message = SignedBytes(record->keyFingerprint, record->signedAt, document);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), record->signature.data(), record->signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    *why = "the signature does not match the document (changed since it was signed)";
    return false;
  }
  return true;
}

// Entries that do not decode to 32 bytes are skipped without a note, so the result can be shorter
// than kBuiltInKeys.
std::vector<PublicKey> BuiltInKeys() {
  std::vector<PublicKey> keys;
  for (const char* text : kBuiltInKeys) {
    std::string raw;
    if (!Base64Decode(text, &raw) || raw.size() != 32) continue;
    PublicKey k{};
    std::copy(raw.begin(), raw.end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

// The return after the switch covers a value outside the three enumerators and names it require,
// as unreadable policies are treated.
const char* PolicyName(SignaturePolicy policy) {
  switch (policy) {
    case SignaturePolicy::Off:
      return "off";
    case SignaturePolicy::Warn:
      return "warn";
    case SignaturePolicy::Require:
      return "require";
  }
  return "require";
}

// No key or no value gives Off; a read error, a type other than REG_SZ or an unknown word gives
// Require, with note set when one is passed. Otherwise the word decides after ASCII lower-casing,
// so "Warn" and "WARN" both mean Warn.
SignaturePolicy ReadSignaturePolicy(std::string* note) {
  // A machine made by an older build has no such value: it keeps loading
  // documents as it did.
  auto key = OpenPolicyKey();
  if (!key) return SignaturePolicy::Off;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const int32_t rc = ReadRawValue(*key, kSignaturePolicyValue, &type, &data);
  if (rc == Platform::ERROR_FILE_NOT_FOUND) return SignaturePolicy::Off;
  // What cannot be read as a policy is taken as the strictest one.
  if (rc != Platform::ERROR_SUCCESS) {
    if (note) *note = "Policy cannot be read (error " + std::to_string(rc) + "); taken as require";
    return SignaturePolicy::Require;
  }
  if (type != Platform::REG_SZ) {
    if (note) *note = "Policy has type " + std::to_string(type) + ", not REG_SZ; taken as require";
    return SignaturePolicy::Require;
  }
  const std::string word = Platform::AsciiLower(Platform::WideToUtf8(
      Platform::RegDataToString(data.data(), static_cast<uint32_t>(data.size()))));
  if (word == "off") return SignaturePolicy::Off;
  if (word == "warn") return SignaturePolicy::Warn;
  if (word == "require") return SignaturePolicy::Require;
  if (note) *note = "Policy \"" + word + "\" is not off, warn or require; taken as require";
  return SignaturePolicy::Require;
}

// keys always starts with the built-in keys, even when false is returned, and registry keys are
// appended after them. A missing key or value is not an error; a read error or a wrong type is,
// and CheckDocumentSignature then refuses the document.
bool ReadTrustedKeys(std::vector<PublicKey>* keys, std::string* why,
                     std::vector<std::string>* notes) {
  *keys = BuiltInKeys();
  auto key = OpenPolicyKey();
  if (!key) return true;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const int32_t rc = ReadRawValue(*key, kTrustedKeysValue, &type, &data);
  if (rc == Platform::ERROR_FILE_NOT_FOUND) return true;
  if (rc != Platform::ERROR_SUCCESS) {
    *why = "TrustedKeys cannot be read (error " + std::to_string(rc) + ")";
    return false;
  }
  if (type != Platform::REG_MULTI_SZ) {
    *why = "TrustedKeys has type " + std::to_string(type) + ", not REG_MULTI_SZ";
    return false;
  }
  const auto entries =
      Platform::RegDataToMultiString(data.data(), static_cast<uint32_t>(data.size()));
  // Only the first kMaxTrustedKeys entries are looked at; notes number entries from 1.
  for (size_t i = 0; i < entries.size() && i < kMaxTrustedKeys; ++i) {
    std::string raw;
    const std::string text = Platform::WideToUtf8(entries[i]);
    if (!Base64Decode(text, &raw) || raw.size() != 32) {
      if (notes)
        notes->push_back("TrustedKeys entry " + std::to_string(i + 1) +
                         " is not the base64 of a 32-byte key; skipped");
      continue;
    }
    PublicKey k{};
    std::copy(raw.begin(), raw.end(), k.begin());
    keys->push_back(k);
  }
  return true;
}

// Returns 0 at once under Off without fetching anything. Otherwise the record is looked for at
// source + ".sig"; a missing or empty record is allowed only under Warn. A record that is present
// is always verified, and a non-empty replayKey adds a check against going back to an older signed
// document.
int32_t CheckDocumentSignature(WStringView source, bool isUrl, std::string_view document,
                               WStringView replayKey, Network::TransferCancel* cancel) {
  const std::string name = Platform::WideToUtf8(source);
  std::string policyNote;
  const SignaturePolicy policy = ReadSignaturePolicy(&policyNote);
  if (!policyNote.empty()) Debug(policyNote);
  if (policy == SignaturePolicy::Off) return 0;

  const WString sigSource = WString(source) + u".sig";
  std::string recordText;
  bool missing = false;
  if (isUrl) {
    // After a cancel the transfer's own error is returned when it has one, else kSignatureRefused,
    // so a cancelled check never lets the document through.
    const int32_t rc = Network::HttpGet(sigSource, &recordText, cancel);
    // An error status leaves an empty body: no record there.
    if (cancel && cancel->IsCancelled()) return rc < 0 ? rc : kSignatureRefused;
    if (rc < 0) missing = true;
  } else {
    auto& files = Platform::Platform::Current().files();
    // File not found and path not found count as no record; any other read error is returned as an
    // HRESULT and refuses the document whatever the policy.
    const int32_t rc = files.ReadFile(sigSource, &recordText);
    if (rc == Platform::ERROR_FILE_NOT_FOUND || rc == Platform::ERROR_PATH_NOT_FOUND)
      missing = true;
    else if (rc != Platform::ERROR_SUCCESS)
      return Platform::HResultFromWin32(rc);
  }
  // Covers an empty file as well as the empty body of a failed HTTP request.
  if (recordText.empty()) missing = true;

  if (missing) {
    if (policy == SignaturePolicy::Warn) {
      Debug(name + ": unsigned document loaded (policy warn)");
      return kSignatureWaived;
    }
    Debug(name + ": refused, no signature at " + Platform::WideToUtf8(sigSource) +
          " (policy require)");
    return kSignatureMissing;
  }

  // A document that claims a signature and fails it has been tampered with,
  // whatever the policy.
  std::vector<PublicKey> keys;
  std::string why;
  std::vector<std::string> notes;
  if (!ReadTrustedKeys(&keys, &why, &notes)) {
    Debug(name + ": refused, " + why);
    return kSignatureRefused;
  }
  for (const auto& note : notes) Debug(note);
  SignatureRecord record;
  if (!VerifySignature(document, recordText, keys, &record, &why)) {
    Debug(name + ": refused, " + why);
    return kSignatureRefused;
  }
  // The newest accepted signing time is kept per replayKey; an unset or unreadable entry parses as
  // 0. Example: with 1700 stored, a record signed at 1650 is refused, one at 1700 is accepted
  // without a write, and one at 1800 is accepted and stored.
  if (!replayKey.empty()) {
    SettingsStore& settings = Settings();
    const std::string seenText =
        Platform::WideToUtf8(settings.GetString(kSeenSection, replayKey, u""));
    int64_t seen = 0;
    std::from_chars(seenText.data(), seenText.data() + seenText.size(), seen);
    if (record.signedAt < seen) {
      Debug(name + ": refused, signed at " + std::to_string(record.signedAt) +
            ", older than the document already seen (signed at " + std::to_string(seen) + ")");
      return kSignatureRefused;
    }
    // A failed write only logs: the document is still accepted and the stored time stays at its
    // old value.
    if (record.signedAt > seen &&
        !settings.WriteString(kSeenSection, replayKey,
                              Platform::Utf8ToWide(std::to_string(record.signedAt))))
      Debug(name + ": cannot keep its signing time");
  }
  Debug(name + ": signed by " + FingerprintHex(record.keyFingerprint) + " at " +
        std::to_string(record.signedAt));
  return 0;
}

}  // namespace Kestrane::Assistant
