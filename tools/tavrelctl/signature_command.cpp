/*
 * Carries out the configuration workbench's key generation, signing and verification, plus a
 * one-line signature report and a writer for the machine's signature policy. Files come in through
 * ReadSmallFile, which refuses anything over a size ceiling, and go out through
 * WriteFileAtomically, which writes a temporary file, fsyncs it and renames it over the target.
 * Verification takes its keys either from one public key file or from the emulated PC's trusted
 * keys. To read those, MachineKeys makes the given platform current and then puts back whichever
 * was current before. DescribeSignature runs RunConfigVerify into string streams and keeps only
 * the verdict line.
 */
#include "tools/tavrelctl/signature_command.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "config/config_signature.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using Assistant::PublicKey;

// Documents are small, but update packages are signed too.
constexpr uintmax_t kMaxDocument = 1ull << 30;

// The folder test comes first because it gives a clearer message than file_size would. The size is
// checked before anything is read, so a file over `limit` is never loaded.
bool ReadSmallFile(const std::string& path, uintmax_t limit, std::string* text, std::string* why) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *why = path + ": is a folder";
    return false;
  }
  // A missing path fails here with the system's message, because file_size reports through `ec`
  // instead of throwing.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    *why = path + ": cannot be read (" + ec.message() + ")";
    return false;
  }
  if (size > limit) {
    *why = path + ": " + std::to_string(size) + " bytes, more than " + std::to_string(limit);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // A file that could not be opened leaves `in` failed. An empty file still succeeds with empty
  // text, because only the output stream notes that nothing was copied.
  if (!in || in.bad()) {
    *why = path + ": cannot be read";
    return false;
  }
  *text = s.str();
  return true;
}

// Writes a whole file with `mode`, through a temporary file renamed into
// place, so a reader never sees half of it.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode,
                         std::string* why) {
  // The process id keeps two tavrelctl runs writing the same target from sharing a temporary:
  // "key" written by process 4242 goes through "key.tmp4242".
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = path + ": cannot write";
    return false;
  }
  // The mode of an existing temporary file, or under a wide umask.
  ::fchmod(fd, mode);
  size_t done = 0;
  // write may take only part of the buffer, so the loop resumes at `done`. A zero or negative
  // result stops it, and the shortfall then makes `ok` false.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename so the content is on storage before the final name points at it.
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary is removed, so the target keeps its old content or stays absent.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    *why = path + ": cannot write";
    return false;
  }
  return true;
}

// Formats seconds since 1970 as ISO 8601 UTC, so 0 gives "1970-01-01T00:00:00Z". If gmtime_r
// cannot represent the value, the bare number is returned instead.
std::string UtcText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::to_string(seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// A public key file: one line, the base64 of the raw key.
bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* why) {
  std::string text;
  // Only trailing newline, carriage return and space are trimmed, so a key line saved as
  // "...=\r\n" still decodes. Leading whitespace is kept.
  if (!ReadSmallFile(path, 4096, &text, why)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  std::string raw;
  // The decoded length must equal the fixed size of the key array. A longer or shorter key is
  // refused rather than cut or padded.
  if (!Assistant::Base64Decode(text, &raw) || raw.size() != key->size()) {
    *why = path + ": not the base64 of a 32-byte Ed25519 public key";
    return false;
  }
  std::copy(raw.begin(), raw.end(), key->begin());
  return true;
}

// A non-empty `error` means the machine's list could not be read and `keys` holds only the
// built-in keys.
struct Trusted {
  std::vector<PublicKey> keys;
  std::string error;  // why the machine's keys cannot be read
};

// With no platform, the built-in keys are returned with no error. Otherwise ReadTrustedKeys runs
// against the current platform, so the given one is installed first and the previous one, possibly
// null, is restored afterwards.
Trusted MachineKeys(Platform::Platform* platform) {
  Trusted t;
  if (!platform) {
    t.keys = Assistant::BuiltInKeys();
    return t;
  }
  Platform::Platform* before = Platform::Platform::CurrentOrNull();
  Platform::Platform::SetCurrent(platform);
  if (!Assistant::ReadTrustedKeys(&t.keys, &t.error)) t.keys = Assistant::BuiltInKeys();
  Platform::Platform::SetCurrent(before);
  return t;
}

}  // namespace

