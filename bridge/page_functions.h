// Page functions the program calls with fixed arguments: download progress,
// item texts from the string table, and key presence changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bridge/bs_dialog.h"

namespace Kestrane::UI {

// Download progress reaches the page as setProgress(has-progress flag,
// percent, item) only when the percent moved by more than 1 from the last one
// passed on, or is 0. Each kind of download remembers its own last percent.
enum class DownloadKind { Update, Item };

class ProgressFilter {
 public:
  // Answers true: the download always goes on.
  bool Report(IBSDialog* host, bool hasProgress, int32_t percent, int32_t item);

 private:
  int32_t last_ = 0;
};

ProgressFilter& ProgressFilterFor(DownloadKind kind);

// setHtmlItemText(key, text): the text into the page element named `key`.
void SetHtmlItemText(IBSDialog* host, WStringView key, WStringView text);
// setHtmlItemText(key, text) with both texts from the string table (buffers
// of 256 characters); when either is missing nothing is called.
void SetHtmlItemTextFromStrings(IBSDialog* host, int keyId, int textId);

// The key refresh's report to the page, walking the key models in name order:
// a model present now and not before is announced with onKeyPlugged and ends
// the walk; a model gone is announced with onKeyUnplugged and the walk goes on.
void ReportKeyPresence(IBSDialog* host, const std::map<std::string, bool>& before,
                       const std::map<std::string, bool>& now);

}  // namespace Kestrane::UI
