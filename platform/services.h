// Services facility: the platform's service control manager as the assistant
// uses it: open the manager and a service with an access mask, ask a
// service's status (the process form), start it without arguments. Every
// call answers a Win32 error number.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace Kestrane::Platform {

// Access rights of the manager and of a service.
enum : uint32_t {
  SC_MANAGER_CONNECT = 0x0001,
  SC_MANAGER_CREATE_SERVICE = 0x0002,
  SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
  SC_MANAGER_LOCK = 0x0008,
  SC_MANAGER_QUERY_LOCK_STATUS = 0x0010,
  SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020,
  SC_MANAGER_ALL_ACCESS = 0x000F003F,
  SERVICE_QUERY_CONFIG = 0x0001,
  SERVICE_CHANGE_CONFIG = 0x0002,
  SERVICE_QUERY_STATUS = 0x0004,
  SERVICE_ENUMERATE_DEPENDENTS = 0x0008,
  SERVICE_START = 0x0010,
  SERVICE_STOP = 0x0020,
  SERVICE_PAUSE_CONTINUE = 0x0040,
  SERVICE_INTERROGATE = 0x0080,
  SERVICE_USER_DEFINED_CONTROL = 0x0100,
  SERVICE_ALL_ACCESS = 0x000F01FF,
  SERVICE_READ_CONTROL = 0x00020000,  // the standard right to read the security descriptor
};

// Current states.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

// Service types and start types, as the registry keeps them ("Type", "Start").
enum : uint32_t {
  SERVICE_KERNEL_DRIVER = 0x01,
  SERVICE_FILE_SYSTEM_DRIVER = 0x02,
  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_WIN32_SHARE_PROCESS = 0x20,
  SERVICE_INTERACTIVE_PROCESS = 0x100,
  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,
};

// Controls a running service takes.
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;

// Error numbers of the manager.
enum : int32_t {
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,  // the program did not answer the manager in time
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_DISABLED = 1058,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_SPECIFIC_ERROR = 1066,  // the service stopped with an error of its own
  ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
  ERROR_TIMEOUT = 1460,
};

// QueryServiceStatusEx's SERVICE_STATUS_PROCESS.
struct SERVICE_STATUS_PROCESS {
  uint32_t serviceType;
  uint32_t currentState;
  uint32_t controlsAccepted;
  uint32_t win32ExitCode;
  uint32_t serviceSpecificExitCode;
  uint32_t checkPoint;
  uint32_t waitHint;
  uint32_t processId;  // 0 while stopped
  uint32_t serviceFlags;
};

// An open service.
class Service {
 public:
  virtual ~Service() = default;
  // QueryServiceStatusEx(SC_STATUS_PROCESS_INFO); needs SERVICE_QUERY_STATUS.
  virtual int32_t QueryStatus(SERVICE_STATUS_PROCESS* status) = 0;
  // StartServiceW without arguments; needs SERVICE_START. A service that is
  // not stopped answers ERROR_SERVICE_ALREADY_RUNNING, a disabled one
  // ERROR_SERVICE_DISABLED. Success means the start was accepted: the
  // service is start-pending and may still fail on its way up.
  virtual int32_t Start() = 0;
};

// An open service control manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenServiceW: the service's key name, any letter case.
  // ERROR_SERVICE_DOES_NOT_EXIST for an unknown name, ERROR_INVALID_NAME for
  // an empty one or one with a path separator, ERROR_ACCESS_DENIED when the
  // user may not have the rights asked for.
  virtual int32_t OpenService(WStringView name, uint32_t access, std::unique_ptr<Service>* out) = 0;
};

class Services {
 public:
  virtual ~Services() = default;
  // OpenSCManagerW on this computer's active database. A user without
  // administrator rights gets connect, enumerate and read rights only:
  // asking for more (SC_MANAGER_ALL_ACCESS) answers ERROR_ACCESS_DENIED.
  virtual int32_t OpenManager(uint32_t access, std::unique_ptr<ServiceManager>* out) = 0;
};

}  // namespace Kestrane::Platform
