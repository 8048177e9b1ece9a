// The check and repair protocol every handler follows: which slots run, which
// last results are written, what a run answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/check_fix.h"

namespace Kestrane::Assistant {
namespace {

// Answers what each entry asks for: its text is the check result, its "fix"
// attribute the repair result (2 when missing). Records the slots called.
class ScriptedHandler final : public ICheckFix {
 public:
  // The outer slots answer 2 unless a test overwrites them before a run; the cases use 2 as the
  // "in order" answer and script other values to refuse a precondition or fail the end slot.
  int32_t beginCheck = 2, endCheck = 2, beginFix = 2, endFix = 2;
  // Each slot appends its name here in call order, with the entry's id for per-entry slots, so a
  // test can compare the exact sequence a run reached.
  std::vector<std::string> calls;

  int32_t BeginCheck() override { return Record("BeginCheck", beginCheck); }
  // std::stoi throws on text that is not an integer, so every entry given to this handler must
  // carry an integer as its text.
  int32_t CheckEntry(ConfigEntry& e) override {
    return Record("Check " + e.attributes.Get("id"), std::stoi(e.text));
  }
  int32_t EndCheck() override { return Record("EndCheck", endCheck); }
  int32_t BeginFix() override { return Record("BeginFix", beginFix); }
  int32_t FixEntry(ConfigEntry& e) override {
    const std::string& fix = e.attributes.Get("fix");
    return Record("Fix " + e.attributes.Get("id"), fix.empty() ? 2 : std::stoi(fix));
  }
  int32_t EndFix() override { return Record("EndFix", endFix); }

 private:
  // The name is taken by value and moved in, so the concatenated names built by the callers are
  // stored without another copy.
  int32_t Record(std::string call, int32_t result) {
    calls.push_back(std::move(call));
    return result;
  }
};

// Builds one entry per check text, with ids counted from 1 to match the "Check N" and "Fix N"
// names the handler records. `fixes` may be shorter than `checks`; later entries then get no "fix"
// attribute.
std::vector<ConfigEntry> Entries(const std::vector<std::string>& checks,
                                 const std::vector<std::string>& fixes = {}) {
  std::vector<ConfigEntry> entries;
  for (size_t i = 0; i < checks.size(); ++i) {
    ConfigEntry e;
    e.text = checks[i];
    e.lastResult = 99;  // a stale result from an earlier run
    e.attributes.Set("id", std::to_string(i + 1));
    if (i < fixes.size()) e.attributes.Set("fix", fixes[i]);
    entries.push_back(e);
  }
  return entries;
}

// Gathers lastResult in entry order so a whole run's written results compare as one vector; a 99
// still present means that entry was never written.
std::vector<int32_t> LastResults(const std::vector<ConfigEntry>& entries) {
  std::vector<int32_t> r;
  for (const auto& e : entries) r.push_back(e.lastResult);
  return r;
}

// One scripted CheckEntries run. `stop` is the flag passed as its last argument, `beginCheck` and
// `endCheck` script the outer slots, `answer` is the expected return, and `lastResults` and
// `calls` are the expected state afterwards.
struct CheckCase {
  const char* name;
  std::vector<std::string> checks;
  bool stop;
  int32_t beginCheck, endCheck;
  int32_t answer;
  std::vector<int32_t> lastResults;
  std::vector<std::string> calls;
};

// From the table: all 2 answers 2; a 1 is answered when no entry is negative; a negative result
// outranks a later 1 and the last negative wins ({-3, 2, -1} answers -1). Any negative skips
// EndCheck; with stop set the run also ends there and later entries get 0. A refused BeginCheck is
// answered as is with nothing written, and a failing EndCheck overrides the entries' answer.
TEST(CheckEntriesTest, AnswersAndLastResults) {
  const CheckCase cases[] = {
      {"all in order",
       {"2", "2"},
       false,
       2,
       2,
       2,
       {2, 2},
       {"BeginCheck", "Check 1", "Check 2", "EndCheck"}},
      {"an update noted",
       {"2", "1"},
       true,
       2,
       2,
       1,
       {2, 1},
       {"BeginCheck", "Check 1", "Check 2", "EndCheck"}},
      {"error then update, no stop",
       {"2", "-2", "1"},
       false,
       2,
       2,
       -2,
       {2, -2, 1},
       {"BeginCheck", "Check 1", "Check 2", "Check 3"}},
      {"error then update, stop",
       {"2", "-2", "1"},
       true,
       2,
       2,
       -2,
       {2, -2, 0},
       {"BeginCheck", "Check 1", "Check 2"}},
      {"the later error is answered",
       {"-3", "2", "-1"},
       false,
       2,
       2,
       -1,
       {-3, 2, -1},
       {"BeginCheck", "Check 1", "Check 2", "Check 3"}},
      {"precondition fails, entries untouched", {"2"}, false, -2, 2, -2, {99}, {"BeginCheck"}},
      {"EndCheck decides", {"1"}, false, 2, -4, -4, {1}, {"BeginCheck", "Check 1", "EndCheck"}},
      {"no entries", {}, true, 2, 2, 2, {}, {"BeginCheck", "EndCheck"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handler per case, so one case's recorded calls never reach the next.
    ScriptedHandler h;
    h.beginCheck = c.beginCheck;
    h.endCheck = c.endCheck;
    auto entries = Entries(c.checks);
    EXPECT_EQ(CheckEntries(h, entries.data(), entries.size(), c.stop), c.answer);
    EXPECT_EQ(LastResults(entries), c.lastResults);
    EXPECT_EQ(h.calls, c.calls);
  }
}

TEST(FixEntriesTest, RepairsWhatTheCheckLeftAndStopsAtTheFirstFailure) {
  // A stopped check leaves entry 3 unchecked (0): it is repaired as well.
  ScriptedHandler h;
  // After the stopped check the last results are {2, -2, 0}.
  auto entries = Entries({"2", "-2", "1"});
  ASSERT_EQ(CheckEntries(h, entries.data(), entries.size(), true), -2);
  h.calls.clear();
  // Only entries whose last result is not 2 reach FixEntry (entries 2 and 3), and each gets the
  // repair result 2 written.
  EXPECT_EQ(FixEntries(h, entries.data(), entries.size()), 2);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"BeginFix", "Fix 2", "Fix 3", "EndFix"}));
  EXPECT_EQ(LastResults(entries), (std::vector<int32_t>{2, 2, 2}));

