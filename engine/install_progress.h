// Download progress of item repairs and of the program update, on its way to
// the page. The engine cannot reach the page itself; the bridge installs a
// hook that draws the bar.
#pragma once

#include <cstdint>

#include "net/http.h"

namespace Kestrane::Assistant {

enum class DownloadReportKind { Update, Item };

// Told every report of a download (unfiltered): its kind, whether the
// download still goes well, its percent and the page row it belongs to (-1
// for the update).
using DownloadReportHook = void (*)(DownloadReportKind kind, bool hasProgress, int32_t percent,
                                    int32_t row);
void SetDownloadReportHook(DownloadReportHook hook);

// The page row of the item being repaired; the item reporter reports under
// it. Set at the start of every item repair.
int32_t CurrentInstallRow();
void SetCurrentInstallRow(int32_t row);

// The two progress functions downloads are given: item repairs report under
// CurrentInstallRow(), the program update under row -1.
void ItemReporter(Network::DownloadProgress* progress);
void UpdateReporter(Network::DownloadProgress* progress);

}  // namespace Kestrane::Assistant
