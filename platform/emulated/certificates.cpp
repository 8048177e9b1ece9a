// Certificate stores kept in the registry as the platform keeps its system
// stores: ...\SystemCertificates\<STORE>\Certificates\<SHA-1 thumbprint>, below
// HKCU\Software\Microsoft for the current user and HKLM\SOFTWARE\Microsoft
// for the machine. Each certificate key holds a REG_BINARY "Blob": a sequence
// of property records, each a little-endian 32-bit property id, a 32-bit
// reserved word (1) and a 32-bit length, followed by that many bytes. Property
// 0x20 holds the encoded certificate; readers skip records they do not know.
//
// A CSP is installed when its key, named by the provider's name below
// HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider, exists and its
// "Type" is the provider type asked for.
#include "platform/certificates.h"

#include <algorithm>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

constexpr uint32_t kCertPropId = 0x20;

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> MakeBlob(const std::vector<uint8_t>& encoded) {
  std::vector<uint8_t> blob;
  PutU32(blob, kCertPropId);
  PutU32(blob, 1);
  PutU32(blob, static_cast<uint32_t>(encoded.size()));
  blob.insert(blob.end(), encoded.begin(), encoded.end());
  return blob;
}

bool CertificateFromBlob(const std::vector<uint8_t>& blob, std::vector<uint8_t>* out) {
  size_t at = 0;
  while (blob.size() - at >= 12) {
    uint32_t id = GetU32(&blob[at]);
    uint32_t len = GetU32(&blob[at + 8]);
    at += 12;
    if (len > blob.size() - at) return false;
    if (id == kCertPropId) {
      out->assign(blob.begin() + static_cast<ptrdiff_t>(at),
                  blob.begin() + static_cast<ptrdiff_t>(at + len));
      return true;
    }
    at += len;
  }
  return false;
}

bool ValidStoreName(WStringView store) {
  return !store.empty() && store.find(u'\\') == WStringView::npos &&
         store.find(u'/') == WStringView::npos;
}

bool ValidThumbprint(const std::string& t) {
  return t.size() == 40 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

class RegistryCertificates final : public Certificates {
 public:
  explicit RegistryCertificates(Registry& registry) : registry_(registry) {}

  int32_t EnumCertificates(StoreLocation location, WStringView store,
                           std::vector<std::vector<uint8_t>>* out) override {
    out->clear();
    try {
      if (!ValidStoreName(store)) return ERROR_INVALID_PARAMETER;
      std::unique_ptr<RegistryKey> key;
      int32_t e =
          registry_.OpenKey(HiveOf(location), CertificatesPath(location, store), KEY_READ, &key);
      // A system store nobody wrote to is there and empty.
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
      if (e) return e;
      for (uint32_t i = 0;; ++i) {
        WString name;
        e = key->EnumKey(i, &name);
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e) return e;
        std::unique_ptr<RegistryKey> cert;
        if (key->OpenSubKey(name, KEY_READ, &cert) != ERROR_SUCCESS) continue;
        uint32_t type = 0, size = 0;
        if (cert->QueryValue(u"Blob", &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY)
          continue;
        std::vector<uint8_t> blob(size);
        if (cert->QueryValue(u"Blob", &type, blob.data(), &size) != ERROR_SUCCESS) continue;
        blob.resize(size);
        std::vector<uint8_t> encoded;
        // A damaged entry is passed over, as the platform's store does.
        if (CertificateFromBlob(blob, &encoded)) out->push_back(std::move(encoded));
      }
      return ERROR_SUCCESS;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t AddCertificate(StoreLocation location, WStringView store, const uint8_t* data,
                         size_t size) override {
    try {
      if (!ValidStoreName(store)) return ERROR_INVALID_PARAMETER;
      CertificateInfo info;
      if (int32_t e = DecodeCertificate(data, size, &info)) return e;
      std::unique_ptr<RegistryKey> key;
      WString path = CertificatesPath(location, store) + u"\\" + W(info.sha1Thumbprint);
      if (int32_t e = registry_.CreateKey(HiveOf(location), path, KEY_ALL_ACCESS, &key)) return e;
      std::vector<uint8_t> blob = MakeBlob(info.encoded);
      return key->SetValue(u"Blob", REG_BINARY, blob.data(), static_cast<uint32_t>(blob.size()));
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t DeleteCertificate(StoreLocation location, WStringView store,
                            const std::string& sha1Thumbprint) override {
    try {
      if (!ValidStoreName(store)) return ERROR_INVALID_PARAMETER;
      if (!ValidThumbprint(sha1Thumbprint)) return CRYPT_E_NOT_FOUND;
      WString path = CertificatesPath(location, store) + u"\\" + W(sha1Thumbprint);
      int32_t e = registry_.DeleteKey(HiveOf(location), path);
      return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? CRYPT_E_NOT_FOUND : e;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t AcquireContext(std::string_view provider, uint32_t provType, uint32_t flags) override {
    try {
      // Without a name the platform takes the type's default provider.
      WString name = W(provider);
      if (name.empty() || name.find(u'\\') != WString::npos) return NTE_KEYSET_NOT_DEF;
      std::unique_ptr<RegistryKey> key;
      if (registry_.OpenKey(Hive::LocalMachine,
                            u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name,
                            KEY_READ, &key) != ERROR_SUCCESS)
        return NTE_KEYSET_NOT_DEF;
      uint32_t type = 0;
      if (RegReadDword(*key, u"Type", &type) != ERROR_SUCCESS) return NTE_KEYSET_NOT_DEF;
      if (type != provType) return NTE_PROV_TYPE_NO_MATCH;
      return ERROR_SUCCESS;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

 private:
  static Hive HiveOf(StoreLocation location) {
    return location == StoreLocation::CurrentUser ? Hive::CurrentUser : Hive::LocalMachine;
  }
  static WString CertificatesPath(StoreLocation location, WStringView store) {
    WString root = location == StoreLocation::CurrentUser
                       ? u"Software\\Microsoft\\SystemCertificates\\"
                       : u"SOFTWARE\\Microsoft\\SystemCertificates\\";
    return root + WString(store) + u"\\Certificates";
  }

  Registry& registry_;
};

}  // namespace

std::unique_ptr<Certificates> CreateRegistryCertificates(Registry& registry) {
  return std::make_unique<RegistryCertificates>(registry);
}

}  // namespace Kestrane::Platform
