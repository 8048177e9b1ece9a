// Certificate stores kept in the registry as the platform keeps its system
// stores: ...\SystemCertificates\<STORE>\Certificates\<SHA-1 thumbprint>, below
// HKCU\Software\Microsoft for the current user and HKLM\SOFTWARE\Microsoft
// for the machine. Each certificate key holds a REG_BINARY "Blob": a sequence
// of property records, each a little-endian 32-bit property id, a 32-bit
// reserved word (1) and a 32-bit length, followed by that many bytes. Property
// 0x20 holds the encoded certificate; readers skip records they do not know.
//
// A program's view of "ROOT" and "CA" (OpenSystemStore) lists the user's
// certificates, then the machine's, as the platform's collection of the
// user's and the machine's physical stores does; adds go to the user's.
//
// A CSP is installed when its key, named by the provider's name below
// HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider, exists and its
// "Type" is the provider type asked for.
#include "platform/certificates.h"

#include <algorithm>
#include <functional>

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

// The question the platform asks before a root goes into the user's store,
// in its words: the name the certificate claims and its SHA-1 thumbprint in
// groups of eight digits.
DialogRequest RootConfirmation(const uint8_t* data, size_t size, const std::string& thumbprint) {
  WString name = SubjectDisplayName(data, size);
  std::string groups;
  for (size_t i = 0; i < thumbprint.size(); i += 8)
    groups += (i ? " " : "") + thumbprint.substr(i, 8);
  DialogRequest r;
  r.kind = 2;
  r.title = u"Security Warning";
  r.text =
      u"You are about to install a certificate from a certification authority (CA) "
      u"claiming to represent:\n\n" +
      name + u"\n\nWindows cannot validate that the certificate is actually from \"" + name +
      u"\". You should confirm its origin by contacting \"" + name +
      u"\". The following number will assist you in this process:\n\nThumbprint (sha1): " +
      W(groups) +
      u"\n\nWarning:\nIf you install this root certificate, Windows will automatically "
      u"trust any certificate issued by this CA. Installing a certificate with an "
      u"unconfirmed thumbprint is a security risk. If you click \"Yes\" you acknowledge "
      u"this risk.\n\nDo you want to install this certificate?";
  r.buttons = DialogButtons::YesNo;
  return r;
}

class RegistryCertificates;

class RegistrySystemStore final : public SystemStore {
 public:
  RegistrySystemStore(RegistryCertificates& owner, WString name,
                      std::vector<std::vector<uint8_t>> certificates)
      : owner_(owner), name_(std::move(name)), certificates_(std::move(certificates)) {}

  int32_t FindBySubject(WStringView text, size_t* position, std::vector<uint8_t>* out) override {
    try {
      const WString wanted = FoldCase(text);
      for (size_t i = *position; i < certificates_.size(); ++i) {
        const auto& der = certificates_[i];
        if (FoldCase(SubjectSimpleText(der.data(), der.size())).find(wanted) == WString::npos)
          continue;
        *out = der;
        *position = i + 1;
        return ERROR_SUCCESS;
      }
      *position = certificates_.size();
      return CRYPT_E_NOT_FOUND;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  int32_t Add(const uint8_t* data, size_t size) override;

 private:
  RegistryCertificates& owner_;
  WString name_;
  std::vector<std::vector<uint8_t>> certificates_;
};

class RegistryCertificates final : public Certificates {
 public:
  RegistryCertificates(Registry& registry, std::function<Dialogs&()> dialogs)
      : registry_(registry), dialogs_(std::move(dialogs)) {}

  int32_t OpenSystemStore(WStringView store, std::unique_ptr<SystemStore>* out) override {
    try {
      std::vector<std::vector<uint8_t>> all;
      if (int32_t e = EnumCertificates(StoreLocation::CurrentUser, store, &all)) return e;
      if (EqualsNoCase(store, u"ROOT") || EqualsNoCase(store, u"CA")) {
        std::vector<std::vector<uint8_t>> machine;
        if (int32_t e = EnumCertificates(StoreLocation::LocalMachine, store, &machine)) return e;
        for (auto& der : machine) all.push_back(std::move(der));
      }
      *out = std::make_unique<RegistrySystemStore>(*this, WString(store), std::move(all));
      return ERROR_SUCCESS;
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  // The confirmation, then the add into the user's own store.
  int32_t AddForUser(WStringView store, const uint8_t* data, size_t size) {
    try {
      CertificateInfo info;
      if (int32_t e = DecodeCertificate(data, size, &info)) return e;
      if (EqualsNoCase(store, u"ROOT") &&
          dialogs_().Show(RootConfirmation(data, size, info.sha1Thumbprint)) != IDYES)
        return HRESULT_ERROR_CANCELLED;
      return AddCertificate(StoreLocation::CurrentUser, store, data, size);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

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
  std::function<Dialogs&()> dialogs_;
};

int32_t RegistrySystemStore::Add(const uint8_t* data, size_t size) {
  if (int32_t e = owner_.AddForUser(name_, data, size)) return e;
  try {
    // The open store shows what was added, in place of an older copy.
    std::vector<uint8_t> der(data, data + size);
    auto same = std::find(certificates_.begin(), certificates_.end(), der);
    if (same == certificates_.end()) certificates_.push_back(std::move(der));
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

std::unique_ptr<Certificates> CreateRegistryCertificates(Registry& registry,
                                                         std::function<Dialogs&()> dialogs) {
  return std::make_unique<RegistryCertificates>(registry, std::move(dialogs));
}

}  // namespace Kestrane::Platform
