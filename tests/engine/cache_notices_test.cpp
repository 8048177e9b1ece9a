// The two cache-cleaning notices: their texts and title, and the guard that
// keeps a second notice of a kind from opening while one is up.
#include "engine/cache_notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dialogs.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

// Dialogs that stay open until the test lets them close, as a person who
// has not yet pressed OK.
class HeldDialogs final : public Dialogs {
 public:
  int Show(const DialogRequest& request) override {
    std::unique_lock lock(mutex_);
    shown_.push_back(request);
    ++open_;
    changed_.notify_all();
    bool closed = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    EXPECT_TRUE(closed) << "a notice was never let close";
    --open_;
    changed_.notify_all();
    return IDOK;
  }
  bool WaitOpen(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_ == count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<DialogRequest> Shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DialogRequest> shown_;
  int open_ = 0;
  bool released_ = false;
};

TEST(CacheNotices, ANoticeOpenKeepsASecondOfItsKindFromOpeningButNotTheOtherKind) {
  TestMachine m;
  m.MakeCurrent();
  auto owned = std::make_unique<HeldDialogs>();
  HeldDialogs* dialogs = owned.get();
  m.platform().SetDialogs(std::move(owned));

  bool sslShown = false, ieShown = false;
  std::thread ssl([&] { sslShown = Assistant::ShowSslCacheNotice(); });
  EXPECT_TRUE(dialogs->WaitOpen(1)) << "the SSL notice did not open";
  EXPECT_EQ(Assistant::SslCacheNoticeGuard.load(), 1);
  // Asked again while it is up (the thread that shows it serves other calls
  // meanwhile): skipped at once.
  EXPECT_FALSE(Assistant::ShowSslCacheNotice());
  std::thread ie([&] { ieShown = Assistant::ShowIeCacheNotice(); });
  EXPECT_TRUE(dialogs->WaitOpen(2)) << "the IE notice did not open beside the SSL one";
  EXPECT_FALSE(Assistant::ShowIeCacheNotice());
  dialogs->Release();
  ssl.join();
  ie.join();
  EXPECT_TRUE(sslShown);
  EXPECT_TRUE(ieShown);
  EXPECT_EQ(Assistant::SslCacheNoticeGuard.load(), 0);
  EXPECT_EQ(Assistant::IeCacheNoticeGuard.load(), 0);
  // Closed: the next request shows again.
  EXPECT_TRUE(Assistant::ShowSslCacheNotice());

  std::vector<DialogRequest> shown = dialogs->Shown();
  ASSERT_EQ(shown.size(), 3u);
  int ssls = 0, ies = 0;
  for (const auto& r : shown) {
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.title, u"Tavrel网银助手");
    EXPECT_EQ(r.buttons, DialogButtons::Ok);
    if (r.text == u"ssl 缓存清理成功") ++ssls;
    // Two blanks after IE, as the string table has it.
    if (r.text == u"IE  缓存清理成功") ++ies;
  }
  EXPECT_EQ(ssls, 2);
  EXPECT_EQ(ies, 1);
}

}  // namespace
}  // namespace Kestrane::Testing
