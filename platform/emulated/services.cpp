// The emulated PC's service control manager: service records in the
// registry, run states in state/services.db (see backends.h for the script).
#include <sqlite3.h>

#include <functional>
#include <mutex>

#include "platform/emulated/backends.h"
#include "platform/emulated/machine.h"
#include "platform/emulated/state_database.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

const WString kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
// The manager refuses longer names.
constexpr size_t kMaxServiceName = 256;

// What a user without administrator rights is granted on the manager and
// on a service, as the platform's default security descriptors give an
// interactive user: connect, enumerate and read; query and interrogate.
constexpr uint32_t kUserManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                        SC_MANAGER_QUERY_LOCK_STATUS | SERVICE_READ_CONTROL;
constexpr uint32_t kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                        SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                        SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS services(key TEXT PRIMARY KEY, state INTEGER NOT NULL,"
    " check_point INTEGER NOT NULL, wait_hint INTEGER NOT NULL, steps INTEGER NOT NULL,"
    " exit_code INTEGER NOT NULL, specific_exit_code INTEGER NOT NULL,"
    " start_error INTEGER NOT NULL, start_steps INTEGER NOT NULL,"
    " start_wait_hint INTEGER NOT NULL, start_fails INTEGER NOT NULL)";

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

bool ValidName(WStringView name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == 0) return false;
  return true;
}

std::string StoreKey(WStringView name) { return WideToUtf8(FoldCase(name)); }

// The state the machine's start leaves a service in.
ServiceRunState InitialRun(uint32_t start) {
  ServiceRunState run;
  run.state = start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
  return run;
}

// The state a pending one leads to.
void Finish(ServiceRunState& run) {
  switch (run.state) {
    case SERVICE_START_PENDING:
      run.state = run.startFails ? SERVICE_STOPPED : SERVICE_RUNNING;
      if (run.startFails) {
        run.exitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        run.specificExitCode = 1;
      }
      break;
    case SERVICE_STOP_PENDING:
      run.state = SERVICE_STOPPED;
      break;
    case SERVICE_PAUSE_PENDING:
      run.state = SERVICE_PAUSED;
      break;
    case SERVICE_CONTINUE_PENDING:
      run.state = SERVICE_RUNNING;
      break;
    default:
      return;
  }
  run.checkPoint = 0;
  run.waitHint = 0;
  run.steps = 0;
}

// One status query's step of the script.
void Advance(ServiceRunState& run) {
  if (!IsPending(run.state) || run.steps == kServiceNever) return;
  if (run.steps > 1) {
    --run.steps;
    ++run.checkPoint;
    return;
  }
  Finish(run);
}

// The run-state database. Every change is one write transaction, so two
// processes querying the same pending service each take their own step.
class RunStateStore {
 public:
  explicit RunStateStore(std::string path) : database_(std::move(path), kSchema) {}
  RunStateStore(const RunStateStore&) = delete;
  RunStateStore& operator=(const RunStateStore&) = delete;

  // The run state of `key`, `fallback` when it has none.
  int32_t Get(const std::string& key, const ServiceRunState& fallback, ServiceRunState* run) {
    std::lock_guard lock(mutex_);
    *run = fallback;
    if (int32_t e = database_.Open(false)) return e;
    if (!database_.db()) return ERROR_SUCCESS;
    return Read(key, run);
  }

  // Runs `change` on the run state of `key` (`fallback` when it has none)
  // and keeps what it made of it when it answers 0 and changed something.
  int32_t Update(const std::string& key, const ServiceRunState& fallback,
                 const std::function<int32_t(ServiceRunState&)>& change) {
    std::lock_guard lock(mutex_);
    ServiceRunState run = fallback;
    if (int32_t e = database_.Open(false)) return e;
    if (!database_.db()) {
      // Nothing stored yet: make the store only when there is something to keep.
      if (int32_t e = change(run)) return e;
      if (run == fallback) return ERROR_SUCCESS;
      if (int32_t e = database_.Open(true)) return e;
      return Write(key, run);
    }
    return database_.WriteTransaction([&]() -> int32_t {
      if (int32_t e = Read(key, &run)) return e;
      const ServiceRunState before = run;
      if (int32_t e = change(run)) return e;
      return run == before ? ERROR_SUCCESS : Write(key, run);
    });
  }

