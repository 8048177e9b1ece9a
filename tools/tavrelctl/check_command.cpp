#include "tools/tavrelctl/check_command.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "app/assistant_app.h"
#include "app/settings.h"
#include "bridge/async_call.h"
#include "bridge/callc_handler.h"
#include "bridge/headless_host.h"
#include "bridge/method_routes.h"
#include "bridge/routes_key.h"
#include "net/connectivity.h"
#include "platform/com.h"
#include "platform/dialogs.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using json = nlohmann::ordered_json;
using Platform::MessageLoop;
using UI::ScriptValue;

// The check panel's fixed categories, in the page's order, with its texts.
struct Category {
  const char* type;
  const char* name;
  const char* good;
  const char* bad;
  bool repairable;  // fix-all repairs it when it failed
};
constexpr Category kCategories[] = {
    {"registry", "注册表", "正常", "异常", true},
    {"host", "HOST文件", "正常", "异常", true},
    {"cfca", "CFCA根证书", "正常", "异常", true},
    {"connection", "网络连接", "已联网", "未联网", true},
    {"dns", "DNS解析", "正常", "异常", false},
    {"url", "网银服务", "正常", "异常", false},
    {"level", "浏览器安全级别", "正常", "异常", true},
    {"trust", "网银可信站点加入状态", "正常", "异常", true},
    {"home_page", "ie 首页", "未锁定", "已锁定", true},
    {"compatibility", "兼容性视图", "正常", "异常", true},
};

// The page's texts of an item status.
const char* ItemText(int32_t status) {
  switch (status) {
    case 0:
      return "已安装最新版本";
    case 1:
      return "已禁用";
    case 2:
      return "有升级";
    case 3:
      return "未安装";
    default:
      return "";
  }
}

constexpr char kNoNetwork[] = "网络异常，请联网后启用助手！";

struct CategoryResult {
  const Category* category;
  std::string state;
  std::string detail;
};

struct ItemResult {
  int32_t row = 0;
  std::map<std::string, std::string> attributes;
  std::string state;
  int32_t status = -1;  // the page's status; -1 when not examined or no answer
};

struct Question {
  std::string text;
  std::string answer;
};

// The callback of one asyncallc: keeps the answer delivered to it.
class AnswerCallback final : public UI::ScriptObject {
 public:
  int32_t InvokeMember(UI::WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue* result) override {
    if (name != u"call") return UI::DISP_E_UNKNOWNNAME;
    answer = args.size() > 1 ? args[1] : ScriptValue();  // call(thisObject, answer)
    delivered = true;
    if (result) *result = ScriptValue();
    return UI::S_OK_RESULT;
  }
  int64_t Handle() const override { return 1; }
  bool delivered = false;
  ScriptValue answer;
};

// Every question answered yes, every message box OK.
class YesDialogs final : public Platform::Dialogs {
 public:
  explicit YesDialogs(std::function<void(const Platform::DialogRequest&, int)> observer)
      : observer_(std::move(observer)) {}
  int Show(const Platform::DialogRequest& request) override {
    const int answer =
        request.buttons == Platform::DialogButtons::YesNo ? Platform::IDYES : Platform::IDOK;
    if (observer_) observer_(request, answer);
    return answer;
  }

 private:
  std::function<void(const Platform::DialogRequest&, int)> observer_;
};

const char* AnswerWord(int answer) {
  switch (answer) {
    case Platform::IDOK:
      return "ok";
    case Platform::IDYES:
      return "yes";
    case Platform::IDNO:
      return "no";
    default:
      return "cancel";
  }
}

// Columns a text takes on a terminal: East Asian wide characters two.
size_t Columns(const std::string& text) {
  size_t n = 0;
  for (char16_t c : Platform::Utf8ToWide(text)) {
    if (c >= 0xDC00 && c <= 0xDFFF) continue;  // the second half of a pair
    n += (c >= 0x1100 &&
          (c <= 0x115F || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6)))
             ? 2
             : 1;
  }
  return n;
}

