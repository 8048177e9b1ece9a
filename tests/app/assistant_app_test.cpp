/*
 * Tests CAssistantApp::InitInstance on a simulated machine that SetUp makes current and fills with
 * the installed programs. Each test gives the app StartupHooks in place of binding the key-assist
 * library and creating the page host, then checks the outcome, the command number and the
 * PageHostParams the host was given. Every dialog goes to a scripted-only dialog set whose
 * observer records it in dialogs_, so tests can require silence or one exact box. Other effects
 * are read back from the machine: the registry Settings key, debug.log, and the JSON lines of
 * state/standins.log, one per tray program started.
 */
#include "app/assistant_app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_options.h"
#include "app/settings.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;

class AssistantAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    machine_.InstallPrograms();
    // Options are process-wide (the startup test sees kOptionDownloadBesideProgram go from 0 to
    // 1), so they are reset to keep one test's values out of the next.
    AppOptions::Reset();
    DialogsOptions quiet;
    quiet.scriptedOnly = true;
    quiet.observer = [this](const DialogRequest& r, int) { dialogs_.push_back(r); };
    machine_.platform().SetDialogs(CreateDialogs(quiet));
  }

  // Hooks of a program whose key-assist library binds and whose page host
  // ends the loop as soon as it runs.
  StartupHooks Hooks(bool hostCreated = true) {
    StartupHooks h;
    h.bindKeyAssist = [] { return 0; };
    // Parameters are saved and the count raised before the null return, so a test can inspect
    // params_ even when no host is made.
    h.createPageHost = [this,
                        hostCreated](const PageHostParams& p) -> std::unique_ptr<PageHostWindow> {
      params_ = p;
      ++hostsCreated_;
      if (!hostCreated) return nullptr;
      // Queues ShutDown on the current thread's loop; the loop handles it as its first message and
      // InitInstance returns instead of waiting for a user.
      MessageLoop::Post(MessageLoop::CurrentQueue(), [] { ShutDown(); });
      return std::make_unique<PageHostWindow>();
    };
    return h;
  }

  // Writes a DWORD into the Settings key the program reads; closechose 1 makes it start the tray
  // program, 2 does not.
  void SetSetting(const char16_t* name, uint32_t value) {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(machine_.platform().registry().CreateKey(
                  Hive::CurrentUser, u"Software\\Kestrane\\tavrel_assistant\\Settings",
                  KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegWriteDword(*key, name, value), ERROR_SUCCESS);
  }

  // Reads state/standins.log as JSON lines; a last line without a newline still counts (end
  // becomes the text's size), and lines that fail to parse are skipped.
  std::vector<nlohmann::json> Standins() {
    std::vector<nlohmann::json> out;
    std::string text = Testing::ReadHostFile(machine_.folder() + "/state/standins.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto j = nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
      pos = end + 1;
    }
    return out;
  }

  // The quoted program path that begins every command line; tests append their arguments to it.
  const WString self_ = u"\"C:\\Program Files (x86)\\Kestrane\\Tavrel\\tavrel_assistant.exe\"";
  Testing::TestMachine machine_;
  std::vector<DialogRequest> dialogs_;
  PageHostParams params_;
  // Counts createPageHost calls, null results included, so 0 proves InitInstance stopped before
  // the host step.
  int hostsCreated_ = 0;
};

// A missing or non-numeric argument reads as command 0 and page 129; commands 1 to 5 give pages
// 129 to 133, so " 3" gives 131; 9 and -1 give page 0.
TEST_F(AssistantAppTest, CommandLinePicksThePage) {
  struct Case {
    const char16_t* args;
    int32_t command;
    int32_t page;
  } cases[] = {{u"", 0, 129},   {u" 1", 1, 129},   {u" 2", 2, 130}, {u" 3", 3, 131},
               {u" 4", 4, 132}, {u" 5", 5, 133},   {u" 9", 9, 0},   {u" abc", 0, 129},
               {u" -1", -1, 0}, {u" \"\"", 0, 129}};
  for (const auto& c : cases) {
    CAssistantApp app;
    app.SetHooks(Hooks());
    EXPECT_EQ(app.InitInstance(self_ + c.args), CAssistantApp::Outcome::Ran) << WideToUtf8(c.args);
    EXPECT_EQ(app.StartupCommand(), c.command) << WideToUtf8(c.args);
    EXPECT_EQ(params_.pageResource, c.page) << WideToUtf8(c.args);
    EXPECT_EQ(params_.size, 64u);
    EXPECT_EQ(params_.title, u"Tavrel网银助手");
    EXPECT_FALSE(params_.captioned);
    EXPECT_EQ(params_.sizingMode, 1);
    EXPECT_TRUE(params_.startUrl.empty());
  }
}

