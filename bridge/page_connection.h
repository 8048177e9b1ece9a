// The page connection behind a page host: the loopback server and its
// request checks, the page's callc conversations and the call-outs the
// program makes into the page. Internal to the bridge; callers use CBSDialog.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/cbs_dialog.h"
#include "bridge/script_json.h"
#include "platform/message_loop.h"
#include "platform/websocket.h"

namespace Kestrane::UI {

// A tagged value as the plain JSON the requests are built of.
nlohmann::json Tagged(const ScriptValue& v);
// A JSON answer with the given status.
void Reply(httplib::Response& res, int status, const nlohmann::json& body);
// The value of one parameter of an address's query; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name);

// One call-out waiting for the page's answer.
struct PendingCall {
  int64_t id = 0;
  nlohmann::json request;
  bool onStream = false;
  bool done = false;
  int32_t status = E_FAIL_RESULT;
  nlohmann::json value;
};

// One callc conversation: the call-outs to hand to the page inside it, then
// its final answer.
struct Conversation {
  int64_t id = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<nlohmann::json> calls;
  bool finished = false;
  nlohmann::json final;
};

// An object of the page (a callback), reached through call-outs.
class PageObject final : public ScriptObject {
 public:
  PageObject(std::weak_ptr<PageConnection> conn, int64_t ref) : conn_(std::move(conn)), ref_(ref) {}
  ~PageObject() override;
  int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue* result) override;
  int32_t PutMember(WStringView name, const ScriptValue& value) override;
  int64_t Handle() const override { return ref_; }

 private:
  std::weak_ptr<PageConnection> conn_;
  int64_t ref_;
};

// The state shared by the server's threads and the user-interface thread.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  PageConnection(CBSDialog* host, Platform::QueueRef ui);

  bool Listen(const std::string& admittedOrigin);
  void Stop();
  void Close();

  // A call-out on the user-interface thread: offered inside the innermost
  // open callc conversation, else on the event stream; waits (serving sent
  // messages) for the page's answer.
  int32_t Callout(nlohmann::json request, ScriptValue* result);
  bool HasDocument() {
    std::lock_guard g(lock_);
    return !owner_.empty() && !closed_;
  }
  ScriptObjectRef Resolve(int64_t ref);
  // The program holds the page's object no more: the page may forget it.
  void ReleaseObject(int64_t ref);

  CBSDialog* host_;
  Platform::QueueRef ui_;
  std::string token_;
  int port_ = 0;
  int wsPort_ = 0;  // the call-out stream as a WebSocket; 0 when it could not listen
  std::string origin_;
  std::string admitted_;
  std::string shim_;
  // Last reported body and screen size and window frame.
  // The page's last report of its size, taken as a whole.
  struct PageSize {
    int32_t bodyW = 0, bodyH = 0;      // the body's scroll size
    int32_t screenW = 0, screenH = 0;  // the screen's work area
    int32_t frameW = 0, frameH = 0;    // the window around the page
    int32_t outerW = 0, outerH = 0;    // the window when the page measured
  };
  PageSize Size() const {
    std::lock_guard g(sizeLock_);
    return size_;
  }
  mutable std::mutex sizeLock_;
  PageSize size_;

 private:
  bool CheckRequest(const httplib::Request& req, httplib::Response& res);
  bool Admit(const std::string& page);
  void PageGone(const std::string& page);
  void ServeResource(const httplib::Request& req, httplib::Response& res);
  void OnCallc(const std::string& page, const nlohmann::json& body, httplib::Response& res);
  void OnContinue(const std::string& page, const nlohmann::json& body, httplib::Response& res);
  void OnAsync(const nlohmann::json& body, httplib::Response& res);
  void OnEvents(const std::string& page, httplib::Response& res);
  // The call-out stream over a WebSocket: admission, the thread that sends the
  // call-outs, the page's results, and the end of the connection.
  int AdmitSocket(const Platform::WebSocketRequest& req);
  void SocketOpened(const std::shared_ptr<Platform::WebSocketConnection>& conn,
                    const Platform::WebSocketRequest& req);
  void SocketMessage(Platform::WebSocketConnection& conn, const std::string& text);
  void SocketClosed(Platform::WebSocketConnection& conn);
  void Pump(std::shared_ptr<Platform::WebSocketConnection> conn, std::string page,
            std::shared_ptr<std::atomic<bool>> ended);
  int ApplyResults(const nlohmann::json& results, std::string* error);
  nlohmann::json Await(const std::shared_ptr<Conversation>& conv);
  bool ReadArgs(const nlohmann::json& body, size_t count, std::vector<ScriptValue>* out,
                std::string* error);
  // On the user-interface thread.
  void RunCallc(const std::shared_ptr<Conversation>& conv, std::vector<ScriptValue> args);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::unique_ptr<Platform::WebSocketServer> sockets_;
  struct Pumper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex pumpLock_;
  std::vector<Pumper> pumps_;

  std::mutex lock_;
  std::condition_variable cv_;       // owner changes, stream events
  std::atomic<bool> closed_{false};  // written under lock_
  std::string owner_;                // the page that drives the host
  int ownerStreams_ = 0;
  std::chrono::steady_clock::time_point ownerSeen_;
  std::deque<nlohmann::json> stream_;  // call-outs for the event stream
  std::map<int64_t, std::shared_ptr<PendingCall>> pending_;
  std::vector<std::shared_ptr<Conversation>>
      open_;  // conversations whose handler runs, innermost last
  std::map<int64_t, std::shared_ptr<Conversation>> convs_;
  std::map<int64_t, std::weak_ptr<PageObject>> objects_;
  // Open sockets: their page and the flag that ends their pump.
  std::map<Platform::WebSocketConnection*,
           std::pair<std::string, std::shared_ptr<std::atomic<bool>>>>
      sockets_open_;
  int64_t nextId_ = 0;
};

}  // namespace Kestrane::UI
