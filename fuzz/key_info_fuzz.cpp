// The key panel's report with hostile token fields (serial numbers and
// certificate dates with quotes, backslashes, control characters, line
// separators or bytes that are not UTF-8): the text is always JSON that
// parses back to the same fields, as the page's $.parseJSON needs.
//
// Input: one byte of flags, then the serial and the two dates separated by
// NUL bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/key_info_text.h"
#include "fuzz/fuzz_check.h"
#include "platform/text.h"

using namespace Kestrane;
using Platform::WString;

namespace {

std::string_view Next(std::string_view* rest) {
  const size_t nul = rest->find('\0');
  std::string_view part = rest->substr(0, nul);
  *rest = nul == std::string_view::npos ? std::string_view() : rest->substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const WString serial = Platform::Utf8ToWide(Next(&rest));
  const WString date1 = Platform::Utf8ToWide(Next(&rest));
  const WString date2 = Platform::Utf8ToWide(Next(&rest));

  UI::KeyInfoFields fields;
  fields.plugged = flags & 1;
  fields.present = flags & 2;
  fields.certRegistered = flags & 4;
  fields.unlocked = flags & 8;
  fields.toolRunning = flags & 16;
  if (flags & 32) fields.serial = serial;
  if (flags & 64) fields.certDates.emplace(date1, date2);

  const std::string text = Platform::WideToUtf8(UI::KeyInfoText(fields));
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!report.is_discarded() && report.is_object());
  FUZZ_CHECK(report["plugged"] == (fields.plugged ? "true" : "false"));
  const nlohmann::json& details = report["details"];
  FUZZ_CHECK(details.is_array());
  if (!fields.present) {
    FUZZ_CHECK(details.empty());
    return 0;
  }
  FUZZ_CHECK(details.size() == 5);
  FUZZ_CHECK(details[0]["value"] == (fields.certRegistered ? "是" : "否"));
  FUZZ_CHECK(details[1]["key"] == "CertDate");
  if (fields.certDates) {
    FUZZ_CHECK(details[1]["value"][0]["date1"] == Platform::WideToUtf8(date1));
    FUZZ_CHECK(details[1]["value"][1]["date2"] == Platform::WideToUtf8(date2));
  } else {
    FUZZ_CHECK(details[1]["value"] == "");
  }
  FUZZ_CHECK(details[2]["key"] == "serial number");
  FUZZ_CHECK(details[2]["value"] == (fields.serial ? Platform::WideToUtf8(serial) : "null"));
  FUZZ_CHECK(details[3]["value"] == (fields.unlocked ? "是" : "否"));
  FUZZ_CHECK(details[4]["value"] == (fields.toolRunning ? "true" : "false"));
  // Nothing in the text ends a script string early.
  FUZZ_CHECK(text.find("\xe2\x80\xa8") == std::string::npos);
  FUZZ_CHECK(text.find("\xe2\x80\xa9") == std::string::npos);
  return 0;
}
