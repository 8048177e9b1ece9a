/*
 * Builds the fixtures the key-assist tests share: self-signed P-256 certificates made with
 * OpenSSL, a SoftHSM2 store with its own configuration under a temporary folder, and an emulated
 * PC that runs the driver program as a child process. Every child program that touches tokens is
 * given the store's SOFTHSM2_CONF setting, so all of them see the same store. KeyAssistFixture
 * links the built token modules into the emulated PC's folders when it is constructed. Run then
 * starts the driver on one libkeyassist build and turns each line the driver prints into a JSON
 * value.
 */
#include "keyassist/keyassist_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/openssl_holders.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Testing {

namespace fs = std::filesystem;

namespace {

// Truncates any earlier content, so writing the same path again replaces the file. The stream's
// state is checked only after the write, which catches both a failed open and a failed write.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Uses the i2d two-call pattern: the first call with a null pointer returns the encoded length,
// and the second call writes into a buffer of exactly that size.
std::string Der(int (*encode)(void*, unsigned char**), void* object) {
  int n = encode(object, nullptr);
  if (n <= 0) throw std::runtime_error("cannot encode");
  std::string out(static_cast<size_t>(n), '\0');
  // i2d functions move the output pointer past what they wrote, so a copy is passed and out keeps
  // its start.
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  encode(object, &p);
  return out;
}

}  // namespace

TestCertificate MakeCertificate(std::chrono::seconds from, std::chrono::seconds to,
                                const std::string& commonName) {
  Platform::Ssl::PkeyPtr key(EVP_EC_gen("P-256"));
  Platform::Ssl::X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("OpenSSL");
  // Shared by every call in the process, so each certificate gets the next serial number (1, 2, 3,
  // ...).
  static long serial = 1;
  // The version field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // One reading of the clock feeds both the certificate's times and the returned fields, so the
  // two always agree to the second. For example, from = -3600 s and to = 3600 s give a certificate
  // valid from an hour ago until an hour ahead.
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now + from.count());
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + to.count());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A length of -1 takes the string up to its terminator, and a location of -1 appends the entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The issuer is set to the subject name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
  TestCertificate out;
  out.der = Der([](void* x, unsigned char** p) { return i2d_X509(static_cast<X509*>(x), p); },
                cert.get());
  out.subject =
      Der([](void* x, unsigned char** p) { return i2d_X509_NAME(static_cast<X509_NAME*>(x), p); },
          name);
  out.notBefore = std::chrono::system_clock::from_time_t(now + from.count());
  out.notAfter = std::chrono::system_clock::from_time_t(now + to.count());
  return out;
}

SoftHsm::SoftHsm() {
  // The token folder must exist before softhsm2-util or the driver opens the store that the
  // configuration points at.
  fs::create_directories(dir_.path() + "/tokens");
  config_ = dir_.path() + "/softhsm2.conf";
  WriteFile(
      config_,
      "directories.tokendir = " + dir_.path() +
          "/tokens\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
}

void SoftHsm::InitToken(const std::string& label) {
  // --free makes softhsm2-util pick the first slot that has no token, and ConfigEnv makes it use
  // this fixture's store rather than a default one.
  RunResult r = RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin",
                            kUserPin, "--so-pin", kSoPin},
                           "", {ConfigEnv()});
  if (r.exitCode != 0) throw std::runtime_error("softhsm2-util: " + r.out + r.err);
}

void SoftHsm::Import(const std::vector<std::string>& values,
                     const std::vector<std::string>& subjects) {
  std::vector<std::string> argv = {BinDir() + "/keyassist_driver", "import", kUserPin};
  // The files are named value0.der, value1.der and so on, in the order given. A subject file is
  // written only for indices that subjects covers, so a shorter subjects list leaves the later
  // values without one.
  for (size_t i = 0; i < values.size(); ++i) {
    std::string file = dir_.path() + "/value" + std::to_string(i) + ".der";
    WriteFile(file, values[i]);
    if (i < subjects.size()) WriteFile(file + ".subject", subjects[i]);
    argv.push_back(file);
  }
  RunResult r = RunProgram(argv, "", {ConfigEnv()});
  if (r.exitCode != 0)
    throw std::runtime_error("import: exit " + std::to_string(r.exitCode) + " " + r.err);
}

KeyAssistFixture::KeyAssistFixture() {
  // The 2000 model's modules in the program's folder, the 3000 model's in
  // System32, each under the shared-object name the platform name maps to.
  const std::string bin = BinDir();
  // create_symlink throws if the link path already exists, so each name may be linked only once
  // per machine.
  auto link = [&](Platform::WStringView folder, const std::string& name) {
    std::string at = machine_.HostPath(Platform::WString(folder) + u"\\" + Platform::W(name));
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(bin + "/" + name, at);
  };
  const Platform::WString program = machine_.machine()->programFolder();
  for (const char* name :
       {"libVLRBP11V211.so", "libOSTBP11V211.so", "libGNRBP11V211.so", "libNFRBP11V211.so"})
    link(program, name);
  link(u"C:\\Windows\\System32", "libOSTBBANK_TN_ETOKEY.so");
}

void KeyAssistFixture::WriteConfig(const std::string& content) {
  WriteFile(work_.path() + "/BankP11Cfg.ini", content);
}

void KeyAssistFixture::InstallCsp(const std::string& name, uint32_t type) {
  std::unique_ptr<Platform::RegistryKey> key;
  int32_t e = machine_.platform().registry().CreateKey(
      Platform::Hive::LocalMachine,
      u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + Platform::W(name),
      Platform::KEY_ALL_ACCESS, &key);
  // The || chain stops at the first failure, so key is dereferenced only when CreateKey returned
  // 0.
  if (e || Platform::RegWriteDword(*key, u"Type", type) ||
      Platform::RegWriteString(*key, u"Image Path", u"C:\\Windows\\SysWOW64\\tokencsp.dll"))
    throw std::runtime_error("cannot register the CSP");
}

DriverResult KeyAssistFixture::Run(const std::string& model,
                                   const std::vector<std::string>& commands,
                                   const std::vector<std::string>& env) {
  // The driver takes --cwd, then the library to load, then the caller's commands in order.
  std::vector<std::string> argv = {BinDir() + "/keyassist_driver", "--cwd", work_.path(),
                                   BinDir() + "/libkeyassist" + model + ".so"};
  argv.insert(argv.end(), commands.begin(), commands.end());
  std::vector<std::string> fullEnv = env;
  // The leak checker's walk of thread-local blocks of libraries loaded at run
  // time crashes on this C library at times; leaving those roots out can only
  // add reports, never hide one.
  fullEnv.push_back("LSAN_OPTIONS=use_tls=0");
  fullEnv.push_back("TAVREL_MACHINE=" + machine_.folder());
  fullEnv.push_back(hsm_.ConfigEnv());
  RunResult r = RunProgram(argv, "", fullEnv);
  DriverResult out;
  out.exitCode = r.exitCode;
  out.err = r.err;
  // Each non-empty stdout line becomes one entry. A last line with no newline is still taken,
  // because end falls back to the size. With parse's exceptions off, a malformed line becomes a
  // discarded JSON value instead of throwing. For example, "{\"a\":1}\n\n{\"b\":2}" yields two
  // entries.
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    if (!line.empty()) out.lines.push_back(nlohmann::json::parse(line, nullptr, false));
    at = end + 1;
  }
  return out;
}

}  // namespace Kestrane::Testing