int RunConfigKeygen(const std::string& out, std::ostream& o, std::ostream& err) {
  std::error_code ec;
  // The existence check runs before any key is made, so an existing private key file is left
  // untouched.
  if (std::filesystem::exists(out, ec)) {
    err << "tavrelctl: " << out << ": already exists; a key is never overwritten\n";
    return 1;
  }
  // A null library context and null properties use OpenSSL's defaults. The unique_ptr frees the
  // key on every return path below.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw, EVP_PKEY_free);
  if (!key) {
    err << "tavrelctl: cannot make an Ed25519 key\n";
    return 1;
  }
  // The PEM goes into a memory buffer with no cipher, so the private key is stored without a
  // passphrase.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    err << "tavrelctl: cannot write the key\n";
    return 1;
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into `pem` before
  // `bio` is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string pem(data, static_cast<size_t>(size));
  PublicKey pub{};
  size_t pubSize = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubSize);
  // Base64 of 32 bytes is 44 characters (11 groups of 4, the last padded). That is why the output
  // below prints substr(0, 44), which is the line without its newline.
  const std::string pubLine =
      Assistant::Base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32)) +
      "\n";
  std::string why;
  // The private key is its owner's alone.
  if (!WriteFileAtomically(out, pem, 0600, &why) ||
      !WriteFileAtomically(out + ".pub", pubLine, 0644, &why)) {
    err << "tavrelctl: " << why << "\n";
    return 1;
  }
  o << "private key: " << out << "\npublic key: " << out << ".pub " << pubLine.substr(0, 44)
    << "\nfingerprint: " << Assistant::FingerprintHex(Assistant::KeyFingerprint(pub)) << "\n";
  return 0;
}

// The key PEM is capped at 64 KiB and the document at kMaxDocument (2^30 = 1073741824 bytes). The
// signing time is `signedAt` if given, else the current Unix seconds. FILE.sig is replaced as a
// whole.
int RunConfigSign(const std::string& keyFile, const std::string& file,
                  std::optional<int64_t> signedAt, std::ostream& o, std::ostream& err) {
  std::string pem, document, why, record;
  if (!ReadSmallFile(keyFile, 64 * 1024, &pem, &why) ||
      !ReadSmallFile(file, kMaxDocument, &document, &why)) {
    err << "tavrelctl: " << why << "\n";
    return 1;
  }
  const int64_t when = signedAt.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  if (!Assistant::SignDocument(pem, document, when, &record, &why)) {
    err << "tavrelctl: " << keyFile << ": " << why << "\n";
    return 1;
  }
  if (!WriteFileAtomically(file + ".sig", record, 0644, &why)) {
    err << "tavrelctl: " << why << "\n";
    return 1;
  }
  o << "signed " << file << " at " << UtcText(when) << " (" << when << "): " << file << ".sig\n";
  return 0;
}

