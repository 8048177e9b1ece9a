/*
 * Carries the host's queued call-out events to the page that owns the bridge, and takes the page's
 * answers back over a WebSocket. Events wait in one shared queue guarded by lock_. An event-stream
 * response, or a pump thread per socket, waits on cv_, takes the whole queue and writes it. On a
 * failed write it puts the unsent events back at the front, in order, for the page's next stream.
 * ownerStreams_ counts the owner's open streams, and PageGone runs when the last one ends.
 */
#include <algorithm>

#include "bridge/page_connection.h"
#include "platform/bounded_json.h"

namespace Kestrane::UI {

using json = nlohmann::json;
using Platform::MessageLoop;

namespace {

constexpr auto kHeartbeat = std::chrono::milliseconds(1000);

}  // namespace

void PageConnection::OnEvents(const std::string& page, httplib::Response& res) {
  {
    std::lock_guard g(lock_);
    ++ownerStreams_;
  }
  // The provider and done callbacks hold a shared pointer to this object, so it lives as long as
  // the server keeps the response going.
  auto self = shared_from_this();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [self, page](size_t, httplib::DataSink& sink) {
        std::deque<json> events;
        {
          std::unique_lock g(self->lock_);
          // Waits at most one heartbeat and wakes early when the connection closes, another page
          // becomes owner or events arrive.
          self->cv_.wait_for(g, kHeartbeat, [&] {
            return self->closed_ || self->owner_ != page || !self->stream_.empty();
          });
          // A closed connection or a page that is no longer the owner ends the response with
          // sink.done(), which the page's EventSource sees as the stream closing.
          if (self->closed_ || self->owner_ != page) {
            g.unlock();
            sink.done();
            return true;
          }
          // Swapping takes every queued event at once and leaves the shared queue empty, so the
          // host can refill it while this batch is written outside the lock.
          events.swap(self->stream_);
        }
        std::string text;
        for (const auto& e : events)
          text += "data: " + e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
        // EventSource ignores this comment line, but writing it lets a closed connection be found
        // within about a heartbeat even when nothing is queued.
        if (text.empty()) text = ":\n\n";  // a write to a page that went away fails
        if (!sink.write(text.data(), text.size())) {
          // Not delivered: they go back for the next stream of this page.
          std::lock_guard g(self->lock_);
          // Walking backwards keeps the batch's order ahead of anything queued since. With a batch
          // [a, b] and the queue now [c], pushing b then a gives [a, b, c].
          for (auto it = events.rbegin(); it != events.rend(); ++it) self->stream_.push_front(*it);
          return false;
        }
        return true;
      },
      [self, page](bool) {
        bool gone = false;
        {
          std::lock_guard g(self->lock_);
          // Only the owner's streams are counted down, and reaching zero means the owner has no
          // stream left.
          if (self->owner_ == page && --self->ownerStreams_ <= 0) gone = true;
        }
        if (gone) self->PageGone(page);
      });
}

void PageConnection::SocketOpened(const std::shared_ptr<Platform::WebSocketConnection>& conn,
                                  const Platform::WebSocketRequest& req) {
  // The page id is the p parameter the script puts on the socket address. The ended flag is shared
  // by the socket table and this socket's pump, so SocketClosed can stop the pump.
  const std::string page = QueryValue(req.target, "p");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(lock_);
    sockets_open_[conn.get()] = {page, ended};
    if (owner_ == page) ++ownerStreams_;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(pumpLock_);
  // Pumps of connections that ended are joined here, so the list stays short.
  pumps_.erase(std::remove_if(pumps_.begin(), pumps_.end(),
                              [](Pumper& p) {
                                if (!p.finished->load()) return false;
                                p.thread.join();
                                return true;
                              }),
               pumps_.end());
  // Each socket gets its own pump thread. The finished flag, set when Pump returns, lets a later
  // SocketOpened join it without waiting, while threads of live sockets stay listed.
  pumps_.push_back(Pumper{std::thread([this, conn, page, ended, finished] {
                            Pump(conn, page, ended);
                            finished->store(true);
                          }),
                          finished});
}

void PageConnection::Pump(std::shared_ptr<Platform::WebSocketConnection> conn, std::string page,
                          std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    std::deque<json> events;
    {
      std::unique_lock g(lock_);
      cv_.wait_for(g, kHeartbeat,
                   [&] { return closed_ || owner_ != page || ended->load() || !stream_.empty(); });
      // A socket whose page is not the owner, or one that SocketClosed marked ended, is closed by
      // its pump. The notify_all in SocketClosed wakes this wait for that.
      if (closed_ || owner_ != page || ended->load()) {
        g.unlock();
        conn->Close();
        return;
      }
      events.swap(stream_);
    }
    if (events.empty()) {
      // With nothing queued after a heartbeat, the pump pings, and a failed ping ends the pump.
      if (!conn->Ping()) return;  // a page that went away is noticed here
      continue;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (!conn->SendText(events[i].dump(-1, ' ', false, json::error_handler_t::replace))) {
        // Not delivered: they go back for the next stream of this page.
        std::lock_guard g(lock_);
        // Events before index i were sent. The rest go back to the front from the last down,
        // keeping their order: a batch of three failing at the second returns the second and third
        // ahead of newer events.
        for (size_t j = events.size(); j-- > i;) stream_.push_front(std::move(events[j]));
        return;
      }
    }
  }
}

void PageConnection::SocketMessage(Platform::WebSocketConnection&, const std::string& text) {
  // Anything that is not an object holding a results array or an async object is dropped without
  // an answer.
  json body = Platform::ParseBoundedJson(text);
  // A page that sends anything else gets nothing from it.
  if (!body.is_object()) return;
  std::string error;
  if (body.contains("results") && body["results"].is_array()) {
    ApplyResults(body["results"], &error);
  } else if (body.contains("async") && body["async"].is_object()) {
    // The page's tasks in the order it sent them: one reader per socket.
    httplib::Response ignored;
    // A socket message has no HTTP reply, so OnAsync writes into a response that is thrown away.
    OnAsync(body["async"], ignored);
  }
}

void PageConnection::SocketClosed(Platform::WebSocketConnection& conn) {
  std::string page;
  bool gone = false;
  {
    std::lock_guard g(lock_);
    auto it = sockets_open_.find(&conn);
    // A connection missing from the table, never registered or already removed, changes nothing.
    if (it == sockets_open_.end()) return;
    page = it->second.first;
    it->second.second->store(true);
    sockets_open_.erase(it);
    // The flag is stored and waiters notified under the lock, so the pump sees ended when it
    // wakes. PageGone runs outside the lock when the owner's count reaches zero.
    if (owner_ == page && --ownerStreams_ <= 0) gone = true;
    cv_.notify_all();
  }
  if (gone) PageGone(page);
}

}  // namespace Kestrane::UI