std::string Pad(const std::string& text, size_t columns) { return PadToColumns(text, columns); }

// A question's first two lines that say something, for the table; the JSON
// document keeps the whole text.
std::string Gist(const std::string& text) {
  std::string gist;
  int lines = 0;
  std::istringstream in(text);
  for (std::string line; lines < 2 && std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    gist += (gist.empty() ? "" : " ") + line;
    ++lines;
  }
  if (lines == 2 && in.peek() != std::char_traits<char>::eof()) gist += " ...";
  return gist;
}

class CheckRun {
 public:
  CheckRun(const CheckOptions& options, std::ostream& err)
      : options_(options), err_(err), host_([this](const json& e) { OnPageEvent(e); }) {}

  int Run(std::ostream& out) {
    UI::SetKeyEventPage(&host_);
    UI::ConnectEngineReports();
    const Platform::QueueRef main = MessageLoop::CurrentQueue();
    UI::SetAsyncTaskDoneListener([main] { MessageLoop::Post(main, [] {}); });
    const int code = Flow(out);
    ClearBar();
    UI::SetAsyncTaskDoneListener(nullptr);
    UI::SetKeyEventPage(nullptr);
    return code;
  }

  void OnQuestion(const Platform::DialogRequest& r, int answer) {
    std::string text = Platform::WideToUtf8(r.instruction);
    const std::string body = Platform::WideToUtf8(r.text);
    if (!body.empty()) text += (text.empty() ? "" : " ") + body;
    questions_.push_back({text, AnswerWord(answer)});
  }

 private:
  int Flow(std::ostream& out) {
    Status("正在获取配置，请稍候");
    ScriptValue loaded = Async(u"get_config", ScriptValue());
    if (!loaded.isBool() || !loaded.boolValue()) {
      ClearBar();
      err_ << "tavrelctl: no configuration could be loaded from "
           << (options_.config.empty() ? "the machine's ConfigUrl" : options_.config) << "\n";
      return kCheckCouldNotStart;
    }
    keyInserted_ = Callc(u"is_specific_key_insert", ScriptValue::String(u"2F1A0305")).boolValue() ||
                   Callc(u"is_specific_key_insert", ScriptValue::String(u"")).boolValue();
    keyType_ = Platform::WideToUtf8(
        Assistant::Settings().GetString(Assistant::kSettingsSection, u"KeyType", u""));

    // The page's check-all refuses to run without a network or a configuration.
    ScriptValue internet = Callc(u"get_internet_state", ScriptValue());
    if (internet.intValue() == 0) {
      ClearBar();
      err_ << "tavrelctl: " << kNoNetwork << " (the network does not answer)\n";
      return kCheckCouldNotStart;
    }
    if (!Callc(u"is_config_loaded", ScriptValue()).boolValue()) {
      ClearBar();
      err_ << "tavrelctl: the configuration is empty\n";
      return kCheckCouldNotStart;
    }

    CheckAll();
    if (options_.fix) FixAll();
    ClearBar();
    Report(out);
    return InOrder() ? kCheckInOrder : kCheckNotInOrder;
  }

  void CheckAll() {
    for (auto& [row, item] : items_) {
      item.row = row;
      if (!Examined(item)) item.state = "skipped";
    }
    const size_t steps = std::size(kCategories) + Examinable();
    size_t step = 0;
    for (const Category& c : kCategories) {
      Status(std::string("正在检测 ") + c.name, 100 * step / steps);
      ScriptValue r = Async(u"do_check", ScriptValue::String(Platform::Utf8ToWide(c.type)));
      const bool good = r.isBool() && r.boolValue();
      categories_.push_back({&c, good ? "ok" : "bad", good ? c.good : c.bad});
      ++step;
    }
    for (auto& [row, item] : items_) {
      if (!Examined(item)) continue;
      Status("正在检测 " + Name(item), 100 * step / steps);
      SetItemStatus(item, Async(u"do_check", ScriptValue::Int(row)), "ok", "bad");
      ++step;
    }
    Status("检测完成", 100);
  }

