#include "bridge/cbs_dialog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "bridge/async_call.h"
#include "bridge/browser_window.h"
#include "bridge/page_connection.h"
#include "platform/debug_output.h"
#include "platform/message_loop.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

namespace {

constexpr uint32_t WS_BORDER = 0x00800000;
constexpr uint32_t kHostFlags = 0x40001;  // DOCHOSTUIFLAG_DIALOG | DOCHOSTUIFLAG_THEME
constexpr uint32_t DOCHOSTUIFLAG_SCROLL_NO = 0x8;

std::mutex g_liveLock;
std::vector<CBSDialog*> g_live;

// The origin (scheme://host[:port]) of an address, lower case; empty when it has none.
std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  return Platform::AsciiLower(std::string_view(url).substr(0, end));
}

}  // namespace

std::unique_ptr<CBSDialog> CBSDialog::Create(const Assistant::PageHostParams& params,
                                             const PageHostEnvironment& env) {
  if (params.size != Assistant::kPageHostParamsSize) return nullptr;
  std::unique_ptr<CBSDialog> host(new CBSDialog());
  if (!host->Init(params, env)) return nullptr;
  return host;
}

bool CBSDialog::Init(const Assistant::PageHostParams& params, const PageHostEnvironment& env) {
  sizingMode_ = params.sizingMode;
  maxWidth_ = std::max(params.width, 0);
  maxHeight_ = std::max(params.height, 0);
  captioned_ = params.captioned;
  pageResource_ = params.pageResource;
  pageResourceName_ = params.pageResourceName;
  startUrl_ = params.startUrl;
  title_ = params.title;
  handler_ = reinterpret_cast<PageCallHandler>(params.callHandler);
  messageHandler_ = reinterpret_cast<RegisteredMessageHandler>(params.registeredMessageHandler);

  // What the window shows: the page resource by name, else by number, else
  // the start address.
  std::string admitted;
  std::string startAddress;
  if (!pageResourceName_.empty()) {
    firstPath_ = "/res/" + Platform::WideToUtf8(pageResourceName_);
  } else if (pageResource_ != 0) {
    firstPath_ = "/res/" + std::to_string(pageResource_);
  } else {
    startAddress = Platform::WideToUtf8(startUrl_);
    admitted = OriginOf(startAddress);
  }
  conn_ = std::make_shared<PageConnection>(this, uiThread());
  if (!conn_->Listen(admitted)) return false;
  {
    std::lock_guard g(g_liveLock);
    g_live.push_back(this);
  }

  const std::string address = PageAddress();
  if (!env.browser.empty()) {
    BrowserWindow::Options options;
    options.program = env.browser;
    options.profileDir = env.profileDir;
    options.headless = env.headless;
    options.width = maxWidth_;
    options.height = maxHeight_;
    options.url = address;
    if (firstPath_.empty()) options.injectScript = conn_->shim_;
    std::weak_ptr<PageConnection> weak = conn_;
    Platform::QueueRef ui = uiThread();
    // The window was closed: as WM_CLOSE, on the user-interface thread.
    options.onClosed = [weak, ui] {
      MessageLoop::Post(ui, [weak] {
        if (auto conn = weak.lock())
          if (conn->host_) conn->host_->CloseWindow();
      });
    };
    if (BrowserWindow::Start(options, &window_) != Platform::ERROR_SUCCESS) window_.reset();
  }
  if ((!window_ || env.headless) && env.announce) env.announce(address);
  return true;
}

CBSDialog::~CBSDialog() { DestroyWindow(); }

std::string CBSDialog::Origin() const { return conn_ ? conn_->origin_ : std::string(); }
const std::string& CBSDialog::Token() const { return conn_->token_; }
bool CBSDialog::HasDocument() const { return conn_ && conn_->HasDocument(); }
std::string CBSDialog::CurrentAddress() const { return currentAddress_; }

std::string CBSDialog::PageAddress() const {
  if (!conn_) return {};
  if (firstPath_.empty()) return Platform::WideToUtf8(startUrl_);
  return conn_->origin_ + firstPath_ + "?t=" + conn_->token_;
}

size_t CBSDialog::LiveHosts() {
  std::lock_guard g(g_liveLock);
  return g_live.size();
}

