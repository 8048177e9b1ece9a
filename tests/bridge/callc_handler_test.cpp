/*
 * Drives CallcHandler as the page would, through BridgeTest's RecordingHost, selecting a method
 * either by name or by its number in the application's method table. The tests check the handler's
 * result together with its side effects: dialogs requested, call-outs made in the page, settings,
 * registry values, the debug log, and programs started. Each test gets a fresh fixture, and every
 * call runs on the test thread. The delay_ms test adds a worker whose call-out must be served on
 * the test thread while that thread waits.
 */
#include "bridge/callc_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/method_table.h"
#include "bridge/bridge_fixture.h"
#include "inspect/autostart.h"
#include "platform/message_loop.h"
#include "platform/registry.h"

namespace Kestrane::UI::Testing {
namespace {

using Platform::WString;

TEST_F(BridgeTest, MethodTableHoldsThirtyOneFixedNumbers) {
  const auto& t = app_->Methods();
  // The table holds 31 names. Lookup is case sensitive, so "tray" is unknown (-1) while "Tray" is
  // 27.
  EXPECT_EQ(t.size(), 31u);
  EXPECT_EQ(t.Lookup(u"get_public_ip"), 1);
  EXPECT_EQ(t.Lookup(u"check_dll"), 26);
  EXPECT_EQ(t.Lookup(u"Tray"), 27);
  EXPECT_EQ(t.Lookup(u"is_specific_key_insert"), 31);
  EXPECT_EQ(t.Lookup(u"tray"), -1);
  // A set of the numbers with 31 members, least 1 and greatest 31, shows they are exactly 1 to 31,
  // each used once.
  std::set<int32_t> numbers;
  for (const auto& [name, number] : t.entries()) numbers.insert(number);
  EXPECT_EQ(numbers.size(), 31u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 31);
}

// `log` writes to the debug output, so it shows which selectors reach it.
TEST_F(BridgeTest, MethodSelectors) {
  // Only the exact string "log" or a 32-bit Int of 19 select log. The same 19 as a Double or UInt
  // does not. 0, 32 and -1 fall outside the table's 1 to 31, and names are case sensitive, so
  // "Log" misses.
  struct Case {
    ScriptValue method;
    bool runsLog;
  } cases[] = {
      {S(u"log"), true},
      {I(19), true},
      {S(u"Log"), false},
      {I(1), false},
      {I(0), false},
      {I(32), false},
      {I(-1), false},
      {ScriptValue::Double(19), false},
      {ScriptValue::UInt(19), false},
      {ScriptValue(), false},
      {S(u"nothing"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes its own numbered marker, so finding a marker in the log proves that this
    // case, and no earlier one, reached log.
    const std::string marker = "marker-" + std::to_string(n++);
    // Every selector, matched or not, leaves the result empty.
    EXPECT_TRUE(Call(c.method, ScriptValue::String(Platform::W(marker))).isEmpty());
    EXPECT_EQ(DebugLog().find(marker) != std::string::npos, c.runsLog) << marker;
  }
  EXPECT_TRUE(Dialogs().empty());
}

TEST_F(BridgeTest, SettingsKeepTheirKinds) {
  // The value is stored as the string "1", so its kind is kept. Read with a string default it
  // answers "1". Read with an Int default it answers I(0), not the stored 1.
  EXPECT_TRUE(Call(S(u"save_settings"), S(u"Ccloses"), S(u"1")).isEmpty());
  EXPECT_EQ(Call(S(u"load_settings"), S(u"Ccloses"), S(u"")), S(u"1"));
  EXPECT_EQ(Call(S(u"load_settings"), S(u"Ccloses"), I(0)), I(0))
      << "a string read with an integer default";

  Call(S(u"save_settings"), S(u"IsFirstTime"), ScriptValue::Bool(true));
  // A stored boolean true is read back as the integer -1, the VARIANT_TRUE value.
  EXPECT_EQ(Call(S(u"load_settings"), S(u"IsFirstTime"), I(0)), I(-1));
  Call(S(u"save_settings"), S(u"other"), I(1));
  // A stored integer 1 read with a boolean default keeps its bits: it is a boolean of 1, not
  // VARIANT_TRUE.
  EXPECT_EQ(Call(S(u"load_settings"), S(u"other"), ScriptValue::Bool(false)),
            ScriptValue::BoolBits(1))
      << "a stored 1 answers a boolean whose bits are 1";
  // A key never stored answers the default exactly as given, of whichever kind.
  EXPECT_EQ(Call(S(u"load_settings"), S(u"never"), ScriptValue::Bool(true)),
            ScriptValue::Bool(true));
  EXPECT_EQ(Call(S(u"load_settings"), S(u"never"), S(u"d")), S(u"d"));
  EXPECT_TRUE(Dialogs().empty());
}

TEST_F(BridgeTest, WrongKindsAreReportedAndNothingIsStored) {
  // Each case puts the wrong kind in one argument. It must raise exactly one error dialog of kind
  // 5 with the application's title, store nothing, and return empty. The final load_settings shows
  // key "k" was never stored.
  struct Case {
    const char16_t* method;
    ScriptValue a1, a2;
    const char16_t* text;
  } cases[] = {
      {u"save_settings", I(5), S(u"x"), u"save_settings第2个参数应该为String类型！"},
      {u"save_settings", S(u"k"), ScriptValue::Double(1.5),
       u"save_settings第3个参数使用了不支持的类型！"},
      {u"save_settings", S(u"k"), ScriptValue(), u"save_settings第3个参数使用了不支持的类型！"},
      {u"load_settings", ScriptValue(), S(u""), u"load_settings第2个参数应该为String类型！"},
      {u"load_settings", S(u"k"), ScriptValue::Double(1.5),
       u"load_settings第3个参数使用了不支持的类型！"},
      {u"load_settings", S(u"k"), ScriptValue(), u"load_settings第3个参数使用了不支持的类型！"},
      {u"change_pin", S(u"TN_1"), I(1234), u"修改PIN时发现了不支持的参数"},
      {u"update_key_info", I(1), ScriptValue(), u"update_key_info第2个参数应该为String类型！"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so each case counts only the dialogs that it raised.
    dialogs_.clear();
    EXPECT_TRUE(Call(S(c.method), c.a1, c.a2, S(u"x")).isEmpty());
    auto d = Dialogs();
    ASSERT_EQ(d.size(), 1u) << Platform::WideToUtf8(c.text);
    EXPECT_EQ(d[0].kind, 5);
    EXPECT_EQ(d[0].text, c.text);
    EXPECT_EQ(d[0].title, u"Tavrel网银助手");
    EXPECT_EQ(d[0].instruction, u"错误");
  }
  EXPECT_EQ(Call(S(u"load_settings"), S(u"k"), S(u"none")), S(u"none"));
}

TEST_F(BridgeTest, MessageBoxTakesItsKindWhenGivenOne) {
  // A second argument of Int 2 sets the dialog kind. The string "2" does not, leaving kind 0. A
  // text that is not a string (I(7)) shows no dialog, so two dialogs result from three calls.
  Call(S(u"messagebox"), S(u"hello"), I(2));
  Call(S(u"messagebox"), S(u"plain"), S(u"2"));
  Call(S(u"messagebox"), I(7));
  auto d = Dialogs();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kind, 2);
  EXPECT_EQ(d[0].text, u"hello");
  EXPECT_EQ(d[0].title, u"Tavrel网银助手");
  EXPECT_TRUE(d[0].instruction.empty());
  EXPECT_EQ(d[1].kind, 0);
}

TEST_F(BridgeTest, CallJsPassesTheValuesInThePagesOrder) {
  // The first argument names the page function; the remaining three are passed on as they were
  // given, in order.
  Call(S(u"call_js"), S(u"showIt"), I(1), S(u"two"), ScriptValue::Bool(true));
  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fn, "showIt");
  EXPECT_EQ(calls[0].args, (std::vector<ScriptValue>{I(1), S(u"two"), ScriptValue::Bool(true)}));
}

TEST_F(BridgeTest, CheckDllReportsAMissingLibraryToUserAndPage) {
  // The bindKeyAssist hook's answer becomes KeyLibraryState. A 1 raises the missing-library dialog
  // and sets the page's dll item. A later 0, selected here by the number 26, adds no dialog and no
  // call-out.
  Assistant::StartupHooks hooks;
  int bound = 1;
  hooks.bindKeyAssist = [&] { return bound; };
  app_->SetHooks(hooks);
  EXPECT_TRUE(Call(S(u"check_dll")).isEmpty());
  EXPECT_EQ(Assistant::KeyLibraryState.load(), 1);
  auto d = Dialogs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, u"接口库文件丢失或该文件已损坏");
  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fn, "setHtmlItemText");
  EXPECT_EQ(calls[0].args, (std::vector<ScriptValue>{S(u"dll"), S(u"异常")}));

