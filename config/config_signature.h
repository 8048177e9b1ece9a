// Signed check-item documents: a detached Ed25519 signature beside the
// document (its URL or path with ".sig" appended), the machine's policy for
// unsigned documents and the keys the program trusts.
//
// The signature record is a small text, at most kMaxSignatureRecord bytes,
// of exactly four lines, each ended by "\n":
//   tavrel-signature 1
//   key <SHA-256 of the raw 32-byte public key, 64 lower-case hex digits>
//   signed <signing time, seconds since 1970-01-01 UTC, decimal>
//   ed25519 <base64 of the 64-byte signature>
// The signature covers the first three lines followed by the document's
// exact bytes, so the signing time cannot be changed without breaking it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Network {
class TransferCancel;
}

namespace Kestrane::Assistant {

inline constexpr size_t kMaxSignatureRecord = 512;

// Machine-wide, in the program's own registry view.
inline constexpr char16_t kSignatureKeyPath[] =
    u"Software\\Kestrane\\tavrel_assistant\\ConfigSignature";
inline constexpr char16_t kSignaturePolicyValue[] = u"Policy";
inline constexpr char16_t kTrustedKeysValue[] = u"TrustedKeys";

// Why a document was not taken: no signature where one is required, or a
// signature that fails (TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST).
inline constexpr int32_t kSignatureMissing = static_cast<int32_t>(0x800B0100);
inline constexpr int32_t kSignatureRefused = static_cast<int32_t>(0x80096010);
// A success that the loader passes on: an unsigned document taken under the
// "warn" policy (S_FALSE), so that the user can be told.
inline constexpr int32_t kSignatureWaived = 1;

enum class SignaturePolicy { Off, Warn, Require };

using PublicKey = std::array<uint8_t, 32>;

struct SignatureRecord {
  std::array<uint8_t, 32> keyFingerprint{};
  int64_t signedAt = 0;
  std::array<uint8_t, 64> signature{};
};

// Base64 (standard alphabet, padded); false for anything else.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* bytes);

std::array<uint8_t, 32> KeyFingerprint(const PublicKey& key);
std::string FingerprintHex(const std::array<uint8_t, 32>& fingerprint);

// Reads a record strictly; on failure `why` says what is wrong with it.
bool ParseSignatureRecord(std::string_view text, SignatureRecord* record, std::string* why);
// The record's text for a signature made over SignedBytes().
std::string FormatSignatureRecord(const SignatureRecord& record);
// What the signature covers.
std::string SignedBytes(const std::array<uint8_t, 32>& fingerprint, int64_t signedAt,
                        std::string_view document);

// Signs `document` with a PEM Ed25519 private key; the record text into
// `record`. False with `why` for a key that is not an Ed25519 private key.
bool SignDocument(std::string_view privateKeyPem, std::string_view document, int64_t signedAt,
                  std::string* record, std::string* why);
// The raw public key of a PEM Ed25519 private key.
bool PublicKeyOfPrivate(std::string_view privateKeyPem, PublicKey* key, std::string* why);

// Checks a record against `document` with the key of its fingerprint among
// `keys`. On success `record` holds what it names.
bool VerifySignature(std::string_view document, std::string_view recordText,
                     const std::vector<PublicKey>& keys, SignatureRecord* record, std::string* why);

// The keys built into the program (the demo bank's).
std::vector<PublicKey> BuiltInKeys();

// The policy of the current platform's machine; a machine without the value
// (made by an older build) answers Off. A value of the wrong type or an
// unknown word answers Require, with a reason in `note`.
SignaturePolicy ReadSignaturePolicy(std::string* note = nullptr);
// Built-in keys plus the machine's "TrustedKeys". False, with `why`, when the
// value is there with a type other than REG_MULTI_SZ; entries that are not a
// 32-byte key are skipped and named in `notes`.
bool ReadTrustedKeys(std::vector<PublicKey>* keys, std::string* why,
                     std::vector<std::string>* notes = nullptr);

const char* PolicyName(SignaturePolicy policy);

// The check a loader makes after fetching `document` from `source` (a URL
// when `isUrl`, else a path on the machine): the record at source + ".sig"
// fetched the same way, the policy applied, and for a configuration
// (`replayKey` not empty) the signing time compared with the newest one seen
// under that key, which a good, newer signature then raises. 0 when the
// document may be used, kSignatureWaived when it may be used unsigned under
// "warn"; otherwise a failure result, with the reason written to the debug
// output.
int32_t CheckDocumentSignature(Platform::WStringView source, bool isUrl, std::string_view document,
                               Platform::WStringView replayKey,
                               Network::TransferCancel* cancel = nullptr);

}  // namespace Kestrane::Assistant
