// The page host: serves the pages from a loopback HTTP server, shows them in
// a browser window (Chromium in app mode over its DevTools pipe) and runs
// the bridge between the page's external object and the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/assistant_app.h"
#include "bridge/bs_dialog.h"

namespace Kestrane::UI {

class PageConnection;
class BrowserWindow;

// The call handler the creation record carries (CallcHandler).
using PageCallHandler = void (*)(ScriptValue* result, IBSDialog* host, const ScriptValue& method,
                                 const ScriptValue& a1, const ScriptValue& a2,
                                 const ScriptValue& a3, const ScriptValue& a4);

// The registered-message handler the creation record may carry: told of the
// window's closing (0x10, 0, 0) and of menu commands (0x111, 0, id).
using RegisteredMessageHandler = intptr_t (*)(uint32_t message, uintptr_t first, intptr_t second);

// Where and how the window is shown; not part of the creation record.
struct PageHostEnvironment {
  std::string browser;     // host path of Chromium; empty: no window, the address is announced
  bool headless = false;   // no display: the browser runs without a window
  std::string profileDir;  // the browser's profile folder, one per process
  // Told the page's address when no window shows it to the user.
  std::function<void(const std::string& address)> announce;
};

class CBSDialog final : public CBSDialogBase, public Assistant::PageHostWindow {
 public:
  // Null when the record's size is not 64 or the server cannot listen.
  static std::unique_ptr<CBSDialog> Create(const Assistant::PageHostParams& params,
                                           const PageHostEnvironment& env);
  ~CBSDialog() override;

  uintptr_t GetHostWindow() override;
  void ResizeToContent(int32_t width, int32_t height) override;
  void ShowHostWindow(int command) override;
  // WM_CLOSE: the window goes, the host leaves the live host list (the last
  // one posts quit to the calling thread).
  void DestroyWindow() override;
  // The user closed the window (WM_CLOSE): it is destroyed, then the
  // registered-message handler is told.
  void CloseWindow();

  // The first page's address, carrying the session token.
  std::string PageAddress() const;
  // "http://127.0.0.1:PORT"
  std::string Origin() const;
  const std::string& Token() const;
  // Whether a page is connected (call-outs can run).
  bool HasDocument() const;
  // The normalised address of the current document; empty before the first.
  std::string CurrentAddress() const;
  // The last size and show command given to the window.
  std::pair<int32_t, int32_t> LastSize() const { return lastSize_; }
  int LastShowCommand() const { return lastShow_; }
  int CentredCount() const { return centred_; }

  // Hosts created and not yet destroyed.
  static size_t LiveHosts();

  // Everything from the last "#" removed, lower case, no trailing slash.
  static std::string NormaliseAddress(std::string address);

 protected:
  int32_t CallOnUi(WStringView name, const std::vector<ScriptValue>& args,
                   ScriptValue* result) override;
  int32_t SetVariableOnUi(WStringView name, const ScriptValue& value) override;
  int32_t GetVariableOnUi(WStringView name, ScriptValue* result) override;
  int32_t ExecOnUi(WStringView text) override;
  int32_t NewObjectOnUi(WStringView name, ScriptObjectRef* result) override;

 private:
  friend class PageConnection;
  CBSDialog() = default;
  bool Init(const Assistant::PageHostParams& params, const PageHostEnvironment& env);
  // On the user-interface thread.
  void OnElementEvent(const std::string& id);
  void OnDocumentComplete(const std::string& url);
  void OnPageSize();
  // Centres the window if the first document asked for it and the page has
  // reported its screen.
  void CentreOnceSized();
  uint32_t WindowStyle() const;

  std::shared_ptr<PageConnection> conn_;
  std::unique_ptr<BrowserWindow> window_;
  PageCallHandler handler_ = nullptr;
  RegisteredMessageHandler messageHandler_ = nullptr;
  int32_t sizingMode_ = 1;
  int32_t maxWidth_ = 0;
  int32_t maxHeight_ = 0;
  bool captioned_ = false;
  int32_t pageResource_ = 0;
  WString pageResourceName_;
  WString startUrl_;
  WString title_;
  std::string currentAddress_;
  std::string firstPath_;
  bool destroyed_ = false;
  std::pair<int32_t, int32_t> lastSize_{0, 0};
  int lastShow_ = 0;
  int centred_ = 0;
  bool centrePending_ = false;
};

}  // namespace Kestrane::UI