  bound = 0;
  Call(I(26));
  EXPECT_EQ(Assistant::KeyLibraryState.load(), 0);
  EXPECT_EQ(Dialogs().size(), 1u);
  EXPECT_EQ(host_->Calls().size(), 1u);
}

TEST_F(BridgeTest, TrayRegistersTheTrayProgramToStartAtLogOn) {
  auto& reg = machine_.platform().registry();
  // Tray 0 writes the tray program's command line under the user's Run key and answers true.
  EXPECT_EQ(Call(S(u"Tray"), I(0)), ScriptValue::Bool(true));
  std::unique_ptr<Platform::RegistryKey> run;
  ASSERT_EQ(reg.OpenKey(Platform::Hive::CurrentUser, System::kRunKey, Platform::KEY_READ, &run), 0);
  const WString expected =
      u"\"C:\\Program Files (x86)\\Kestrane\\Tavrel\\OSTSysTray.exe\" tavrel_assistant.exe 103 102 "
      u"128 0";
  uint32_t type = 0, size = 0;
  ASSERT_EQ(run->QueryValue(u"OSTSysTray", &type, nullptr, &size), 0);
  EXPECT_EQ(type, Platform::REG_SZ);
  // The size counts two bytes per UTF-16 unit of the text: for an expected string of N units,
  // QueryValue reports 2N.
  EXPECT_EQ(size, 2 * expected.size()) << "the size leaves out the terminating zero";
  WString data;
  EXPECT_EQ(Platform::RegReadString(*run, u"OSTSysTray", &data), 0);
  EXPECT_EQ(data, expected);

  // Tray 1 deletes the value and answers false, even when the value is already gone. A string "0"
  // is not an Int, so it answers empty and writes nothing.
  EXPECT_EQ(Call(S(u"Tray"), I(1)), ScriptValue::Bool(false));
  EXPECT_EQ(run->QueryValue(u"OSTSysTray", &type, nullptr, &size), Platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Call(S(u"Tray"), I(1)), ScriptValue::Bool(false)) << "removing again changes nothing";
  EXPECT_TRUE(Call(S(u"Tray"), S(u"0")).isEmpty());
  EXPECT_EQ(run->QueryValue(u"OSTSysTray", &type, nullptr, &size), Platform::ERROR_FILE_NOT_FOUND);
}

TEST(Autostart, ValueNameIsTheBaseName) {
  struct Case {
    const char16_t* line;
    const char16_t* name;
  } cases[] = {
      {u"\"C:\\Program Files\\App 2.1\\OSTSysTray.exe\" main.exe 1", u"OSTSysTray"},
      {u"C:\\v1.2\\tool.exe", u"tool"},
      {u"C:/a/b/run.me.exe", u"run"},
      {u"plain", u"plain"},
  };
  // The name is the file name after the last separator, cut at its first dot; quotes and arguments
  // are dropped. So "C:/a/b/run.me.exe" gives "run", and the dots in "App 2.1" or "v1.2" do not
  // count.
  for (const auto& c : cases) EXPECT_EQ(System::AutostartValueName(c.line), c.name);
}

// Parses each newline-terminated line of standins.log as JSON and stops at a last line with no
// newline, which may still be being written. A line that fails to parse gives a discarded JSON
// value instead of throwing.
std::vector<nlohmann::json> StandinLines(const std::string& folder) {
  std::vector<nlohmann::json> out;
  std::string text = Kestrane::Testing::ReadHostFile(folder + "/state/standins.log");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false));
    pos = end + 1;
  }
  return out;
}