// An unreadable document or key file yields kVerifyUsage on `err`. A missing or bad signature
// yields kVerifyBad, reported on `o` like the good verdict.
int RunConfigVerify(const std::string& file, const std::string& sig, const std::string& pub,
                    Platform::Platform* platform, std::ostream& o, std::ostream& err) {
  std::string document, why;
  if (!ReadSmallFile(file, kMaxDocument, &document, &why)) {
    err << "tavrelctl: " << why << "\n";
    return kVerifyUsage;
  }
  std::vector<PublicKey> keys;
  std::string from;
  if (!pub.empty()) {
    PublicKey key{};
    if (!ReadPublicKeyFile(pub, &key, &why)) {
      err << "tavrelctl: " << why << "\n";
      return kVerifyUsage;
    }
    keys.push_back(key);
    from = pub;
  } else {
    Trusted t = MachineKeys(platform);
    // The fallback to the built-in keys is still a verification, so the reason is reported on `o`
    // and the run continues.
    if (!t.error.empty()) o << "machine keys: " << t.error << "; only the built-in keys\n";
    keys = std::move(t.keys);
    from = "the emulated PC's trusted keys";
  }
  const std::string sigPath = sig.empty() ? file + ".sig" : sig;
  std::string record;
  std::error_code ec;
  // exists reports false when it fails, so a signature path that cannot be checked counts as no
  // signature.
  if (!std::filesystem::exists(sigPath, ec)) {
    o << file << ": no signature (" << sigPath << " does not exist)\n";
    return kVerifyBad;
  }
  // A record bigger than the limit is read only so far as to refuse it.
  std::ifstream in(sigPath, std::ios::binary);
  // Reading one byte past the limit is what separates an oversized record from one of exactly the
  // limit. gcount then trims the buffer to what was read, so a 300-byte file leaves 300 bytes. An
  // unopenable file leaves it empty.
  record.resize(Assistant::kMaxSignatureRecord + 1);
  in.read(record.data(), static_cast<std::streamsize>(record.size()));
  record.resize(static_cast<size_t>(in.gcount()));
  Assistant::SignatureRecord found;
  if (!Assistant::VerifySignature(document, record, keys, &found, &why)) {
    o << file << ": BAD: " << why << "\n";
    return kVerifyBad;
  }
  o << file << ": good signature by key " << Assistant::FingerprintHex(found.keyFingerprint) << " ("
    << from << "), signed " << UtcText(found.signedAt) << " (" << found.signedAt << ")\n";
  return kVerifyGood;
}

// The machine is opened only if its folder already has machine.json, and any open error is
// dropped, leaving `platform` null. The verdict then rests on the built-in keys alone.
std::string DescribeSignature(const std::string& file, const std::string& machineFolder) {
  std::unique_ptr<Platform::EmulatedPlatform> platform;
  std::error_code ec;
  if (!machineFolder.empty() && std::filesystem::exists(machineFolder + "/machine.json", ec)) {
    std::string error;
    std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(machineFolder, &error));
    if (m)
      platform = Platform::CreateEmulatedPlatform(m, Platform::ProcessKind::Assistant,
                                                  "tavrel_assistant", &error);
  }
  std::ostringstream o, err;
  const int code = RunConfigVerify(file, "", "", platform.get(), o, err);
  // If `o` is "machine keys: ...; only the built-in keys\ndoc.json: BAD: x\n", the loop and rfind
  // leave "doc.json: BAD: x", and the result is "signature: BAD: x". A usage error keeps its
  // "tavrelctl: " start, since the prefix does not match.
  std::string line = code == kVerifyUsage ? err.str() : o.str();
  // The last line holds the verdict; the file's name is the report's.
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const size_t nl = line.rfind('\n');
  if (nl != std::string::npos) line = line.substr(nl + 1);
  const std::string prefix = file + ": ";
  if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
  return "signature: " + line;
}

bool SetMachineSignaturePolicy(const std::string& folder, const std::string& policy,
                               std::string* error) {
  std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(folder, error));
  if (!m) return false;
  auto system =
      Platform::CreateEmulatedPlatform(m, Platform::ProcessKind::System, "tavrelctl", error);
  if (!system) return false;
  // The assistant's view: the 32-bit one on a 64-bit system.
  const uint32_t view = m->profile().os64 ? Platform::KEY_WOW64_32KEY : Platform::KEY_WOW64_64KEY;
  std::unique_ptr<Platform::RegistryKey> key;
  int32_t rc =
      system->registry().CreateKey(Platform::Hive::LocalMachine, Assistant::kSignatureKeyPath,
                                   Platform::KEY_ALL_ACCESS | view, &key);
  // A zero code means success. A failure from either CreateKey or the write ends in the same
  // message with its code.
  if (rc == 0)
    rc = Platform::RegWriteString(*key, Assistant::kSignaturePolicyValue,
                                  Platform::Utf8ToWide(policy));
  if (rc != 0) *error = "cannot set the signature policy (error " + std::to_string(rc) + ")";
  return rc == 0;
}

}  // namespace Kestrane::Tools
