// The key presence refresh over the key-model registry, the watcher's
// delivery of device changes on its own thread, and the start-up listener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "key/key_watcher.h"
#include "platform/emulated/backends.h"
#include "platform/message_loop.h"
#include "platform/text.h"
#include "platform/usb.h"
#include "support/test_support.h"

namespace Kestrane::Model {
namespace {

using Platform::MessageLoop;

class Recorder final : public KeyPresenceEvents {
 public:
  void KeyPlugged(const std::string& model) override { log.push_back("plugged " + model); }
  void KeyUnplugged(const std::string& model) override { log.push_back("unplugged " + model); }
  std::vector<std::string> log;
};

// Pumps the calling thread's messages until `done` or 20 s.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t tick = MessageLoop::SetTimer(std::chrono::milliseconds(50), [] {});
    Platform::Message msg;
    if (!MessageLoop::GetMessage(&msg)) break;
    MessageLoop::Dispatch(msg);
    MessageLoop::KillTimer(tick);
  }
  return done();
}

class KeyPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { pc_.MakeCurrent(); }

  // The root hub with these devices, one per port.
  void Attach(const std::vector<std::string>& ids) {
    std::string connected;
    for (size_t i = 0; i < ids.size(); ++i)
      connected +=
          (i ? "," : "") + ("\"" + std::to_string(i + 1) + "\":{\"id\":\"" + ids[i] + "\"}");
    ASSERT_EQ(
        Platform::WriteHostFileAtomically(
            path_, R"({"controllers":[{"rootHub":{"ports":8,"connected":{)" + connected + "}}}]}"),
        0);
  }

  Testing::TestMachine pc_;
  std::string path_ = pc_.machine()->statePath("usb.json");
};

TEST_F(KeyPresenceTest, PluggedStopsTheWalkAndPulledGoesOn) {
  UKey first, second;
  first.SetKeyIds({0x2F1A0305});
  second.SetKeyIds({0x11112222, 0x33334444});
  KeyModelRegistry registry;
  // Registered out of order: the walk goes by name.
  registry.Register("TN_2", &second);
  registry.Register("TN_1", &first);

  struct Step {
    std::vector<std::string> attached;
    std::vector<std::string> events;
  } steps[] = {
      {{}, {}},
      {{"2F1A:0305"}, {"plugged TN_1"}},
      {{"2F1A:0305"}, {}},
      {{"0781:5567", "2F1A:0305"}, {}},
      {{}, {"unplugged TN_1"}},
      // Two models at once: the second waits for the next pass.
      {{"3333:4444", "2F1A:0305"}, {"plugged TN_1"}},
      {{"3333:4444", "2F1A:0305"}, {"plugged TN_2"}},
      {{}, {"unplugged TN_1", "unplugged TN_2"}},
      // A model plugged ends the pass before a later model's removal is seen.
      {{"1111:2222"}, {"plugged TN_2"}},
      {{"2F1A:0305"}, {"plugged TN_1"}},
      {{"2F1A:0305"}, {"unplugged TN_2"}},
  };
  int n = 0;
  for (const auto& step : steps) {
    Attach(step.attached);
    Recorder events;
    RefreshKeyPresence(registry, &events);
    EXPECT_EQ(events.log, step.events) << "step " << n;
    ++n;
  }
  EXPECT_TRUE(first.WasPresent());
  EXPECT_FALSE(second.WasPresent());
}

TEST_F(KeyPresenceTest, TheApplicationsRegistryHoldsTn1AndRefreshesWithTheCurrentReceiver) {
  KeyModels models;
  ASSERT_EQ(KeyModelRegistry::Current(), &models.Registry());
  ASSERT_EQ(models.Registry().Find("TN_1"), &models.Tn1());
  EXPECT_EQ(models.Registry().Find("tn_1"), nullptr);
  EXPECT_EQ(models.Tn1().ToolFileName, u"certtool_VLRB.exe");
  EXPECT_EQ(models.Tn1().ToolPath, u"%ProgramFiles%\\VLRB\\Tarnis\\Tarnis一代\\certtool_VLRB.exe");

  models.Tn1().AddKeyIds({0x2F1A0305});
  models.Tn1().AddKeyIds({0x2F1A0305, 0x2F1A0306});
  EXPECT_EQ(models.Tn1().KeyIds(), (std::vector<uint32_t>{0x2F1A0305, 0x2F1A0305, 0x2F1A0306}));
  Attach({"2F1A:0306"});
  Recorder events;
  SetKeyPresenceEvents(&events);
  RefreshKeyPresence();
  RefreshKeyPresence();
  SetKeyPresenceEvents(nullptr);
  EXPECT_EQ(events.log, std::vector<std::string>{"plugged TN_1"});
  // Without a receiver the state still follows the devices.
  Attach({});
  RefreshKeyPresence();
  EXPECT_FALSE(models.Tn1().WasPresent());
}

