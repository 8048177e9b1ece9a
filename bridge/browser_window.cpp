#include "bridge/browser_window.h"

#include <chrono>

#include "platform/bounded_json.h"
#include "platform/types.h"

namespace Kestrane::UI {

using json = nlohmann::json;

int32_t BrowserWindow::Start(const Options& options, std::unique_ptr<BrowserWindow>* out) {
  out->reset();
  std::unique_ptr<BrowserWindow> w(new BrowserWindow());
  w->onClosed_ = options.onClosed;
  w->profileDir_ = options.profileDir;
  // A folder that cannot be made shows as a browser that does not start.
  Platform::CreateBrowserProfile(options.profileDir);

  Platform::BrowserStartRequest request;
  request.program = options.program;
  // An app window (the page alone, no tabs or toolbar) is only made for a web
  // page: about:blank would give an ordinary tabbed window. The real page
  // comes over the pipe once its scripts are in place.
  request.arguments = {"--remote-debugging-pipe",
                       "--user-data-dir=" + options.profileDir,
                       "--no-first-run",
                       "--no-default-browser-check",
                       "--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--disable-gpu",
                       "--disable-extensions",
                       "--password-store=basic",
                       "--app=data:text/html,"};
  if (options.headless) request.arguments.push_back("--headless=new");
  // The sandbox refuses to run as root. The browser would then put a bar
  // about the flag above the page, which the user cannot act on; the test
  // mode is what keeps that bar away.
  if (Platform::RunsAsSuperUser()) {
    request.arguments.push_back("--no-sandbox");
    request.arguments.push_back("--test-type");
  }
  if (options.width > 0 && options.height > 0)
    request.arguments.push_back("--window-size=" + std::to_string(options.width) + "," +
                                std::to_string(options.height));
  int32_t rc = Platform::StartBrowser(request, &w->browser_);
  if (rc != Platform::ERROR_SUCCESS) return rc;
  w->reader_ = std::thread([raw = w.get()] { raw->ReadLoop(); });

  // The app window's page, then its window.
  json targets;
  for (int attempt = 0; attempt < 100 && w->targetId_.empty(); ++attempt) {
    targets = w->Call("Target.getTargets", json::object(), 10000);
    if (targets.is_null()) break;
    for (const auto& t : targets.value("targetInfos", json::array()))
      if (t.value("type", "") == "page") w->targetId_ = t.value("targetId", "");
    if (w->targetId_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (w->targetId_.empty()) return Platform::ERROR_NOT_READY;
  w->Call("Target.setDiscoverTargets", json{{"discover", true}});
  json win = w->Call("Browser.getWindowForTarget", json{{"targetId", w->targetId_}});
  if (win.is_object()) w->windowId_ = win.value("windowId", int64_t(0));

  json attached =
      w->Call("Target.attachToTarget", json{{"targetId", w->targetId_}, {"flatten", true}});
  std::string session = attached.is_object() ? attached.value("sessionId", "") : "";
  if (session.empty()) return Platform::ERROR_NOT_READY;
  // Scripts for new documents are only kept once the page domain is on.
  w->Call("Page.enable", json::object(), 5000, session);
  if (!options.injectScript.empty())
    w->Call("Page.addScriptToEvaluateOnNewDocument", json{{"source", options.injectScript}}, 5000,
            session);
  if (w->Call("Page.navigate", json{{"url", options.url}}, 10000, session).is_null())
    return Platform::ERROR_NOT_READY;
  *out = std::move(w);
  return Platform::ERROR_SUCCESS;
}

BrowserWindow::~BrowserWindow() {
  closedReported_ = true;  // an ending on purpose is not a closed window
  if (browser_) {
    Call("Browser.close", json::object(), 2000);
    browser_->Terminate();  // waits for the browser to end; the reader then sees the pipe's end
  }
  if (reader_.joinable()) reader_.join();
  browser_.reset();
  if (!profileDir_.empty()) Platform::RemoveBrowserProfile(profileDir_);
}

json BrowserWindow::Call(const std::string& method, const json& params, int timeoutMs,
                         const std::string& session) {
  int64_t id;
  {
    std::lock_guard guard(lock_);
    if (ended_ || !browser_) return nullptr;
    id = nextId_++;
  }
  json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  if (!browser_->Send(message.dump())) return nullptr;
  std::unique_lock guard(lock_);
  if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                    [&] { return ended_ || answers_.count(id); }))
    return nullptr;
  auto it = answers_.find(id);
  if (it == answers_.end()) return nullptr;
  json answer = std::move(it->second);
  answers_.erase(it);
  if (answer.contains("error")) return nullptr;
  return answer.value("result", json::object());
}

void BrowserWindow::SendNoWait(const std::string& method, const json& params) {
  int64_t id;
  {
    std::lock_guard guard(lock_);
    if (ended_ || !browser_) return;
    id = nextId_++;
    unawaited_.insert(id);
  }
  browser_->Send(json{{"id", id}, {"method", method}, {"params", params}}.dump());
}

void BrowserWindow::ReadLoop() {
  std::string text;
  while (browser_->Receive(&text)) {
    json message = Platform::ParseBoundedJson(text);
    if (!message.is_object()) continue;
    if (message.contains("id") && message["id"].is_number_integer()) {
      const int64_t id = message["id"].get<int64_t>();
      std::lock_guard guard(lock_);
      if (unawaited_.erase(id)) continue;
      answers_[id] = std::move(message);
      cv_.notify_all();
      continue;
    }
    const std::string method = message.value("method", "");
    if (method == "Target.targetCreated") {
      // A window of the browser's own (Ctrl+N, a pop-up, a link to a new
      // window) would be a browser on this profile beside the host: it goes.
      const json& info =
          message.value("params", json::object()).value("targetInfo", json::object());
      const std::string id = info.value("targetId", "");
      if (info.value("type", "") == "page" && !targetId_.empty() && id != targetId_)
        SendNoWait("Target.closeTarget", json{{"targetId", id}});
      continue;
    }
    if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
      const json& p = message.value("params", json::object());
      if (!targetId_.empty() && p.value("targetId", "") == targetId_) Closed();
    }
  }
  {
    std::lock_guard guard(lock_);
    ended_ = true;
    cv_.notify_all();
  }
  Closed();
}