  // Everything in order: only the two outer slots run.
  h.calls.clear();
  EXPECT_EQ(FixEntries(h, entries.data(), entries.size()), 2);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"BeginFix", "EndFix"}));

  // A failed repair ends the run; later entries and EndFix are not reached.
  auto failing = Entries({"-2", "-2", "-2"}, {"2", "-1", "2"});
  // The check's answer is not asserted; the run only sets each entry's last result to -2 before
  // the repair. beginFix is still 2 here.
  CheckEntries(h, failing.data(), failing.size(), false);
  h.calls.clear();
  // Fix 1 answers 2 and is written; Fix 2 answers -1, which is written and returned; entry 3 keeps
  // its -2.
  EXPECT_EQ(FixEntries(h, failing.data(), failing.size()), -1);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"BeginFix", "Fix 1", "Fix 2"}));
  EXPECT_EQ(LastResults(failing), (std::vector<int32_t>{2, -1, -2}));

  // A refused precondition touches nothing.
  h.beginFix = -2;
  h.calls.clear();
  EXPECT_EQ(FixEntries(h, failing.data(), failing.size()), -2);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"BeginFix"}));
  EXPECT_EQ(LastResults(failing), (std::vector<int32_t>{2, -1, -2}));
}

TEST(HandlerTableTest, KeywordsMatchExactlyAndRegistrationReplaces) {
  // Built-in keywords are matched byte for byte: case or a trailing space already finds nothing.
  EXPECT_NE(FindHandler("registry"), nullptr);
  EXPECT_NE(FindHandler("clsid"), nullptr);
  EXPECT_EQ(FindHandler("Registry"), nullptr);
  EXPECT_EQ(FindHandler("registry "), nullptr);
  EXPECT_EQ(FindHandler(""), nullptr);

  // A group type that differs from "registry" only in case finds no handler, so both calls answer
  // 0 and the entry keeps its stale 99.
  ConfigGroup group{"Registry", Entries({"2"})};
  EXPECT_EQ(CheckGroup(group, true), 0);
  EXPECT_EQ(RepairGroup(group), 0);
  EXPECT_EQ(group.entries[0].lastResult, 99) << "no handler, no entry touched";

  auto scripted = std::make_unique<ScriptedHandler>();
  // Ownership passes to the table; `raw` is kept to read the recorded calls and, after
  // replacement, only for comparison.
  ScriptedHandler* raw = scripted.get();
  RegisterHandler("test-kind", std::move(scripted));
  ConfigGroup mine{"test-kind", Entries({"2", "1"})};
  // The scripted check results {2, 1} answer 1, as in the "an update noted" case; the repair then
  // reaches entry 2 only and answers 2.
  EXPECT_EQ(CheckGroup(mine, false), 1);
  EXPECT_EQ(RepairGroup(mine), 2);
  EXPECT_EQ(raw->calls.back(), "EndFix");
  // Registering the same keyword again replaces the handler, so the lookup returns a different
  // object than `raw`.
  RegisterHandler("test-kind", std::make_unique<ScriptedHandler>());
  EXPECT_NE(FindHandler("test-kind"), raw);
}

}  // namespace
}  // namespace Kestrane::Assistant