// Two arguments are refused before the host step, and no dialog is shown.
TEST_F(AssistantAppTest, TwoArgumentsEndAtOnceWithoutWindowOrMessage) {
  CAssistantApp app;
  app.SetHooks(Hooks());
  EXPECT_EQ(app.InitInstance(self_ + u" 1 2"), CAssistantApp::Outcome::BadCommandLine);
  EXPECT_EQ(hostsCreated_, 0);
  EXPECT_TRUE(dialogs_.empty());
}

// The ResUrl string setting sends the host to that URL with page 0, while StartupCommand still
// reports the parsed 3.
TEST_F(AssistantAppTest, ResUrlWinsOverTheCommandNumber) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(machine_.platform().registry().CreateKey(
                Hive::CurrentUser, u"Software\\Kestrane\\tavrel_assistant\\Settings",
                KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(*key, u"ResUrl", u"http://127.0.0.1:9/start.html"), ERROR_SUCCESS);
  CAssistantApp app;
  app.SetHooks(Hooks());
  app.InitInstance(self_ + u" 3");
  EXPECT_EQ(app.StartupCommand(), 3);
  EXPECT_EQ(params_.pageResource, 0);
  EXPECT_EQ(params_.startUrl, u"http://127.0.0.1:9/start.html");
}

// The test takes kSingleRunMutex first (exists false shows nobody held it), so the app sees it
// held and ends; once the handle is reset the mutex is free and the next app runs.
TEST_F(AssistantAppTest, SecondInstanceEndsSilently) {
  std::unique_ptr<MutexHandle> first;
  bool exists = true;
  ASSERT_EQ(machine_.platform().processes().CreateMutex(kSingleRunMutex, &first, &exists),
            ERROR_SUCCESS);
  ASSERT_FALSE(exists);
  {
    CAssistantApp app;
    app.SetHooks(Hooks());
    EXPECT_EQ(app.InitInstance(self_), CAssistantApp::Outcome::SecondInstance);
  }
  EXPECT_EQ(hostsCreated_, 0);
  EXPECT_TRUE(dialogs_.empty());
  first.reset();
  CAssistantApp app;
  app.SetHooks(Hooks());
  EXPECT_EQ(app.InitInstance(self_), CAssistantApp::Outcome::Ran);
}

// A nonzero result from bindKeyAssist sets KeyLibraryState to 1 and shows one error box of kind 5
// with string 113, yet startup goes on to Ran.
TEST_F(AssistantAppTest, MissingKeyAssistLibraryShowsTheErrorBoxAndGoesOn) {
  CAssistantApp app;
  StartupHooks h = Hooks();
  h.bindKeyAssist = [] { return 1; };
  app.SetHooks(h);
  EXPECT_EQ(app.InitInstance(self_), CAssistantApp::Outcome::Ran);
  EXPECT_EQ(KeyLibraryState.load(), 1);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].kind, 5);
  EXPECT_EQ(dialogs_[0].text, u"接口库文件丢失或该文件已损坏");
  EXPECT_EQ(dialogs_[0].title, u"Tavrel网银助手");
  EXPECT_EQ(dialogs_[0].instruction, u"错误");
}

