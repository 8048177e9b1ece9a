// The "file" handler: a file on disk must exist and be the version or carry
// the digests its entry names; the repair downloads it again and puts it in
// place, also while a running program holds the old one.
#pragma once

#include <cstdint>

#include "engine/check_fix.h"

namespace Kestrane::Assistant {

// Puts `newFile` in the place of `target`: 0 replaced now, 1 replacement
// scheduled for the next restart, a negative HRESULT on failure (E_FAIL when
// `newFile` is missing). A target that cannot be deleted (in use) is renamed
// to its name followed by ".old", which is deleted at the next restart; one
// that cannot even be renamed is replaced at the next restart by a replacing
// delayed move. When that move cannot be scheduled (no rights to record it,
// or names that the restart's native mover would take for another file, as
// a 32-bit program's System32 is) the answer is a failure, never 1: nothing
// would replace the file then.
int32_t ReplaceFile(WStringView newFile, WStringView target);

class CheckFixFile final : public ICheckFix {
 public:
  // VerifyFile of the expanded path: 2 the right file, 1 another one,
  // -2 missing.
  int32_t CheckEntry(ConfigEntry& entry) override;
  // Downloads the entry's "remote" next to the target (".download") and
  // replaces the target with it: 2 done or scheduled for the next restart,
  // -1 without a remote or a usable path, -2 when the download or the
  // replacement fails.
  int32_t FixEntry(ConfigEntry& entry) override;
};

}  // namespace Kestrane::Assistant