std::string CBSDialog::NormaliseAddress(std::string address) {
  size_t hash = address.rfind('#');
  if (hash != std::string::npos) address.erase(hash);
  address = Platform::AsciiLower(address);
  // A plain file path is shown as a file URL.
  if (address.size() > 2 && std::isalpha(static_cast<unsigned char>(address[0])) &&
      address[1] == ':') {
    std::replace(address.begin(), address.end(), '\\', '/');
    address = "file:///" + address;
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

void CBSDialog::DestroyWindow() {
  if (destroyed_) return;
  destroyed_ = true;
  conn_->Close();
  // Asynchronous calls still running may call into this host: they fail at
  // once now, and are waited for (briefly) so none outlives it.
  MessageLoop::ServeSentUntil([] { return PendingAsyncTasks() == 0; }, std::chrono::seconds(10),
                              std::chrono::milliseconds(20));
  window_.reset();
  // Server threads may be sending to this thread; keep serving them while
  // the server stops.
  std::atomic<bool> stopped{false};
  Platform::QueueRef ui = MessageLoop::CurrentQueue();
  std::thread stopper([&] {
    conn_->Stop();
    stopped = true;
    MessageLoop::Wake(ui);
  });
  MessageLoop::ServeSentUntil([&] { return stopped.load(); }, std::chrono::hours(1),
                              std::chrono::milliseconds(20));
  stopper.join();
  bool last;
  {
    std::lock_guard g(g_liveLock);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
    last = g_live.empty();
  }
  if (last) MessageLoop::PostQuit(0);
}

void CBSDialog::CloseWindow() {
  if (destroyed_) return;
  DestroyWindow();
  if (messageHandler_) messageHandler_(0x10, 0, 0);
}

uintptr_t CBSDialog::GetHostWindow() { return destroyed_ ? 0 : reinterpret_cast<uintptr_t>(this); }

uint32_t CBSDialog::WindowStyle() const {
  uint32_t style = captioned_ ? 0x90CA0088u : 0x900A0008u;
  if (sizingMode_ == 0) style |= 0x50000u;  // WS_THICKFRAME | WS_MAXIMIZEBOX
  return style;
}

void CBSDialog::ResizeToContent(int32_t width, int32_t height) {
  const PageConnection::PageSize page = conn_->Size();
  const bool fromPage = width <= 0 || height <= 0;
  if (width <= 0) width = page.bodyW;
  if (height <= 0) height = page.bodyH;
  if (WindowStyle() & WS_BORDER) height += (kHostFlags & DOCHOSTUIFLAG_SCROLL_NO) ? 28 : 20;
  if (maxWidth_ > 0) width = std::min(width, maxWidth_);
  if (maxHeight_ > 0) height = std::min(height, maxHeight_);
  lastSize_ = {width, height};
  // The browser's own frame is outside the page: the window grows by it.
  // A report the page made about a window of another size is stale: the
  // window changed since, and the page reports again.
  if (window_)
    window_->Resize(width + page.frameW, height + page.frameH, fromPage ? page.outerW : 0,
                    fromPage ? page.outerH : 0);
}

void CBSDialog::ShowHostWindow(int command) {
  lastShow_ = command;
  if (window_) window_->Show(command);
}

void CBSDialog::OnElementEvent(const std::string& id) {
  if (destroyed_) return;
  if (id == "ui_quit") {
    MessageLoop::PostQuit(0);
  } else if (id == "ui_maximize") {
    ShowHostWindow(3);
  } else if (id == "ui_restore") {
    ShowHostWindow(9);
  } else if (id == "ui_minimize") {
    ShowHostWindow(6);
  } else if (id != "ui_close" && id != "ui_menu") {
    return;  // not an element the host binds
  }
  // ui_close is the dialog's cancel action, which does nothing here; ui_menu
  // has no menu in this program.
  if (handler_) {
    ScriptValue ignored;
    handler_(&ignored, this, ScriptValue::String(u"ui_notify"),
             ScriptValue::String(Platform::Utf8ToWide(id)), {}, {}, {});
  }
}

void CBSDialog::OnDocumentComplete(const std::string& url) {
  if (destroyed_) return;
  if (sizingMode_ == 1) ResizeToContent(-1, -1);
  // The first document centres the window on the screen its page reports.
  // The page's size report travels apart from this one and may come later:
  // then that report centres it.
  if (currentAddress_.empty()) centrePending_ = true;
  CentreOnceSized();
  currentAddress_ = NormaliseAddress(url);
  Platform::Platform::Current().debugOutput().Write(u"_onNavagateComplete " +
                                                    Platform::Utf8ToWide(url));
}

void CBSDialog::OnPageSize() {
  if (destroyed_) return;
  if (sizingMode_ == 1) ResizeToContent(-1, -1);
  CentreOnceSized();
}

void CBSDialog::CentreOnceSized() {
  if (!centrePending_) return;
  const PageConnection::PageSize page = conn_->Size();
  if (page.screenW <= 0 || page.screenH <= 0) return;  // no report yet
  centrePending_ = false;
  ++centred_;
  if (window_) window_->Centre(page.screenW, page.screenH);
}

int32_t CBSDialog::CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                            ScriptValue* result) {
  json a = json::array();
  for (const auto& v : args) a.push_back(Tagged(v));
  return conn_->Callout(json{{"op", "call"}, {"name", Platform::WideToUtf8(name)}, {"args", a}},
                        result);
}

int32_t CBSDialog::SetVariableOnUi(WStringView name, const ScriptValue& value) {
  return conn_->Callout(
      json{{"op", "set"}, {"name", Platform::WideToUtf8(name)}, {"value", Tagged(value)}}, nullptr);
}

int32_t CBSDialog::GetVariableOnUi(WStringView name, ScriptValue* result) {
  return conn_->Callout(json{{"op", "get"}, {"name", Platform::WideToUtf8(name)}}, result);
}

int32_t CBSDialog::ExecOnUi(WStringView text) {
  return conn_->Callout(json{{"op", "exec"}, {"text", Platform::WideToUtf8(text)}}, nullptr);
}

int32_t CBSDialog::NewObjectOnUi(WStringView name, ScriptObjectRef* result) {
  ScriptValue made;
  int32_t status = conn_->Callout(json{{"op", "new"}, {"name", Platform::WideToUtf8(name)}}, &made);
  if (status < 0) return status;
  if (!made.isObject()) return DISP_E_TYPEMISMATCH;
  *result = made.objectValue();
  return status;
}

}  // namespace Kestrane::UI
