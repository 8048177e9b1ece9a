// Site patterns and URLs as the zone manager reads them (configuration
// entries come from the bank's server): every pattern it would map can be
// looked up again, and its mapping's place in the registry is well formed
// and stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"

using namespace Kestrane::Platform;

namespace {

const WString kDomains =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains\\";

bool NoUpper(WStringView s) {
  for (char16_t c : s)
    if (c >= u'A' && c <= u'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const WString text = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));

  WString scheme;
  std::vector<WString> labels;
  bool local = false;
  if (SplitZoneUrl(text, &scheme, &labels, &local) && !local) {
    for (const WString& label : labels) {
      FUZZ_CHECK(!label.empty());
      FUZZ_CHECK(label.find_first_of(u"./\\?#") == WString::npos);
      FUZZ_CHECK(NoUpper(label));
    }
  }

  WString path, name;
  if (ZoneMappingPlace(text, &path, &name) != 0) return 0;
  // Below Domains, a domain key and at most one sub-domain key.
  FUZZ_CHECK(path.starts_with(kDomains));
  const WString rest = path.substr(kDomains.size());
  const size_t slash = rest.find(u'\\');
  const WString domain = rest.substr(0, slash);
  const WString sub = slash == WString::npos ? WString() : rest.substr(slash + 1);
  FUZZ_CHECK(!domain.empty() && domain.find(u'*') == WString::npos);
  FUZZ_CHECK(slash == WString::npos || (!sub.empty() && sub.find(u'\\') == WString::npos));
  FUZZ_CHECK(!name.empty() && NoUpper(name) && NoUpper(rest));

  // The pattern written back from its place has the same place.
  const WString again =
      (name == u"*" ? WString() : name + u"://") + (sub.empty() ? WString() : sub + u".") + domain;
  WString path2, name2;
  FUZZ_CHECK(ZoneMappingPlace(again, &path2, &name2) == 0);
  FUZZ_CHECK(path2 == path && name2 == name);

  // Whatever can be mapped can be looked up: a check after the repair
  // finds it.
  FUZZ_CHECK(SplitZoneUrl(text, &scheme, &labels, &local) && !local && !labels.empty());
  return 0;
}
