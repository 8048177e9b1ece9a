/*
 * Carries out the page's callc requests. MethodNumberOf turns the method value into a number: a
 * number as it is, or a name looked up in the running app's method table. CallcHandler's switch
 * then runs that method with up to four script arguments and writes any answer to result. An
 * argument of the wrong kind makes a method do nothing, some after an error box. Some methods
 * update program-wide state such as KeyLibraryState and InternetState, or call back into the page
 * through the host.
 */
#include "bridge/callc_handler.h"

#include "app/assistant_app.h"
#include "app/process_helpers.h"
#include "app/settings.h"
#include "app/strings.h"
#include "app/trace_sink.h"
#include "bridge/method_routes.h"
#include "inspect/autostart.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::UI {

using namespace Assistant;

std::atomic<int32_t> UpToDateNoticeCounter{1};

namespace {

constexpr char16_t kErrorInstruction[] = u"错误";

// Shows an error box with the program title and the error instruction; used for arguments of the
// wrong kind.
void TypeError(const char16_t* text) {
  ShowMessage(MessageKind::Error, WString(text), IDS_TITLE, WString(kErrorInstruction));
}

// Methods that read their argument as a string whatever its kind.
WString AsText(const ScriptValue& v) {
  // Strings pass through, and signed or unsigned 32-bit integers become decimal text (an integer
  // 42 gives "42"). Any other kind yields an empty string.
  if (v.isString()) return v.stringValue();
  if (v.type() == VT_I4 || v.type() == VT_INT) return Platform::W(std::to_string(v.intValue()));
  if (v.type() == VT_UI4) return Platform::W(std::to_string(v.uintValue()));
  return WString();
}

WString ProgramPath() { return Kestrane::Platform::Platform::Current().files().ModuleFileName(); }

void SaveSettings(const ScriptValue& key, const ScriptValue& value) {
  // Nothing is written unless key is a string. The value's kind picks the writer: a boolean is
  // stored as -1 for true and 0 for false, and any other kind only shows an error.
  if (!key.isString()) return TypeError(u"save_settings第2个参数应该为String类型！");
  const SettingsStore& store = Settings();
  if (value.isInt())
    store.WriteInt(kSettingsSection, key.stringValue(), value.intValue());
  else if (value.isString())
    store.WriteString(kSettingsSection, key.stringValue(), value.stringValue());
  else if (value.isBool())
    store.WriteInt(kSettingsSection, key.stringValue(), value.boolValue() ? -1 : 0);
  else
    TypeError(u"save_settings第3个参数使用了不支持的类型！");
}

void LoadSettings(ScriptValue* result, const ScriptValue& key, const ScriptValue& def) {
  // The default's kind picks both the reader and the kind of the answer. An unsupported kind
  // leaves result as CallcHandler emptied it.
  if (!key.isString()) return TypeError(u"load_settings第2个参数应该为String类型！");
  const SettingsStore& store = Settings();
  if (def.isInt()) {
    *result = ScriptValue::Int(store.GetInt(kSettingsSection, key.stringValue(), def.intValue()));
  } else if (def.isString()) {
    *result = ScriptValue::String(
        store.GetString(kSettingsSection, key.stringValue(), def.stringValue()));
  } else if (def.isBool()) {
    // The boolean carries the low half of the stored integer: a stored 1
    // answers 1, which scripts take as true.
    int32_t stored = store.GetInt(kSettingsSection, key.stringValue(), def.boolValue() ? -1 : 0);
    *result = ScriptValue::BoolBits(static_cast<int16_t>(stored & 0xFFFF));
  } else {
    TypeError(u"load_settings第3个参数使用了不支持的类型！");
  }
}

void CheckDll(IBSDialog* host) {
  CAssistantApp* app = CAssistantApp::Current();
  // Without a running app the state is 1, so the error path below runs; only 0 returns early.
  KeyLibraryState = app ? app->BindKeyAssist() : 1;
  if (KeyLibraryState == 0) return;
  ShowMessage(MessageKind::Error, IDS_KEYASSIST_MISSING, IDS_TITLE, WString(kErrorInstruction));
  // Both strings go through buffers of 256 characters; a missing one calls nothing.
  WString key, text;
  if (!LoadResourceString(181, &key) || !LoadResourceString(180, &text)) return;
  key = key.substr(0, 255);
  text = text.substr(0, 255);
  // These arguments are in dispatch order, so the page's setHtmlItemText receives key first and
  // text second.
  ScriptValue args[2] = {ScriptValue::String(text), ScriptValue::String(key)};
  if (host) host->CallScript(u"setHtmlItemText", args, 2, nullptr);
}

}  // namespace

