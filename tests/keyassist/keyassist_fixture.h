// Fixtures of the key-assist tests: SoftHSM2 tokens in a temporary folder,
// certificates made with OpenSSL, and the built libraries driven in a child
// process on a fresh emulated PC.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace Kestrane::Testing {

constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "87654321";

struct TestCertificate {
  std::string der;      // the encoded certificate
  std::string subject;  // its encoded subject name
  std::chrono::system_clock::time_point notBefore, notAfter;
};

// A self-signed certificate valid from now + `from` to now + `to` (whole seconds).
TestCertificate MakeCertificate(std::chrono::seconds from, std::chrono::seconds to,
                                const std::string& commonName = "Tavrel Test");

// SoftHSM2 with its own token folder and configuration.
class SoftHsm {
 public:
  SoftHsm();
  // A new token in the next free slot.
  void InitToken(const std::string& label);
  // Stores the values as certificate objects on the first token (bytes that
  // are no certificate are stored as they are).
  void Import(const std::vector<std::string>& values,
              const std::vector<std::string>& subjects = {});
  std::string ConfigEnv() const { return "SOFTHSM2_CONF=" + config_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string config_;
};

struct DriverResult {
  int exitCode = -1;
  std::vector<nlohmann::json> lines;
  std::string err;
};

// A fresh emulated PC with the test token module installed under the names
// the libraries load, a token store and a current folder for the driver.
class KeyAssistFixture {
 public:
  KeyAssistFixture();
  TestMachine& machine() { return machine_; }
  SoftHsm& hsm() { return hsm_; }
  const std::string& workDir() const { return work_.path(); }
  // Writes BankP11Cfg.ini into the driver's current folder.
  void WriteConfig(const std::string& content);
  // Registers a CSP as the token software's installer would.
  void InstallCsp(const std::string& name, uint32_t type = 1);
  // Runs the driver on libkeyassist<model>.so ("2k" or "3k").
  DriverResult Run(const std::string& model, const std::vector<std::string>& commands,
                   const std::vector<std::string>& env = {});

 private:
  TestMachine machine_;
  SoftHsm hsm_;
  TempDir work_;
};

}  // namespace Kestrane::Testing
