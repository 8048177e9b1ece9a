// The result report of the XML layer: one empty element per result, with at
// most a text attribute, a number attribute and "offset2", in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Kestrane::Config {

// A report longer than this takes no further results.
inline constexpr size_t kReportLimit = 999;

void AddResult(std::string* report, std::string_view name, std::string_view textName = {},
               std::string_view text = {}, std::string_view numberName = {}, int64_t number = 0,
               std::optional<int64_t> offset2 = {});

}  // namespace Kestrane::Config