  void FixAll() {
    std::vector<CategoryResult*> categories;
    for (auto& c : categories_)
      if (c.state == "bad" && c.category->repairable) categories.push_back(&c);
    std::vector<ItemResult*> items;
    for (auto& [row, item] : items_)
      if (item.state == "bad") items.push_back(&item);
    const size_t steps = std::max<size_t>(1, categories.size() + items.size());
    size_t step = 0;
    for (CategoryResult* c : categories) {
      Status(std::string("正在修复 ") + c->category->name, 100 * step / steps);
      const ScriptValue type = ScriptValue::String(Platform::Utf8ToWide(c->category->type));
      Callc(u"do_fix", type);
      ScriptValue r = Callc(u"do_check", type);
      const bool good = r.isBool() && r.boolValue();
      c->state = good ? "fixed" : "failed";
      c->detail = good ? c->category->good : c->category->bad;
      ++step;
    }
    for (ItemResult* item : items) {
      Status("正在安装 " + Name(*item), 100 * step / steps);
      Async(u"do_install", ScriptValue::Int(item->row));
      SetItemStatus(*item, Async(u"do_check", ScriptValue::Int(item->row)), "fixed", "failed");
      Status(item->status == 0 ? "安装成功" : "安装失败", 100 * step / steps);
      ++step;
    }
    // Fix-all never repairs these two, but a repair before them (the hosts
    // file) may have put them in order: the run's answer is the PC as it is
    // at the end, so they are looked at once more.
    for (auto& c : categories_) {
      if (c.state != "bad" || c.category->repairable) continue;
      ScriptValue r =
          Async(u"do_check", ScriptValue::String(Platform::Utf8ToWide(c.category->type)));
      if (r.isBool() && r.boolValue()) {
        c.state = "fixed";
        c.detail = c.category->good;
      }
    }
    Status("修复完成", 100);
  }

  static void SetItemStatus(ItemResult& item, const ScriptValue& answer, const char* good,
                            const char* bad) {
    item.status = answer.isInt() ? answer.intValue() : -1;
    item.state = item.status == 0 ? good : bad;
  }

