/*
 * Checks and installs the CFCA authority certificates of a fixed table. BeginCheck asks
 * FindCertByName for each row in table order and fails at the first one absent. BeginFix walks the
 * rows in kInstallOrder, skips those found, and adds the carried DER bytes through AddCertToStore.
 * Both open the current user's view of the named system store, and a cancelled add becomes
 * E_ABORT, which counts as a declined root only on ROOT rows.
 */
#include "engine/check_fix_cfca.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/certificates.h"
#include "platform/platform.h"
#include "resources/cfca_certificates.h"

namespace Kestrane::Assistant {

namespace {

using Platform::WStringView;

// Each row gives the name to match, its store, the subject attribute that must equal the name, and
// the resource file CfcaCertificateBytes looks up.
constexpr CfcaCertificate kCertificates[] = {
    {u"CFCA Root CA", u"ROOT", CertMatchMode::Organization, "cfca_root_ca.der"},
    {u"CFCA Policy CA", u"CA", CertMatchMode::Organization, "cfca_policy_ca.der"},
    {u"CFCA Operation CA", u"CA", CertMatchMode::Organization, "cfca_operation_ca.der"},
    {u"CFCA Operation CA1", u"CA", CertMatchMode::Organization, "cfca_operation_ca1.der"},
    {u"CFCA Operation CA2", u"CA", CertMatchMode::Organization, "cfca_operation_ca2.der"},
    {u"CFCA CS OCA11", u"CA", CertMatchMode::CommonName, "cfca_cs_oca11.der"},
    {u"CFCA CS CA", u"ROOT", CertMatchMode::Organization, "cfca_cs_ca.der"},
};

// Roots first, so that no intermediate goes in without the root it hangs on.
constexpr size_t kInstallOrder[] = {0, 6, 1, 2, 3, 4, 5};

// The name must equal the whole attribute; a subject holding it only in another attribute fails
// here.
bool Matches(const std::vector<uint8_t>& der, WStringView name, CertMatchMode mode) {
  switch (mode) {
    case CertMatchMode::Organization:
      return Platform::SubjectAttribute(der.data(), der.size(), Platform::kOidOrganization) == name;
    case CertMatchMode::CommonName:
      return Platform::SubjectAttribute(der.data(), der.size(), Platform::kOidCommonName) == name;
    case CertMatchMode::AnySubject:
      return true;
  }
  return false;
}

}  // namespace

std::span<const CfcaCertificate> CfcaCertificates() { return kCertificates; }

std::span<const uint8_t> CfcaCertificateBytes(const CfcaCertificate& certificate) {
  // The resource table ends at a row with a null file; a name not found gives an empty span, which
  // AddCertToStore turns into E_FAIL.
  for (const auto* c = Resources::kCfcaCertificates; c->file; ++c)
    if (std::strcmp(c->file, certificate.file) == 0) return {c->data, c->size};
  return {};
}

int32_t FindCertByName(WStringView name, WStringView store, CertMatchMode mode) {
  std::unique_ptr<Platform::SystemStore> opened;
  if (Platform::Platform::Current().certificates().OpenSystemStore(store, &opened) !=
          Platform::ERROR_SUCCESS ||
      !opened)
    return kHresultFail;
  // The subject search only narrows: a name inside some other attribute
  // (another authority's common name, say) must not count.
  size_t position = 0;
  std::vector<uint8_t> der;
  // position carries the search's place between calls, so each round yields the next subject hit.
  while (opened->FindBySubject(name, &position, &der) == Platform::ERROR_SUCCESS)
    if (Matches(der, name, mode)) return Platform::ERROR_SUCCESS;
  return kHresultFail;
}

int32_t AddCertToStore(std::span<const uint8_t> der, WStringView store) {
  std::unique_ptr<Platform::SystemStore> opened;
  if (der.empty() ||
      Platform::Platform::Current().certificates().OpenSystemStore(store, &opened) !=
          Platform::ERROR_SUCCESS ||
      !opened)
    return kHresultFail;
  int32_t e = opened->Add(der.data(), der.size());
  if (e == Platform::ERROR_SUCCESS) return Platform::ERROR_SUCCESS;
  if (e == Platform::HRESULT_ERROR_CANCELLED || e == Platform::ERROR_CANCELLED)
    return kHresultAbort;
  return kHresultFail;
}

int32_t CheckFixCFCA::BeginCheck() {
  for (const auto& c : kCertificates)
    if (FindCertByName(c.name, c.store, c.mode) != Platform::ERROR_SUCCESS) return kCheckFailed;
  return kCheckOk;
}

int32_t CheckFixCFCA::BeginFix() {
  for (size_t row : kInstallOrder) {
    const CfcaCertificate& c = kCertificates[row];
    if (FindCertByName(c.name, c.store, c.mode) == Platform::ERROR_SUCCESS) continue;
    int32_t e = AddCertToStore(CfcaCertificateBytes(c), c.store);
    if (e == Platform::ERROR_SUCCESS) continue;
    // A refused ROOT row gives -4; a refused CA row, or any other failure, gives -2, and later
    // rows are not tried.
    const bool root = WStringView(c.store) == u"ROOT";
    return root && e == kHresultAbort ? kCheckDeclined : kCheckFailed;
  }
  return kCheckOk;
}

}  // namespace Kestrane::Assistant