 private:
  int32_t Read(const std::string& key, ServiceRunState* run) {
    Statement q(database_.db(),
                "SELECT state, check_point, wait_hint, steps, exit_code, specific_exit_code,"
                " start_error, start_steps, start_wait_hint, start_fails FROM services"
                " WHERE key=?1");
    if (!q.get()) return ERROR_IO_DEVICE;
    q.BindText(1, key);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return ERROR_IO_DEVICE;
    auto u32 = [&](int i) { return static_cast<uint32_t>(sqlite3_column_int64(q.get(), i)); };
    auto i32 = [&](int i) { return static_cast<int32_t>(sqlite3_column_int64(q.get(), i)); };
    run->state = u32(0);
    run->checkPoint = u32(1);
    run->waitHint = u32(2);
    run->steps = i32(3);
    run->exitCode = u32(4);
    run->specificExitCode = u32(5);
    run->startError = i32(6);
    run->startSteps = i32(7);
    run->startWaitHint = u32(8);
    run->startFails = i32(9) != 0;
    return ERROR_SUCCESS;
  }

  int32_t Write(const std::string& key, const ServiceRunState& run) {
    Statement q(database_.db(),
                "INSERT OR REPLACE INTO services(key, state, check_point, wait_hint, steps,"
                " exit_code, specific_exit_code, start_error, start_steps, start_wait_hint,"
                " start_fails) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!q.get()) return ERROR_IO_DEVICE;
    q.BindText(1, key);
    const int64_t values[] = {
        run.state,         run.checkPoint,        run.waitHint,   run.steps,
        run.exitCode,      run.specificExitCode,  run.startError, run.startSteps,
        run.startWaitHint, run.startFails ? 1 : 0};
    for (int i = 0; i < 10; ++i) sqlite3_bind_int64(q.get(), i + 2, values[i]);
    return q.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO_DEVICE;
  }

  StateDatabase database_;
  std::mutex mutex_;
};

// The service's record in the registry, without its run state.
int32_t ReadRecord(Registry& registry, WStringView name, ServiceRecord* out) {
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  std::unique_ptr<RegistryKey> key;
  int32_t e = registry.OpenKey(Hive::LocalMachine, kServicesKey + u"\\" + WString(name),
                               KEY_READ | KEY_WOW64_64KEY, &key);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  // A key without both numbers is some other data kept there, not a service.
  if (RegReadDword(*key, u"Type", &out->type) || RegReadDword(*key, u"Start", &out->start))
    return ERROR_SERVICE_DOES_NOT_EXIST;
  out->name = WString(name);
  out->displayName.clear();
  out->imagePath.clear();
  RegReadString(*key, u"DisplayName", &out->displayName);
  RegReadString(*key, u"ImagePath", &out->imagePath);
  return ERROR_SUCCESS;
}

uint32_t ProcessIdOf(WStringView name) {
  uint32_t h = 2166136261u;
  for (char16_t c : FoldCase(name)) h = (h ^ c) * 16777619u;
  return 1000 + (h % 8000) * 4;
}

class EmulatedService final : public Service {
 public:
  EmulatedService(std::shared_ptr<RunStateStore> store, Registry& registry, ServiceRecord record,
                  uint32_t access)
      : store_(std::move(store)),
        registry_(registry),
        record_(std::move(record)),
        access_(access) {}