  // Key software is examined only when its row is selected (the first two
  // rows are), or when no key is inserted and it is for the configured key.
  bool Examined(const ItemResult& item) const {
    std::string cls = Attribute(item, "cls");
    std::transform(cls.begin(), cls.end(), cls.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (cls != "key") return true;  // the page compares it in any letter case
    if (item.row == 0 || item.row == 1) return true;
    return !keyInserted_ && Attribute(item, "type") == keyType_;
  }
  size_t Examinable() const {
    return size_t(std::count_if(items_.begin(), items_.end(),
                                [this](const auto& i) { return Examined(i.second); }));
  }
  static std::string Attribute(const ItemResult& item, const std::string& name) {
    auto it = item.attributes.find(name);
    return it == item.attributes.end() ? "" : it->second;
  }
  static std::string Name(const ItemResult& item) {
    std::string name = Attribute(item, "name");
    return name.empty() ? "#" + std::to_string(item.row) : name;
  }

  bool InOrder() const {
    for (const auto& c : categories_)
      if (c.state != "ok" && c.state != "fixed") return false;
    for (const auto& [row, item] : items_)
      if (item.state != "ok" && item.state != "fixed" && item.state != "skipped") return false;
    return true;
  }

  void Report(std::ostream& out) const {
    if (options_.json) {
      json doc{{"categories", json::array()}, {"items", json::array()}};
      for (const auto& c : categories_)
        doc["categories"].push_back({{"name", c.category->type},
                                     {"state", c.state},
                                     {"detail", c.detail},
                                     {"title", c.category->name}});
      for (const auto& [row, item] : items_) {
        json i{{"row", row}, {"name", Name(item)}, {"state", item.state}};
        if (item.status >= 0) {
          i["status"] = item.status;
          i["detail"] = ItemText(item.status);
        }
        doc["items"].push_back(std::move(i));
      }
      if (!questions_.empty()) {
        doc["questions"] = json::array();
        for (const auto& q : questions_)
          doc["questions"].push_back({{"text", q.text}, {"answer", q.answer}});
      }
      out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      return;
    }
    out << Pad("CATEGORY", 15) << Pad("NAME", 22) << Pad("STATE", 8) << "DETAIL\n";
    for (const auto& c : categories_)
      out << Pad(c.category->type, 15) << Pad(c.category->name, 22) << Pad(c.state, 8) << c.detail
          << "\n";
    if (!items_.empty()) {
      size_t width = 6;
      for (const auto& [row, item] : items_) width = std::max(width, Columns(Name(item)) + 2);
      out << "\n" << Pad("ROW", 5) << Pad("ITEM", width) << Pad("STATE", 8) << "DETAIL\n";
      for (const auto& [row, item] : items_)
        out << Pad(std::to_string(row), 5) << Pad(Name(item), width) << Pad(item.state, 8)
            << (item.status >= 0 ? ItemText(item.status) : "") << "\n";
    }
    for (const auto& q : questions_) out << "\nquestion: " << Gist(q.text) << " -> " << q.answer;
    if (!questions_.empty()) out << "\n";
    out << "\n" << (InOrder() ? "everything is in order" : "not everything is in order") << "\n";
  }

  // The page functions the program calls: item attributes fill the rows,
  // texts and download progress go to the status line.
  void OnPageEvent(const json& e) {
    if (e.value("event", "") != "callout") return;
    const std::string fn = e.value("fn", "");
    const json args = e.value("args", json::array());
    auto text = [&](size_t i) {
      return i < args.size() && args[i].contains("v") && args[i]["v"].is_string()
                 ? args[i]["v"].get<std::string>()
                 : std::string();
    };
    auto number = [&](size_t i) {
      return i < args.size() && args[i].contains("v") && args[i]["v"].is_number_integer()
                 ? args[i]["v"].get<int64_t>()
                 : int64_t(-1);
    };
    if (fn == "setItemInfo") {
      const int64_t row = number(0);
      if (row >= 0 && row <= INT32_MAX) items_[int32_t(row)].attributes[text(1)] = text(2);
    } else if (fn == "setHtmlItemText" && text(0) == "info") {
      Status(text(1), percent_);
    } else if (fn == "setProgress" && args.size() >= 2) {
      const int64_t p = std::clamp<int64_t>(number(1), 0, 100);
      Draw(status_ + " (" + std::to_string(p) + "%)", percent_);
    }
  }

  void Status(const std::string& text, size_t percent = 0) {
    status_ = text;
    percent_ = percent;
    Draw(text, percent);
  }

  void Draw(const std::string& text, size_t percent) {
    if (!options_.progress) return;
    constexpr size_t kWidth = 30;
    const size_t filled = std::min(kWidth, kWidth * percent / 100);
    err_ << "\r\033[K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
         << (percent < 10    ? "  "
             : percent < 100 ? " "
                             : "")
         << percent << "% " << text << std::flush;
    drawn_ = true;
  }

  void ClearBar() {
    if (!drawn_) return;
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  ScriptValue Callc(UI::WStringView method, const ScriptValue& arg) {
    ScriptValue result;
    UI::CallcHandler(&result, &host_, ScriptValue::String(UI::WString(method)), arg, ScriptValue(),
                     ScriptValue(), ScriptValue());
    return result;
  }

  // As the page runs it: on the asyncallc worker, this thread serving the
  // messages (page functions, the answer) until the answer arrives.
  ScriptValue Async(UI::WStringView method, const ScriptValue& arg) {
    auto callback = std::make_shared<AnswerCallback>();
    UI::AsyncCallC(&host_, ScriptValue::Object(callback), ScriptValue::String(UI::WString(method)),
                   arg, ScriptValue(), ScriptValue(), ScriptValue());
    while (!callback->delivered && UI::PendingAsyncTasks() > 0) {
      Platform::Message msg;
      if (!MessageLoop::GetMessage(&msg)) break;
      MessageLoop::Dispatch(msg);
    }
    return callback->answer;
  }

  const CheckOptions& options_;
  std::ostream& err_;
  UI::HeadlessHost host_;
  bool keyInserted_ = false;
  std::string keyType_;
  std::vector<CategoryResult> categories_;
  std::map<int32_t, ItemResult> items_;
  std::vector<Question> questions_;
  std::string status_;
  size_t percent_ = 0;
  bool drawn_ = false;
};

int AnswerOf(const std::string& word) {
  std::string w = word;
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  return w == "yes" ? Platform::IDYES : w == "no" ? Platform::IDNO : Platform::IDOK;
}

}  // namespace

std::string PadToColumns(const std::string& text, size_t columns) {
  const size_t used = Columns(text);
  return text + std::string(used < columns ? columns - used : 1, ' ');
}

std::string ConfigSourceOf(const std::string& value) {
  auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
  const bool http = value.size() >= 4 && lower(value[0]) == 'h' && lower(value[1]) == 't' &&
                    lower(value[2]) == 't' && lower(value[3]) == 'p';
  const bool windows = (value.size() >= 2 && value[1] == ':') || value.find('\\') == 0;
  if (value.empty() || http || windows) return value;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(value, ec);
  return ec ? value : p.lexically_normal().string();
}

int RunCheck(Platform::EmulatedPlatform& platform, const CheckOptions& options, std::ostream& out,
             std::ostream& err) {
  Platform::Platform::SetCurrent(&platform);
  int code;
  {
    Assistant::CAssistantApp assistant;
    Assistant::SetSettings(u"Kestrane", assistant.ApplicationName());
    // The start-up steps the page's calls rely on, as the assistant makes them.
    Platform::ComInitialize();
    Assistant::KeyLibraryState = assistant.BindKeyAssist();
    assistant.KeyModels().Tn1().LoadSupportFrom(Assistant::kSupportLibrary);
    assistant.KeyModels().Tn1().UnloadSupport();

    CheckRun run(options, err);
    auto observer = [&run](const Platform::DialogRequest& r, int answer) {
      run.OnQuestion(r, answer);
    };
    if (options.yes) {
      platform.SetDialogs(std::make_unique<YesDialogs>(observer));
    } else {
      Platform::DialogsOptions dialogs = Platform::DialogsOptionsFromEnvironment();
      if (!options.answers.empty()) {
        // Given answers only: a question beyond them is answered no.
        dialogs.answers.clear();
        for (const auto& a : options.answers) dialogs.answers.push_back(AnswerOf(a));
        dialogs.scriptedOnly = true;
      }
      dialogs.observer = observer;
      platform.SetDialogs(Platform::CreateDialogs(std::move(dialogs)));
    }
    UI::Routes::SetConfigSourceOverride(Platform::Utf8ToWide(options.config));
    code = run.Run(out);
    UI::Routes::SetConfigSourceOverride(u"");
    // The worker of the last call ends before the application does.
    for (int i = 0; i < 500 && UI::PendingAsyncTasks() > 0; ++i) {
      Platform::Message msg;
      while (MessageLoop::PeekMessage(&msg)) MessageLoop::Dispatch(msg);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Platform::ComUninitialize();
  }
  // A probe or loader given up on may still be ending its cancelled transfer.
  Network::WaitForBoundedWork(std::chrono::seconds(5));
  Platform::Platform::SetCurrent(nullptr);
  return code;
}

}  // namespace Kestrane::Tools
