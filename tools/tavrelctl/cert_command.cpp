#include "tools/tavrelctl/cert_command.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>

#include "platform/openssl_holders.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using Platform::StoreLocation;

std::string Utc(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool IsThumbprint(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

int Usage(std::ostream& err) {
  err << "usage: tavrelctl cert [--machine-store] list STORE | add STORE FILE | delete STORE "
         "FILE|THUMBPRINT\n";
  return 1;
}

}  // namespace

std::vector<std::string> CertificatesFromFile(const std::string& bytes) {
  if (bytes.find("-----BEGIN") == std::string::npos) return {bytes};
  std::vector<std::string> out;
  Platform::Ssl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  while (bio) {
    Platform::Ssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) break;
    std::string der(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &p);
    out.push_back(std::move(der));
  }
  return out;
}

int RunCertCommand(Platform::Certificates& certificates, const std::vector<std::string>& words,
                   std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  StoreLocation where = StoreLocation::CurrentUser;
  for (const auto& word : words) {
    if (word == "--machine-store")
      where = StoreLocation::LocalMachine;
    else
      args.push_back(word);
  }
  if (args.size() < 2) return Usage(err);
  const std::string& verb = args[0];
  const Platform::WString store = Platform::W(args[1]);
  if (verb == "list" && args.size() == 2) {
    std::vector<std::vector<uint8_t>> certs;
    if (int32_t e = certificates.EnumCertificates(where, store, &certs)) {
      err << "tavrelctl: cannot open the store " << args[1] << " (error " << e << ")\n";
      return 1;
    }
    for (const auto& der : certs) {
      Platform::CertificateInfo info;
      if (Platform::DecodeCertificate(der.data(), der.size(), &info) != 0) {
        out << "(undecodable, " << der.size() << " bytes)\n";
        continue;
      }
      out << info.sha1Thumbprint << "  " << Utc(info.notBefore) << " .. " << Utc(info.notAfter)
          << "  " << info.subject << "\n";
    }
    return 0;
  }
  if ((verb == "add" || verb == "delete") && args.size() == 3) {
    std::vector<std::string> values;
    std::string bytes;
    if (ReadFile(args[2], &bytes)) {
      values = CertificatesFromFile(bytes);
    } else if (verb == "delete" && IsThumbprint(args[2])) {
      int32_t e = certificates.DeleteCertificate(where, store, args[2]);
      if (e)
        err << "tavrelctl: no certificate " << args[2] << " in " << args[1] << " (error " << e
            << ")\n";
      return e ? 1 : 0;
    } else {
      err << "tavrelctl: cannot read " << args[2] << "\n";
      return 1;
    }
    if (values.empty()) {
      err << "tavrelctl: " << args[2] << " holds no certificate\n";
      return 1;
    }
    int status = 0;
    for (const auto& der : values) {
      Platform::CertificateInfo info;
      if (Platform::DecodeCertificate(reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                                      &info) != 0) {
        err << "tavrelctl: " << args[2] << " is not an X.509 certificate (PEM or DER)\n";
        return 1;
      }
      int32_t e = verb == "add"
                      ? certificates.AddCertificate(
                            where, store, reinterpret_cast<const uint8_t*>(der.data()), der.size())
                      : certificates.DeleteCertificate(where, store, info.sha1Thumbprint);
      if (e) {
        err << "tavrelctl: " << verb << " " << info.sha1Thumbprint << " failed (error " << e
            << ")\n";
        status = 1;
      } else {
        out << (verb == "add" ? "added " : "deleted ") << info.sha1Thumbprint << "  "
            << info.subject << "\n";
      }
    }
    return status;
  }
  return Usage(err);
}

}  // namespace Kestrane::Tools
