#include "app/assistant_app.h"

#include <openssl/evp.h>

#include <mutex>
#include <vector>

#include "app/app_options.h"
#include "app/process_helpers.h"
#include "app/settings.h"
#include "app/strings.h"
#include "key/key_assist.h"
#include "platform/com.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/openssl_holders.h"
#include "platform/platform.h"

namespace Kestrane::Assistant {

using namespace Platform;

std::atomic<int32_t> KeyLibraryState{1};

namespace {

std::atomic<CAssistantApp*> g_app{nullptr};
std::mutex g_mutexLock;  // guards the single-run mutex handle

// The ciphers and digests the program uses, fetched once at start so that
// later lookups are cheap, and released at the end.
class CryptoTables {
 public:
  void Load() {
    cipher_.reset(EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr));
    for (const char* name : {"MD5", "SHA1", "SHA256", "SHA512"})
      if (EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr)) digests_.emplace_back(md);
  }
  void Unload() {
    cipher_.reset();
    digests_.clear();
  }

 private:
  Ssl::CipherPtr cipher_;
  std::vector<Ssl::MdPtr> digests_;
};

}  // namespace

CAssistantApp::CAssistantApp() {
  // The application name is the program's file name without extension.
  WString name = PathFileName(Kestrane::Platform::Platform::Current().files().ModuleFileName());
  size_t dot = name.rfind(u'.');
  applicationName_ = dot == WString::npos ? name : name.substr(0, dot);
  FillMethodTable(methods_);
  g_app.store(this);
}

CAssistantApp::~CAssistantApp() {
  CAssistantApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
}

CAssistantApp* CAssistantApp::Current() { return g_app.load(); }

void CAssistantApp::RemoveOutdatedFolder() {
  auto& platform = Kestrane::Platform::Platform::Current();
  auto isFolder = [&](WStringView path) {
    uint32_t attributes = platform.files().GetAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  WString programFiles;
  if (!platform.environment().Get(u"ProgramFiles", &programFiles) || !isFolder(programFiles))
    return;
  WString folder = programFiles + kOutdatedFolder;
  if (!isFolder(folder)) return;
  platform.debugOutput().Write(folder);
  if (folder.size() > 255) return;      // the shell's operation takes at most MAX_PATH
  platform.files().DeleteTree(folder);  // failure is of no consequence
}

bool CAssistantApp::ReadCommandLine(WStringView commandLine) {
  std::vector<WString> args = SplitCommandLine(commandLine);
  if (args.empty() || args.size() > 2) return false;
  hasArgument_ = args.size() == 2;
  startupArgument_ = hasArgument_ ? args[1] : WString();
  startupCommand_ = hasArgument_ ? ParseCommandNumber(args[1]) : 0;
  return true;
}

void CAssistantApp::FillHostParams() {
  hostParams_ = PageHostParams();
  hostParams_.title = ResourceString(IDS_TITLE);
  switch (startupCommand_) {
    case 0:
    case 1:
      hostParams_.pageResource = 129;
      break;
    case 2:
      hostParams_.pageResource = 130;
      break;
    case 3:
      hostParams_.pageResource = 131;
      break;
    case 4:
      hostParams_.pageResource = 132;
      break;
    case 5:
      hostParams_.pageResource = 133;
      break;
    default:
      break;
  }
  WString resUrl = Settings().GetString(kSettingsSection, u"ResUrl", u"");
  if (!resUrl.empty()) {
    hostParams_.startUrl = resUrl;
    hostParams_.pageResource = 0;
  }
}

void CAssistantApp::RunMessageLoop() {
  // The running flag is checked before each wait, so a ShutDown made on
  // another thread ends the loop after the next message.
  while (running_.load()) {
    Message msg;
    if (!MessageLoop::GetMessage(&msg)) break;
    MessageLoop::Dispatch(msg);
  }
}

CAssistantApp::Outcome CAssistantApp::InitInstance(WStringView commandLine) {
  auto& platform = Kestrane::Platform::Platform::Current();
  MessageLoop::CurrentQueue();

  RemoveOutdatedFolder();  // 1; common controls (2) and the framework (3) need nothing here

  KeyLibraryState = BindKeyAssist();  // 4
  if (KeyLibraryState != 0)
    ShowMessage(MessageKind::Error, IDS_KEYASSIST_MISSING, IDS_TITLE, WString(u"错误"));

  SetSettings(u"Kestrane", applicationName_);  // 6

  if (!ReadCommandLine(commandLine)) return Outcome::BadCommandLine;  // 7

  // 8: started programs find the program folder in AppPath.
  const WString self = platform.files().ModuleFileName();
  platform.environment().Set(u"AppPath", CanonicalizePath(self + u"\\.."));
  {
    std::lock_guard lock(g_mutexLock);
    bool exists = false;
    std::unique_ptr<MutexHandle> handle;
    // A mutex that cannot be made at all does not stop the program; one that
    // exists means another instance runs.
    platform.processes().CreateMutex(kSingleRunMutex, &handle, &exists);
    if (exists) return Outcome::SecondInstance;
    mutex_ = std::move(handle);
  }
  CryptoTables crypto;
  crypto.Load();
  ComInitialize();

  if (hooks_.recordSupportLibrary) hooks_.recordSupportLibrary(kSupportLibrary);  // 9

  AppOptions::Set(kOptionDownloadBesideProgram, 1);  // 10
  AppOptions::Set(kOptionConfigFlag, 0);
  if (hooks_.startKeyWatcher) hooks_.startKeyWatcher();

  FillHostParams();  // 11

  Outcome outcome = Outcome::HostNotCreated;  // 12
  if (hostParams_.size == kPageHostParamsSize && hooks_.createPageHost)
    host_ = hooks_.createPageHost(hostParams_);
  if (host_) {
    outcome = Outcome::Ran;
    running_ = true;
    RunMessageLoop();
    running_ = false;
    host_->DestroyWindow();
    host_.reset();
  }

  if (Settings().GetInt(kSettingsSection, u"closechose", 0) == 1)  // 13
    RunCommand(TrayCommandLine(self, 1), false, false, false);

  crypto.Unload();  // 14
  {
    std::lock_guard lock(g_mutexLock);
    mutex_.reset();
  }
  ComUninitialize();
  return outcome;
}

int32_t CAssistantApp::BindKeyAssist() {
  return hooks_.bindKeyAssist ? hooks_.bindKeyAssist() : Model::BindKeyAssist();
}

void CAssistantApp::ShutDown() {
  {
    std::lock_guard lock(g_mutexLock);
    mutex_.reset();
  }
  MessageLoop::PostQuit(0);
  running_ = false;
}

void CAssistantApp::RestartSelf() {
  {
    std::lock_guard lock(g_mutexLock);
    mutex_.reset();  // released first, so the new instance passes its check
  }
  ShellExecuteRequest request;
  request.file = Kestrane::Platform::Platform::Current().files().ModuleFileName();
  request.verb = u"open";
  request.show = SW_SHOWNORMAL;
  std::unique_ptr<ProcessHandle> none;
  Kestrane::Platform::Platform::Current().processes().ShellExecute(request, &none);
  MessageLoop::PostQuit(0);
  running_ = false;
}

void ShutDown() {
  if (CAssistantApp* app = CAssistantApp::Current()) app->ShutDown();
}

void RestartSelf() {
  if (CAssistantApp* app = CAssistantApp::Current()) app->RestartSelf();
}

}  // namespace Kestrane::Assistant
