// The check engine's one lock. Handlers keep state between their steps and
// the entries' last results live in the shared configuration, so check
// categories, item operations, the update check and the query table take
// turns rather than interleave a check and a repair.
#pragma once

#include <mutex>

namespace Kestrane::Assistant {

// Recursive: a category that pumps messages while a notice is open may be
// entered again on the same thread, and item operations call one another.
std::recursive_mutex& EngineLock();

}  // namespace Kestrane::Assistant