int32_t MethodNumberOf(const ScriptValue& method) {
  if (method.isInt()) return method.intValue();
  if (method.isString()) {
    CAssistantApp* app = CAssistantApp::Current();
    return app ? app->Methods().Lookup(method.stringValue()) : -1;
  }
  return -1;
}

void CallcHandler(ScriptValue* result, IBSDialog* host, const ScriptValue& method,
                  const ScriptValue& a1, const ScriptValue& a2, const ScriptValue& a3,
                  const ScriptValue& a4) {
  *result = ScriptValue();
  auto& platform = Kestrane::Platform::Platform::Current();
  // Any case that skips its work, such as on an argument of the wrong kind, leaves result as the
  // empty value set above.
  switch (MethodNumberOf(method)) {
    case kGetConfig:
      *result = Routes::GetConfig(host);
      break;
    case kSaveSettings:
      SaveSettings(a1, a2);
      break;
    case kLoadSettings:
      LoadSettings(result, a1, a2);
      break;
    case kMessageBox:
      if (!a1.isString()) break;
      // a2 picks the message kind when it is an integer, else kind 0; the box has no instruction
      // text.
      ShowMessage(static_cast<MessageKind>(a2.isInt() ? a2.intValue() : 0), a1.stringValue(),
                  IDS_TITLE, WString());
      break;
    case kOpenIe: {
      if (!a1.isString()) break;
      WString programFiles;
      // Without a ProgramFiles environment variable nothing is started.
      if (!platform.environment().Get(u"ProgramFiles", &programFiles)) break;
      RunShell(programFiles + u"\\Internet Explorer\\iexplore.exe", a1.stringValue(), false, false);
      break;
    }
    case kGetData:
      if (a1.isString()) *result = Routes::GetData(a1.stringValue());
      break;
    case kIsKeyConnect:
      if (a1.isString()) *result = Routes::IsKeyConnect(a1.stringValue());
      break;
    // A check runs the category with false; fix and install share the same call with true.
    case kDoCheck:
      *result = Routes::RunCategory(host, a1, false);
      break;
    case kDoFix:
    case kDoInstall:
      *result = Routes::RunCategory(host, a1, true);
      break;
    case kGetVersion:
      *result = Routes::GetVersion(AsText(a1));
      break;
    case kDebugPrint:
      if (!a1.isString()) break;
      TraceSink::Write(a1.stringValue());
      if (a2.isBool() && a2.boolValue()) TraceSink::Write(u"\r\n");
      break;
    case kDelayMs:
      if (a1.isInt()) DelayMs(a1.intValue());
      break;
    case kCallJs: {
      // Once CallScript reverses this array, the page function receives a2, a3 and a4 in that
      // order.
      if (!a1.isString() || !host) break;
      ScriptValue args[3] = {a4, a3, a2};  // dispatch order: the last argument first
      host->CallScript(a1.stringValue(), args, 3, nullptr);
      break;
    }
    case kDoExtraStartup: {
      CAssistantApp* app = CAssistantApp::Current();
      *result = ScriptValue::String(app && app->HasStartupArgument() ? app->StartupArgument()
                                                                     : WString(u"Normal"));
      break;
    }
    case kCheckUpdate:
      Routes::CheckUpdate(host, a1);
      break;
    case kUpdateKeyInfo:
      if (!a1.isString()) {
        TypeError(u"update_key_info第2个参数应该为String类型！");
        break;
      }
      *result = Routes::UpdateKeyInfo(a1.stringValue());
      break;
    case kLog:
      if (a1.isString()) platform.debugOutput().Write(a1.stringValue());
      break;
    case kShutDown:
      ShutDown();
      break;
    case kShutDownMini: {
      if (!a1.isInt()) break;
      // The tray command line is built before ShutDown and started after it; a1 only has to be an
      // integer.
      WString tray = TrayCommandLine(ProgramPath(), 0);
      ShutDown();
      RunCommand(tray, false, false, false);
      break;
    }
    case kIsConfigLoaded:
      *result = Routes::IsConfigLoaded();
      break;
    case kCheckIeHomePage:
      *result = Routes::CheckIeHomePage();
      break;
    case kSyncTime:
      *result = Routes::SyncTime(AsText(a1));
      break;
    case kChangePin:
      if (!a1.isString() || !a2.isString() || !a3.isString()) {
        TypeError(u"修改PIN时发现了不支持的参数");
        break;
      }
      *result = Routes::ChangePin(a1.stringValue(), a2.stringValue(), a3.stringValue());
      break;
    case kCheckDll:
      CheckDll(host);
      break;
    case kTray: {
      if (!a1.isInt()) break;
      // An a1 of 0 passes true as the third argument and answers true; any other integer passes
      // and answers false.
      WString tray = TrayCommandLine(ProgramPath(), 0);
      System::SetAutostart(tray.c_str(), nullptr, a1.intValue() == 0);
      *result = ScriptValue::Bool(a1.intValue() == 0);
      break;
    }
    case kGetCommand: {
      CAssistantApp* app = CAssistantApp::Current();
      *result = ScriptValue::Int(app ? app->StartupCommand() : 0);
      break;
    }
    case kGetInternetState:
      *result = Routes::GetInternetState();
      if (result->isInt()) InternetState = result->intValue();
      break;
    case kMinimizeWindow:
      if (host) host->ShowHostWindow(6);
      break;
    case kIsSpecificKeyInsert:
      if (a1.isString()) *result = Routes::IsSpecificKeyInsert(a1.stringValue());
      break;
    default:  // get_public_ip, unknown names and numbers outside 2..31
      break;
  }
}