TEST_F(BridgeTest, OpenIeAndShutDownMiniStartTheirPrograms) {
  // The started program's line may appear only after the call returns, so the test polls until
  // exactly one line exists.
  Call(S(u"open_ie"), S(u"https://bank.example/login"));
  ASSERT_TRUE(
      Kestrane::Testing::WaitFor([&] { return StandinLines(machine_.folder()).size() == 1; }));
  auto ie = StandinLines(machine_.folder())[0];
  EXPECT_EQ(ie["program"], "iexplore");
  EXPECT_EQ(ie["args"], nlohmann::json({"https://bank.example/login"}));

  // shut_downmini with a string does nothing. With Int 3 it stops the application, starts the tray
  // program with its arguments, and posts quit to this thread.
  EXPECT_TRUE(Call(S(u"shut_downmini"), S(u"x")).isEmpty());
  Call(S(u"shut_downmini"), I(3));
  EXPECT_FALSE(app_->Running());
  ASSERT_TRUE(
      Kestrane::Testing::WaitFor([&] { return StandinLines(machine_.folder()).size() == 2; }));
  auto tray = StandinLines(machine_.folder())[1];
  EXPECT_EQ(tray["program"], "ostsystray");
  EXPECT_EQ(tray["args"], nlohmann::json({"tavrel_assistant.exe", "103", "102", "128", "0"}));
  // The quit message ShutDown posted to this thread.
  Platform::Message msg;
  bool sawQuit = false;
  // Every queued message is drained here, so a quit left behind cannot reach a later test on this
  // thread.
  while (Platform::MessageLoop::PeekMessage(&msg))
    sawQuit |= msg.kind == Platform::Message::Kind::Quit;
  EXPECT_TRUE(sawQuit);
}

