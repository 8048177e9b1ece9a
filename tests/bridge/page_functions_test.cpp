/*
 * Checks page helpers that turn program events into page-function calls, by reading what reached a
 * RecordingHost. The helpers are the per-download-kind progress filter, item text taken from two
 * string-table entries, and plug and unplug notices built from two key-presence maps.
 */
#include "bridge/page_functions.h"

#include <gtest/gtest.h>

#include "bridge/bridge_fixture.h"

namespace Kestrane::UI::Testing {
namespace {

using PageFunctionsTest = BridgeTest;

TEST_F(PageFunctionsTest, ProgressPassesZeroAndMovesOfMoreThanOneForEachKindOfDownload) {
  ProgressFilter update, items;
  // A report passes when it is 0 or more than one above the last passed value. Update 0,1,2,3,5
  // passes 0,2,5: 1 and 3 are each within one of the last passed. Items 0,2,3,0,1 passes 0,2,0,
  // since 0 always passes and 1 is within one of it.
  for (int p : {0, 1, 2, 3, 5}) update.Report(host_.get(), true, p, -1);
  for (int p : {0, 2, 3, 0, 1}) items.Report(host_.get(), false, p, 4);
  std::vector<std::vector<ScriptValue>> got;
  for (const auto& c : host_->Calls()) {
    EXPECT_EQ(c.fn, "setProgress");
    got.push_back(c.args);
  }
  auto call = [](bool flag, int percent, int item) {
    return std::vector<ScriptValue>{ScriptValue::Bool(flag), ScriptValue::PlainInt(percent),
                                    ScriptValue::PlainInt(item)};
  };
  EXPECT_EQ(got, (std::vector<std::vector<ScriptValue>>{call(true, 0, -1), call(true, 2, -1),
                                                        call(true, 5, -1), call(false, 0, 4),
                                                        call(false, 2, 4), call(false, 0, 4)}));
  // Each download kind has a filter of its own, so one kind's progress never suppresses the
  // other's.
  EXPECT_NE(&ProgressFilterFor(DownloadKind::Update), &ProgressFilterFor(DownloadKind::Item));
}

TEST_F(PageFunctionsTest, ItemTextFromTheStringTableNeedsBothStrings) {
  // Only the first call has both ids present in the string table. If either string is missing, no
  // call-out is made.
  SetHtmlItemTextFromStrings(host_.get(), 181, 180);
  SetHtmlItemTextFromStrings(host_.get(), 181, 99999);
  SetHtmlItemTextFromStrings(host_.get(), 99999, 180);
  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fn, "setHtmlItemText");
  EXPECT_EQ(calls[0].args,
            (std::vector<ScriptValue>{ScriptValue::String(u"dll"), ScriptValue::String(u"异常")}));
}

TEST_F(PageFunctionsTest, KeyPresenceAnnouncesOnePluggedModelAndEveryUnpluggedOne) {
  struct Case {
    std::map<std::string, bool> before, now;
    std::vector<std::string> calls;
  } cases[] = {
      {{}, {{"A", true}, {"B", true}}, {"onKeyPlugged A"}},
      {{{"A", true}, {"B", true}},
       {{"A", false}, {"B", false}},
       {"onKeyUnplugged", "onKeyUnplugged"}},
      {{{"A", true}}, {{"A", false}, {"B", true}}, {"onKeyUnplugged", "onKeyPlugged B"}},
      {{{"A", true}}, {{"A", true}}, {}},
  };
  for (const auto& c : cases) {
    // A fresh host per case, so each case sees only its own calls.
    host_ = std::make_unique<RecordingHost>();
    ReportKeyPresence(host_.get(), c.before, c.now);
    std::vector<std::string> got;
    for (const auto& r : host_->Calls())
      got.push_back(r.fn +
                    (r.args.empty() ? "" : " " + Platform::WideToUtf8(r.args[0].stringValue())));
    EXPECT_EQ(got, c.calls);
  }
}

}  // namespace
}  // namespace Kestrane::UI::Testing
