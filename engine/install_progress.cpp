#include "engine/install_progress.h"

#include <atomic>

namespace Kestrane::Assistant {

namespace {

std::atomic<DownloadReportHook> g_hook{nullptr};
std::atomic<int32_t> g_row{0};

void Report(DownloadReportKind kind, const Network::DownloadProgress* progress, int32_t row) {
  DownloadReportHook hook = g_hook.load();
  if (hook && progress) hook(kind, progress->hasProgress != 0, progress->percent, row);
}

}  // namespace

void SetDownloadReportHook(DownloadReportHook hook) { g_hook.store(hook); }

int32_t CurrentInstallRow() { return g_row.load(); }
void SetCurrentInstallRow(int32_t row) { g_row.store(row); }

void ItemReporter(Network::DownloadProgress* progress) {
  Report(DownloadReportKind::Item, progress, CurrentInstallRow());
}

void UpdateReporter(Network::DownloadProgress* progress) {
  Report(DownloadReportKind::Update, progress, -1);
}

}  // namespace Kestrane::Assistant