TEST_F(BridgeTest, MinimizeAndCommandAnswers) {
  Call(S(u"minimize_window"));
  // minimize_window passes 6 (SW_MINIMIZE) to ShowHostWindow. With no startup argument,
  // get_command answers 0 and do_extra_startup answers "Normal".
  EXPECT_EQ(host_->shown, std::vector<int>{6});
  EXPECT_EQ(Call(S(u"get_command")), I(0));
  EXPECT_EQ(Call(S(u"do_extra_startup")), S(u"Normal"));
}

TEST_F(BridgeTest, StartupArgumentReachesThePage) {
  Assistant::StartupHooks hooks;
  hooks.bindKeyAssist = [] { return 0; };
  ScriptValue command, extra;
  // The hook runs inside InitInstance, after the command line has been read, so these calls see
  // its argument. Returning no host still lets InitInstance return.
  hooks.createPageHost =
      [&](const Assistant::PageHostParams&) -> std::unique_ptr<Assistant::PageHostWindow> {
    command = Call(S(u"get_command"));
    extra = Call(S(u"do_extra_startup"));
    return nullptr;
  };
  app_->SetHooks(hooks);
  app_->InitInstance(u"\"C:\\Program Files (x86)\\Kestrane\\Tavrel\\tavrel_assistant.exe\" 3abc");
  // From "3abc", get_command takes the leading number 3, and do_extra_startup answers the whole
  // argument.
  EXPECT_EQ(command, I(3));
  EXPECT_EQ(extra, S(u"3abc"));
}

TEST_F(BridgeTest, DelayMsWaitsWhileServingTheThread) {
  auto& clock = machine_.platform().clock();
  auto self = Platform::MessageLoop::CurrentQueue();
  int posted = 0;
  // A task posted to this thread's own queue must run during the wait, so posted must reach 1.
  Platform::MessageLoop::Post(self, [&] { ++posted; });
  // A call-out from a worker while this thread waits runs during the wait.
  std::atomic<bool> started{false}, finished{false};
  // The worker's CallScript blocks until this thread serves it, so it can only finish during
  // delay_ms or the serve below.
  std::thread worker([&] {
    started = true;
    ScriptValue arg = S(u"from worker");
    host_->CallScript(u"fromWorker", &arg, 1, nullptr);
    finished = true;
  });
  ASSERT_TRUE(Kestrane::Testing::WaitFor([&] { return started.load(); }))
      << "the worker thread never started";
  const uint32_t start = clock.TickCount();
  Call(S(u"delay_ms"), I(150));
  EXPECT_GE(clock.TickCount() - start, 150u);
  // Taken before the serve below, so it counts only call-outs that ran during the delay. It must
  // be 1, run on this thread.
  const size_t ranDuringWait = host_->Calls().size();
  // A call-out still waiting would hold the worker for ever: it is served
  // here, with a deadline, so that a failure ends the test.
  ASSERT_TRUE(Platform::MessageLoop::ServeSentUntil(
      [&] { return finished.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << "the worker's call-out was never served";
  worker.join();
  EXPECT_EQ(ranDuringWait, 1u) << "the call-out did not run during the wait";
  EXPECT_EQ(posted, 1);
  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ranOn, std::this_thread::get_id());

  // Nothing to handle and no time to wait: the armed timer still ends it.
  Call(S(u"delay_ms"), I(0));
  Call(S(u"delay_ms"), I(-5));
  std::thread([&] {
    ScriptValue r;
    CallcHandler(&r, host_.get(), S(u"delay_ms"), I(20), {}, {}, {});
  }).join();
}

}  // namespace
}  // namespace Kestrane::UI::Testing