void BrowserWindow::Closed() {
  if (closedReported_.exchange(true)) return;
  if (onClosed_) onClosed_();
}

std::string BrowserWindow::WindowState() {
  json bounds = Call("Browser.getWindowBounds", json{{"windowId", windowId_}});
  if (!bounds.is_object() || !bounds.contains("bounds")) return {};
  return bounds["bounds"].value("windowState", "");
}

void BrowserWindow::Show(int command) {
  requestedState_ = command == 6 || command == 3 ? command : 9;
  auto set = [this](const char* state) {
    Call("Browser.setWindowBounds",
         json{{"windowId", windowId_}, {"bounds", {{"windowState", state}}}});
  };
  if (command == 6) return set("minimized");
  // A minimised or maximised window is made normal before another state. A
  // window coming back from the task bar takes a moment; a maximise asked
  // for meanwhile would be lost.
  std::string now = WindowState();
  if (now == "normal" && command == 9) return;
  if (now != "normal") {
    set("normal");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (now == "minimized" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = WindowState();
    }
  }
  if (command == 3) set("maximized");
}

void BrowserWindow::Resize(int32_t width, int32_t height, int32_t whenWidth, int32_t whenHeight) {
  if (width <= 0 || height <= 0) return;
  // A size given to a maximised or minimised window would make it normal
  // again; it keeps its state, as a window sized by the system does. The
  // browser learns of a new state from the window manager a little later,
  // so the state last asked for counts too.
  if (requestedState_ != 9) return;
  json now = Call("Browser.getWindowBounds", json{{"windowId", windowId_}});
  if (!now.is_object() || !now.contains("bounds")) return;
  const json& b = now["bounds"];
  if (b.value("windowState", "normal") != "normal") return;
  auto near = [](int32_t a, int32_t b) { return a - b <= 1 && b - a <= 1; };
  if (whenWidth > 0 && whenHeight > 0 &&
      (!near(b.value("width", 0), whenWidth) || !near(b.value("height", 0), whenHeight)))
    return;
  Call("Browser.setWindowBounds",
       json{{"windowId", windowId_}, {"bounds", {{"width", width}, {"height", height}}}});
}

void BrowserWindow::Centre(int32_t screenWidth, int32_t screenHeight) {
  json bounds = Call("Browser.getWindowBounds", json{{"windowId", windowId_}});
  if (!bounds.is_object() || !bounds.contains("bounds")) return;
  int32_t w = bounds["bounds"].value("width", 0), h = bounds["bounds"].value("height", 0);
  Call("Browser.setWindowBounds", json{{"windowId", windowId_},
                                       {"bounds",
                                        {{"left", std::max(0, (screenWidth - w) / 2)},
                                         {"top", std::max(0, (screenHeight - h) / 2)}}}});
}

void BrowserWindow::MoveBy(int32_t dx, int32_t dy) {
  json bounds = Call("Browser.getWindowBounds", json{{"windowId", windowId_}});
  if (!bounds.is_object() || !bounds.contains("bounds")) return;
  int32_t left = bounds["bounds"].value("left", 0), top = bounds["bounds"].value("top", 0);
  Call("Browser.setWindowBounds",
       json{{"windowId", windowId_}, {"bounds", {{"left", left + dx}, {"top", top + dy}}}});
}

}  // namespace Kestrane::UI
