// The key panel's report as the page reads it: JSON text (the page parses it
// with $.parseJSON) built from what the key model answers.
#pragma once

#include <optional>
#include <utility>

#include "platform/types.h"

namespace Kestrane::UI {

using Platform::WString;
using Platform::WStringView;

struct KeyInfoFields {
  bool plugged = false;
  // Absent when the key is not present: the details list is then empty.
  bool present = false;
  bool certRegistered = false;
  // The certificate's dates; absent when they could not be read.
  std::optional<std::pair<WString, WString>> certDates;
  // The token's serial number; absent when it could not be read.
  std::optional<WString> serial;
  bool unlocked = false;
  bool toolRunning = false;
};

// Every text read from the token or its certificate is escaped, so that a
// hostile serial number cannot end its string or the report.
WString KeyInfoText(const KeyInfoFields& fields);

}  // namespace Kestrane::UI
