// The key models: the abstract UKey, the model TN_1, and the registry that
// maps the page's key-model names to the objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/modules.h"
#include "platform/types.h"

namespace Kestrane::Model {

using Platform::WString;
using Platform::WStringView;

class UKey {
 public:
  UKey() = default;
  virtual ~UKey() = default;
  UKey(const UKey&) = delete;
  UKey& operator=(const UKey&) = delete;

  // The USB ids (vendor << 16 | product) this model claims, in configuration
  // order, duplicates kept. The configuration may be loaded on a worker while
  // the user-interface thread scans, so the list is reached under a lock.
  std::vector<uint32_t> KeyIds() const;
  void SetKeyIds(std::vector<uint32_t> ids);
  void AddKeyIds(const std::vector<uint32_t>& ids);

  // The auxiliary support library, loaded around each piece of key work.
  // LoadSupport: 0 when loaded (now or before), 1 when it cannot be.
  virtual int32_t LoadSupport();
  // Clears LastPresent; loads `path` unless a library is loaded, and
  // remembers it for LoadSupport only when that load succeeds.
  virtual int32_t LoadSupportFrom(WStringView path);
  virtual int32_t UnloadSupport();
  // LastPresent := a fresh USB scan finds any of KeyIds; answers it.
  virtual bool CheckPresence();
  // The token operations, answered as failures by a model without a
  // library behind it: Open 1, GetSerial 1, ChangePin 1, CheckCertRegistered
  // 1, GetCertDates "0", CheckUnlocked 1, IsToolRunning 0, StartTool 1.
  virtual int32_t Open() { return 1; }
  virtual void Close() {}
  virtual int32_t IsToolRunning() { return 0; }
  virtual int32_t GetSerial(std::string* /*serial*/) { return 1; }
  // The PINs are byte strings of the given lengths.
  virtual int32_t ChangePin(const char* /*oldPin*/, uint32_t /*oldLength*/, const char* /*newPin*/,
                            uint32_t /*newLength*/) {
    return 1;
  }
  virtual int32_t CheckCertRegistered() { return 1; }
  // "1" with the last certificate's validity dates (local time), else "0".
  virtual std::string GetCertDates(WString* /*date1*/, WString* /*date2*/) { return "0"; }
  virtual int32_t CheckUnlocked() { return 1; }
  // The result of the last presence check; false before the first.
  virtual bool WasPresent() { return LastPresent.load(); }
  virtual int32_t StartTool() { return 1; }

  std::unique_ptr<Platform::ModuleHandle> SupportLibrary;
  std::atomic<bool> LastPresent{false};
  WString SupportLibraryPath;

 private:
  mutable std::mutex idsLock_;
  std::vector<uint32_t> keyIds_;
};

class TN_1 : public UKey {
 public:
  // Starts the certificate tool when it is not running.
  TN_1();

  int32_t Open() override;
  void Close() override;
  int32_t IsToolRunning() override;
  int32_t GetSerial(std::string* serial) override;
  int32_t ChangePin(const char* oldPin, uint32_t oldLength, const char* newPin,
                    uint32_t newLength) override;
  int32_t CheckCertRegistered() override;
  std::string GetCertDates(WString* date1, WString* date2) override;
  int32_t CheckUnlocked() override;
  int32_t StartTool() override;

  const WString ToolFileName;
  // Environment variables are expanded at use.
  const WString ToolPath;
};

// Key-model name (narrow, compared byte by byte) to the model object. The
// application object owns one and makes it the current one.
class KeyModelRegistry {
 public:
  void Register(std::string name, UKey* model) { models_[std::move(name)] = model; }
  UKey* Find(std::string_view name) const;
  // In key order: the names ascending by byte.
  const std::map<std::string, UKey*>& Models() const { return models_; }

  static KeyModelRegistry* Current();
  static void SetCurrent(KeyModelRegistry* registry);

 private:
  std::map<std::string, UKey*> models_;
};

// What the application object owns: the one TN_1 and its registry entry.
class KeyModels {
 public:
  // Registers "TN_1" and becomes the current registry.
  KeyModels();
  ~KeyModels();
  KeyModels(const KeyModels&) = delete;
  KeyModels& operator=(const KeyModels&) = delete;

  TN_1& Tn1() { return tn1_; }
  KeyModelRegistry& Registry() { return registry_; }

 private:
  TN_1 tn1_;
  KeyModelRegistry registry_;
};

}  // namespace Kestrane::Model
