#include "app/method_table.h"

namespace Kestrane::Assistant {

void FillMethodTable(MethodTable& t) {
  t.Add(u"get_config", kGetConfig);
  t.Add(u"save_settings", kSaveSettings);
  t.Add(u"load_settings", kLoadSettings);
  t.Add(u"messagebox", kMessageBox);
  t.Add(u"open_ie", kOpenIe);
  t.Add(u"get_data", kGetData);
  t.Add(u"is_key_connect", kIsKeyConnect);
  t.Add(u"do_check", kDoCheck);
  t.Add(u"do_fix", kDoFix);
  t.Add(u"do_install", kDoInstall);
  t.Add(u"get_version", kGetVersion);
  t.Add(u"debug_print", kDebugPrint);
  t.Add(u"delay_ms", kDelayMs);
  t.Add(u"call_js", kCallJs);
  t.Add(u"do_extra_startup", kDoExtraStartup);
  t.Add(u"check_update", kCheckUpdate);
  t.Add(u"update_key_info", kUpdateKeyInfo);
  t.Add(u"log", kLog);
  t.Add(u"shut_down", kShutDown);
  t.Add(u"shut_downmini", kShutDownMini);
  t.Add(u"is_config_loaded", kIsConfigLoaded);
  t.Add(u"check_ie_home_page", kCheckIeHomePage);
  t.Add(u"sync_time", kSyncTime);
  t.Add(u"change_pin", kChangePin);
  t.Add(u"check_dll", kCheckDll);
  t.Add(u"Tray", kTray);
  t.Add(u"get_command", kGetCommand);
  t.Add(u"get_internet_state", kGetInternetState);
  t.Add(u"minimize_window", kMinimizeWindow);
  t.Add(u"is_specific_key_insert", kIsSpecificKeyInsert);
  t.Add(u"get_public_ip", kGetPublicIp);
}

}  // namespace Kestrane::Assistant