void DelayMs(int32_t ms) {
  using Platform::MessageLoop;
  auto& clock = Kestrane::Platform::Platform::Current().clock();
  // A negative wait would be some 49 days in the tick counter's unsigned
  // arithmetic; it is taken as no wait (one message is still handled).
  const uint32_t wanted = ms > 0 ? static_cast<uint32_t>(ms) : 0;
  const uint32_t start = clock.TickCount();
  do {
    // Unsigned subtraction keeps elapsed right across a wrap of the tick counter: a start of
    // 0xFFFFFFF0 and a current 0x10 give 0x20.
    const uint32_t elapsed = clock.TickCount() - start;
    // The timer covers only what is left: wanting 100 ms with 30 elapsed sets 70 ms, and past the
    // deadline it is 0.
    const uint32_t remaining = wanted > elapsed ? wanted - elapsed : 0;
    // The timer makes sure the wait for a message ends.
    uint64_t timer = MessageLoop::SetTimer(std::chrono::milliseconds(remaining), [] {});
    Platform::Message msg;
    bool got = MessageLoop::GetMessage(&msg);
    // Each pass removes its own timer whether or not it fired, so no timer outlives the loop.
    MessageLoop::KillTimer(timer);
    if (!got) {
      MessageLoop::PostQuit(msg.exitCode);  // the loop outside must see it too
      return;
    }
    // One message is dispatched per pass, and the condition then checks the deadline, so with 0
    // wanted exactly one message is handled.
    MessageLoop::Dispatch(msg);
  } while (clock.TickCount() - start < wanted);
}

}  // namespace Kestrane::UI
