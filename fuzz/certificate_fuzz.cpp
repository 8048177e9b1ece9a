// Certificate decoding and the subject's texts on arbitrary bytes: the
// subject search's text, attributes by OID and the display name never read
// out of bounds, and bytes that are no certificate give no text at all.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/certificates.h"

using namespace Kestrane::Platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CertificateInfo info;
  const bool decoded = DecodeCertificate(data, size, &info) == ERROR_SUCCESS;
  const WString text = SubjectSimpleText(data, size);
  const WString organization = SubjectAttribute(data, size, kOidOrganization);
  const WString commonName = SubjectAttribute(data, size, kOidCommonName);
  const WString display = SubjectDisplayName(data, size);
  if (!decoded) {
    FUZZ_CHECK(text.empty() && organization.empty() && commonName.empty() && display.empty());
    return 0;
  }
  FUZZ_CHECK(info.sha1Thumbprint.size() == 40);
  FUZZ_CHECK(info.encoded.size() == size);
  // The display name is the common name when there is one, and some part of
  // the subject's text otherwise.
  if (!commonName.empty()) FUZZ_CHECK(display == commonName);
  if (!display.empty()) FUZZ_CHECK(!text.empty());
  if (text.empty()) FUZZ_CHECK(organization.empty() && commonName.empty());
  return 0;
}
