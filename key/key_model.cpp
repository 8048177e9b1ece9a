#include "key/key_model.h"

#include <atomic>

#include "key/key_watcher.h"
#include "platform/modules.h"
#include "platform/platform.h"

namespace Kestrane::Model {

std::vector<uint32_t> UKey::KeyIds() const {
  std::lock_guard lock(idsLock_);
  return keyIds_;
}

void UKey::SetKeyIds(std::vector<uint32_t> ids) {
  std::lock_guard lock(idsLock_);
  keyIds_ = std::move(ids);
}

void UKey::AddKeyIds(const std::vector<uint32_t>& ids) {
  std::lock_guard lock(idsLock_);
  keyIds_.insert(keyIds_.end(), ids.begin(), ids.end());
}

int32_t UKey::LoadSupport() {
  if (SupportLibrary) return 0;
  std::unique_ptr<Platform::ModuleHandle> module;
  if (Platform::Platform::Current().modules().LoadLibrary(SupportLibraryPath, &module) != 0 ||
      !module)
    return 1;
  SupportLibrary = std::move(module);
  return 0;
}

int32_t UKey::LoadSupportFrom(WStringView path) {
  LastPresent = false;
  if (SupportLibrary) return 0;
  std::unique_ptr<Platform::ModuleHandle> module;
  if (Platform::Platform::Current().modules().LoadLibrary(path, &module) != 0 || !module) return 1;
  SupportLibrary = std::move(module);
  SupportLibraryPath = WString(path);
  return 0;
}

int32_t UKey::UnloadSupport() {
  SupportLibrary.reset();
  return 0;
}

bool UKey::CheckPresence() {
  LastPresent = IsAnyKeyAttached(KeyIds());
  return LastPresent;
}

TN_1::TN_1()
    : ToolFileName(u"certtool_VLRB.exe"),
      ToolPath(u"%ProgramFiles%\\VLRB\\Tarnis\\Tarnis一代\\certtool_VLRB.exe") {
  // Objects made before a platform exists (static ones) have nothing to start.
  if (Platform::Platform::CurrentOrNull() && IsToolRunning() == 0) StartTool();
}

UKey* KeyModelRegistry::Find(std::string_view name) const {
  auto it = models_.find(std::string(name));
  return it == models_.end() ? nullptr : it->second;
}

namespace {
std::atomic<KeyModelRegistry*> g_registry{nullptr};
}

KeyModelRegistry* KeyModelRegistry::Current() { return g_registry.load(); }
void KeyModelRegistry::SetCurrent(KeyModelRegistry* registry) { g_registry.store(registry); }

KeyModels::KeyModels() {
  registry_.Register("TN_1", &tn1_);
  KeyModelRegistry::SetCurrent(&registry_);
}

KeyModels::~KeyModels() {
  KeyModelRegistry* self = &registry_;
  g_registry.compare_exchange_strong(self, nullptr);
}

}  // namespace Kestrane::Model