  int32_t QueryStatus(SERVICE_STATUS_PROCESS* status) override {
    if (!(access_ & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
    // A service deleted behind the handle answers from what was last known.
    ServiceRecord now;
    if (ReadRecord(registry_, record_.name, &now) == ERROR_SUCCESS) record_ = now;
    ServiceRunState run;
    int32_t e =
        store_->Update(StoreKey(record_.name), InitialRun(record_.start), [&](ServiceRunState& r) {
          Advance(r);
          run = r;
          return ERROR_SUCCESS;
        });
    if (e) return e;
    *status = {};
    status->serviceType = record_.type;
    status->currentState = run.state;
    status->controlsAccepted = run.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status->win32ExitCode = run.exitCode;
    status->serviceSpecificExitCode = run.specificExitCode;
    status->checkPoint = run.checkPoint;
    status->waitHint = run.waitHint;
    status->processId = run.state == SERVICE_STOPPED ? 0 : ProcessIdOf(record_.name);
    return ERROR_SUCCESS;
  }

  int32_t Start() override {
    if (!(access_ & SERVICE_START)) return ERROR_ACCESS_DENIED;
    ServiceRecord now;
    if (ReadRecord(registry_, record_.name, &now) != ERROR_SUCCESS)
      return ERROR_SERVICE_MARKED_FOR_DELETE;
    record_ = now;
    return store_->Update(StoreKey(record_.name), InitialRun(record_.start),
                          [&](ServiceRunState& r) -> int32_t {
                            // A service whose start type was switched off while it ran still
                            // runs: that answer comes first.
                            if (r.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
                            if (record_.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
                            if (r.startError) return r.startError;
                            r.exitCode = 0;
                            r.specificExitCode = 0;
                            r.state = SERVICE_START_PENDING;
                            r.checkPoint = 0;
                            r.waitHint = r.startWaitHint;
                            r.steps = r.startSteps;
                            if (r.startSteps == 0) Finish(r);
                            return ERROR_SUCCESS;
                          });
  }

 private:
  std::shared_ptr<RunStateStore> store_;
  Registry& registry_;
  ServiceRecord record_;
  uint32_t access_;
};

class EmulatedServiceManager final : public ServiceManager {
 public:
  EmulatedServiceManager(std::shared_ptr<RunStateStore> store, Registry& registry, bool admin)
      : store_(std::move(store)), registry_(registry), admin_(admin) {}

  int32_t OpenService(WStringView name, uint32_t access, std::unique_ptr<Service>* out) override {
    out->reset();
    ServiceRecord record;
    // The service must exist before its security descriptor can refuse.
    if (int32_t e = ReadRecord(registry_, name, &record)) return e;
    if (!admin_ && (access & ~kUserServiceRights)) return ERROR_ACCESS_DENIED;
    *out = std::make_unique<EmulatedService>(store_, registry_, std::move(record), access);
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<RunStateStore> store_;
  Registry& registry_;
  bool admin_;
};

class EmulatedServices final : public Services {
 public:
  EmulatedServices(const ServicesOptions& options, Registry& registry)
      : store_(std::make_shared<RunStateStore>(options.stateFile)),
        registry_(registry),
        admin_(options.admin) {}

  int32_t OpenManager(uint32_t access, std::unique_ptr<ServiceManager>* out) override {
    out->reset();
    if (!admin_ && (access & ~kUserManagerRights)) return ERROR_ACCESS_DENIED;
    *out = std::make_unique<EmulatedServiceManager>(store_, registry_, admin_);
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<RunStateStore> store_;
  Registry& registry_;
  bool admin_;
};

struct DefaultService {
  const char16_t* name;
  const char16_t* displayName;
  const char16_t* imagePath;
  uint32_t type;
  uint32_t start;
};

}  // namespace

std::unique_ptr<Services> CreateEmulatedServices(const ServicesOptions& options,
                                                 Registry& registry) {
  return std::make_unique<EmulatedServices>(options, registry);
}

int32_t WriteServiceRecord(Registry& registry, const ServiceRecord& record) {
  if (!ValidName(record.name)) return ERROR_INVALID_NAME;
  std::unique_ptr<RegistryKey> key;
  if (int32_t e = registry.CreateKey(Hive::LocalMachine, kServicesKey + u"\\" + record.name,
                                     KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key))
    return e;
  int32_t e = RegWriteDword(*key, u"Type", record.type);
  if (!e) e = RegWriteDword(*key, u"Start", record.start);
  if (!e) e = RegWriteDword(*key, u"ErrorControl", 1);
  if (!e) e = RegWriteString(*key, u"DisplayName", record.displayName);
  if (!e && !record.imagePath.empty())
    e = RegWriteString(*key, u"ImagePath", record.imagePath, REG_EXPAND_SZ);
  if (!e) e = RegWriteString(*key, u"ObjectName", u"LocalSystem");
  return e;
}

int32_t WriteDefaultServices(Registry& registry, const MachineProfile& profile) {
  const bool firewallService = profile.version.major >= 6;
  const DefaultService table[] = {
      {u"BITS", u"Background Intelligent Transfer Service",
       u"%SystemRoot%\\System32\\svchost.exe -k netsvcs", SERVICE_WIN32_SHARE_PROCESS,
       SERVICE_DEMAND_START},
      {u"Dnscache", u"DNS Client", u"%SystemRoot%\\system32\\svchost.exe -k NetworkService",
       SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START},
      {u"EventLog", u"Windows Event Log", u"%SystemRoot%\\System32\\svchost.exe -k LocalService",
       SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START},
      {firewallService ? u"MpsSvc" : u"SharedAccess",
       firewallService ? u"Windows Firewall"
                       : u"Windows Firewall/Internet Connection Sharing (ICS)",
       u"%SystemRoot%\\system32\\svchost.exe -k LocalServiceNoNetwork", SERVICE_WIN32_SHARE_PROCESS,
       SERVICE_AUTO_START},
      {u"RemoteRegistry", u"Remote Registry",
       u"%SystemRoot%\\system32\\svchost.exe -k localService", SERVICE_WIN32_SHARE_PROCESS,
       SERVICE_DISABLED},
      {u"Spooler", u"Print Spooler", u"%SystemRoot%\\System32\\spoolsv.exe",
       SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START},
      {u"W32Time", u"Windows Time", u"%SystemRoot%\\system32\\svchost.exe -k LocalService",
       SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START},
      {u"wscsvc", u"Security Center",
       u"%SystemRoot%\\System32\\svchost.exe -k LocalServiceNetworkRestricted",
       SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START},
      {u"wuauserv", u"Windows Update", u"%systemroot%\\system32\\svchost.exe -k netsvcs",
       SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START},
  };
  for (const auto& d : table) {
    ServiceRecord record;
    record.name = d.name;
    record.displayName = d.displayName;
    record.imagePath = d.imagePath;
    record.type = d.type;
    record.start = d.start;
    if (int32_t e = WriteServiceRecord(registry, record)) return e;
  }
  return ERROR_SUCCESS;
}

int32_t ReadServiceRecord(Registry& registry, const std::string& stateFile, WStringView name,
                          ServiceRecord* out) {
  if (int32_t e = ReadRecord(registry, name, out)) return e;
  RunStateStore store(stateFile);
  return store.Get(StoreKey(name), InitialRun(out->start), &out->run);
}

int32_t ListServiceRecords(Registry& registry, const std::string& stateFile,
                           std::vector<ServiceRecord>* out) {
  out->clear();
  std::unique_ptr<RegistryKey> services;
  int32_t e =
      registry.OpenKey(Hive::LocalMachine, kServicesKey, KEY_READ | KEY_WOW64_64KEY, &services);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (e) return e;
  RunStateStore store(stateFile);
  WString name;
  for (uint32_t i = 0; services->EnumKey(i, &name) == ERROR_SUCCESS; ++i) {
    ServiceRecord record;
    if (ReadRecord(registry, name, &record) != ERROR_SUCCESS) continue;
    if (int32_t e2 = store.Get(StoreKey(name), InitialRun(record.start), &record.run)) return e2;
    out->push_back(std::move(record));
  }
  return ERROR_SUCCESS;
}

int32_t StageServiceRun(Registry& registry, const std::string& stateFile, WStringView name,
                        const ServiceRunState& run) {
  ServiceRecord record;
  if (int32_t e = ReadRecord(registry, name, &record)) return e;
  RunStateStore store(stateFile);
  return store.Update(StoreKey(name), InitialRun(record.start), [&](ServiceRunState& r) {
    r = run;
    return ERROR_SUCCESS;
  });
}

int32_t RestartServiceRuns(Registry& registry, const std::string& stateFile) {
  std::vector<ServiceRecord> all;
  if (int32_t e = ListServiceRecords(registry, stateFile, &all)) return e;
  RunStateStore store(stateFile);
  for (const auto& record : all) {
    const ServiceRunState initial = InitialRun(record.start);
    int32_t e = store.Update(StoreKey(record.name), initial, [&](ServiceRunState& r) {
      // The scripts are the services' own and outlive the restart.
      ServiceRunState next = initial;
      next.startError = r.startError;
      next.startSteps = r.startSteps;
      next.startWaitHint = r.startWaitHint;
      next.startFails = r.startFails;
      r = next;
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  return ERROR_SUCCESS;
}

}  // namespace Kestrane::Platform
