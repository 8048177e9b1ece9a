// `tavrelctl check`: the check panel's check-all and fix-all runs without a
// browser, through the bridge operations the page calls.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace Kestrane::Platform {
class EmulatedPlatform;
}

namespace Kestrane::Tools {

struct CheckOptions {
  bool fix = false;
  bool json = false;
  // The configuration of this run: a URL, a host file or a path on the
  // emulated drive (ConfigSourceOf's form); empty: the machine's "ConfigUrl".
  std::string config;
  // Answers to the questions the run asks, in order: "ok", "yes" or "no".
  std::vector<std::string> answers;
  bool yes = false;       // every question answered yes
  bool progress = false;  // a progress bar on `err` (a terminal)
};

// Exit codes of `check`.
enum : int { kCheckInOrder = 0, kCheckNotInOrder = 1, kCheckCouldNotStart = 2 };

// The loader's form of a --config value: URLs and Windows paths as given,
// host paths made absolute (the loader reads paths with "/" on the host).
std::string ConfigSourceOf(const std::string& value);

// `text` followed by blanks up to `columns` terminal columns (East Asian
// wide characters take two), at least one blank.
std::string PadToColumns(const std::string& text, size_t columns);

// The run on `platform`, the assistant's view of its PC: the categories in
// the page's order, then the configuration items; with `fix`, the repairs of
// fix-all and the items' installs. Writes the table (or the JSON document,
// `{"categories":[...],"items":[...]}`) to `out`. Answers kCheckInOrder when
// everything is in order at the end, kCheckNotInOrder when something is not
// and kCheckCouldNotStart when there is no configuration or no network.
int RunCheck(Platform::EmulatedPlatform& platform, const CheckOptions& options, std::ostream& out,
             std::ostream& err);

}  // namespace Kestrane::Tools