// Each later step sees what the earlier ones left behind.
TEST_F(AssistantAppTest, StartupStepsRunInOrder) {
  auto& platform = machine_.platform();
  const WString outdated = u"C:\\Program Files (x86)\\Ostrel银行网上银行安全组件";
  ASSERT_EQ(platform.files().CreateDirectory(outdated), ERROR_SUCCESS);
  ASSERT_EQ(platform.files().WriteFile(outdated + u"\\old.dll", "x"), ERROR_SUCCESS);
  SetSetting(u"closechose", 1);

  std::vector<std::string> steps;
  // Tries to create the mutex; exists is true only while the app holds it, and the probe handle
  // closes when the lambda returns.
  auto mutexHeld = [&] {
    std::unique_ptr<MutexHandle> probe;
    bool exists = false;
    platform.processes().CreateMutex(kSingleRunMutex, &probe, &exists);
    return exists;
  };
  StartupHooks h = Hooks();
  // Binding comes after the outdated folder was removed and before the single-run mutex is taken.
  h.bindKeyAssist = [&] {
    steps.push_back("bind");
    EXPECT_EQ(platform.files().GetAttributes(outdated), INVALID_FILE_ATTRIBUTES)
        << "folder removed first";
    EXPECT_FALSE(mutexHeld());
    return 0;
  };
  // The support library is recorded while the mutex is held, after AppPath is set to the program's
  // folder and before the download option is set.
  h.recordSupportLibrary = [&](WStringView name) {
    steps.push_back("support " + WideToUtf8(name));
    EXPECT_TRUE(mutexHeld());
    WString appPath;
    EXPECT_TRUE(platform.environment().Get(u"AppPath", &appPath));
    EXPECT_EQ(appPath, u"C:\\Program Files (x86)\\Kestrane\\Tavrel");
    EXPECT_EQ(AppOptions::Get(kOptionDownloadBesideProgram), 0);
  };
  // The option is 1 here, so it was set between recording the support library and starting the
  // watcher.
  h.startKeyWatcher = [&] {
    steps.push_back("watcher");
    EXPECT_EQ(AppOptions::Get(kOptionDownloadBesideProgram), 1);
  };
  auto create = h.createPageHost;
  h.createPageHost = [&](const PageHostParams& p) {
    steps.push_back("host");
    // No tray program is logged yet when the host is created.
    EXPECT_TRUE(Standins().empty()) << "the tray program starts only at the end";
    return create(p);
  };
  CAssistantApp app;
  app.SetHooks(h);
  EXPECT_EQ(app.InitInstance(self_), CAssistantApp::Outcome::Ran);
  EXPECT_EQ(steps, (std::vector<std::string>{"bind", "support VAV_EV_ERE.dll", "watcher", "host"}));
  // The mutex is free again once InitInstance returns.
  EXPECT_FALSE(mutexHeld()) << "released at the end";
  EXPECT_NE(
      Testing::ReadHostFile(machine_.folder() + "/debug.log").find("Ostrel银行网上银行安全组件"),
      std::string::npos);
  // The tray program is started without waiting for it, so the log is polled.
  ASSERT_TRUE(Testing::WaitFor([&] { return !Standins().empty(); }));
  auto tray = Standins()[0];
  EXPECT_EQ(tray["program"], "ostsystray");
  EXPECT_EQ(tray["args"], nlohmann::json({"tavrel_assistant.exe", "103", "102", "128", "1"}));
}

// A null page host ends as HostNotCreated, yet the tray program still starts.
TEST_F(AssistantAppTest, TrayProgramStartsAtTheEndEvenWithoutAPageHost) {
  SetSetting(u"closechose", 1);
  CAssistantApp app;
  app.SetHooks(Hooks(/*hostCreated=*/false));
  EXPECT_EQ(app.InitInstance(self_), CAssistantApp::Outcome::HostNotCreated);
  ASSERT_TRUE(Testing::WaitFor([&] { return !Standins().empty(); }));
  EXPECT_EQ(Standins()[0]["program"], "ostsystray");
}

// The log is read right after InitInstance, with no wait, since nothing should ever be written.
TEST_F(AssistantAppTest, NoTrayProgramUnlessChosen) {
  SetSetting(u"closechose", 2);
  CAssistantApp app;
  app.SetHooks(Hooks());
  app.InitInstance(self_);
  EXPECT_TRUE(Standins().empty());
}

TEST_F(AssistantAppTest, ShutDownFromAnotherThreadEndsTheLoop) {
  CAssistantApp app;
  StartupHooks h = Hooks();
  std::thread worker;
  h.createPageHost = [&](const PageHostParams&) -> std::unique_ptr<PageHostWindow> {
    auto main = MessageLoop::CurrentQueue();
    // ShutDown alone does not wake a loop blocked on its queue, so the worker posts an empty task
    // to make the loop look again; it waits for Running() first so the shutdown is not lost before
    // the loop starts.
    worker = std::thread([main, &app] {
      Testing::WaitFor([&] { return app.Running(); });
      ShutDown();
      MessageLoop::Post(main, [] {});  // the loop ends after the next message
    });
    return std::make_unique<PageHostWindow>();
  };
  app.SetHooks(h);
  EXPECT_EQ(app.InitInstance(self_), CAssistantApp::Outcome::Ran);
  worker.join();
  EXPECT_FALSE(app.Running());
}

}  // namespace
}  // namespace Kestrane::Assistant