TEST_F(KeyPresenceTest, DeviceChangesReachTheCallbacksInOrderOnTheWatchersThread) {
  KeyWatcher watcher(pc_.platform().usb());
  ASSERT_TRUE(watcher.Watching());
  const auto self = std::this_thread::get_id();
  std::vector<std::string> calls;
  std::vector<uintptr_t> params;
  watcher.Add([&](uintptr_t w, intptr_t) {
    EXPECT_EQ(std::this_thread::get_id(), self);
    calls.push_back("first");
    params.push_back(w);
  });
  watcher.Add([&](uintptr_t, intptr_t) { calls.push_back("second"); });
  Attach({"2F1A:0305"});
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 2; }));
  Attach({});
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 4; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
  EXPECT_EQ(params, (std::vector<uintptr_t>{Platform::DBT_DEVNODES_CHANGED,
                                            Platform::DBT_DEVNODES_CHANGED}));
}

TEST_F(KeyPresenceTest, TheStartUpListenerRefreshesLaterThroughTheMessageLoop) {
  KeyModels models;
  models.Tn1().SetKeyIds({0x2F1A0305});
  Recorder events;
  SetKeyPresenceEvents(&events);
  Attach({"2F1A:0305"});
  KeyPresenceCallback(Platform::DBT_DEVICEARRIVAL, 0);
  KeyPresenceCallback(Platform::DBT_DEVNODES_CHANGED, 0);
  // Nothing happens before the loop runs the delayed refresh.
  EXPECT_TRUE(events.log.empty());
  EXPECT_FALSE(models.Tn1().WasPresent());
  EXPECT_TRUE(PumpUntil([&] { return models.Tn1().WasPresent(); }));
  // Each broadcast has its own refresh: the second one, due before the one
  // below, found nothing new.
  Attach({});
  KeyPresenceCallback(Platform::DBT_DEVICEREMOVECOMPLETE, 0);
  EXPECT_TRUE(PumpUntil([&] { return !models.Tn1().WasPresent(); }));
  SetKeyPresenceEvents(nullptr);
  EXPECT_EQ(events.log, (std::vector<std::string>{"plugged TN_1", "unplugged TN_1"}));
}

TEST_F(KeyPresenceTest, TheSupportLibraryIsRememberedOnlyWhenItLoads) {
  // The search takes in the current folder: run from an empty one, not from
  // wherever the test program was started (its own folder holds the stand-in).
  Testing::TempDir empty;
  const std::filesystem::path startedIn = std::filesystem::current_path();
  std::filesystem::current_path(empty.path());
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{startedIn};

  UKey key;
  key.LastPresent = true;
  EXPECT_EQ(key.LoadSupport(), 1);  // no name yet
  EXPECT_EQ(key.LoadSupportFrom(u"VAV_EV_ERE.dll"), 1);
  EXPECT_FALSE(key.LastPresent);
  EXPECT_TRUE(key.SupportLibraryPath.empty());
  EXPECT_FALSE(key.SupportLibrary);

  // Any real shared object stands in for the support library beside the program.
  const std::string lib = "/lib/x86_64-linux-gnu/libz.so.1";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << lib << " is not here";
  const std::string folder = pc_.HostPath(pc_.machine()->programFolder());
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(lib, folder + "/VAV_EV_ERE.dll");
  const Platform::WString path = u"VAV_EV_ERE.dll";
  ASSERT_EQ(key.LoadSupportFrom(path), 0);
  EXPECT_EQ(key.SupportLibraryPath, path);
  EXPECT_TRUE(key.SupportLibrary);
  // Loaded already: the old name stays.
  EXPECT_EQ(key.LoadSupportFrom(u"other.dll"), 0);
  EXPECT_EQ(key.SupportLibraryPath, path);
  EXPECT_EQ(key.UnloadSupport(), 0);
  EXPECT_FALSE(key.SupportLibrary);
  EXPECT_EQ(key.LoadSupport(), 0);
  EXPECT_TRUE(key.SupportLibrary);
  EXPECT_EQ(key.UnloadSupport(), 0);
}

}  // namespace
}  // namespace Kestrane::Model
