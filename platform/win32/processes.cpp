// Programs, the desktop user's token, named mutexes and the process list
// through kernel32, advapi32, user32 and shell32.
#include <vector>

#include "platform/win32/backends.h"
#include "platform/win32/windows_api.h"

// After <windows.h>: these headers need its types.
#include <shellapi.h>
#include <tlhelp32.h>

#undef CreateMutex
#undef OpenMutex
#undef ShellExecute

namespace Kestrane::Platform {
namespace {

using Win32::LastError;
using Win32::Wide;

class Win32Process final : public ProcessHandle {
 public:
  Win32Process(HANDLE process, uint32_t id) : process_(process), id_(id) {}
  ~Win32Process() override { ::CloseHandle(process_); }
  Win32Process(const Win32Process&) = delete;
  Win32Process& operator=(const Win32Process&) = delete;

  uint32_t Wait(uint32_t timeoutMs) override {
    // Any result other than the process ending, including a failed wait, is reported as
    // WAIT_TIMEOUT.
    return ::WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0 ? WAIT_OBJECT_0
                                                                       : WAIT_TIMEOUT;
  }
  uint32_t ExitCode() override {
    // Stays STILL_ACTIVE while the process runs or when the query fails.
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  uint32_t ProcessId() override { return id_; }

 private:
  HANDLE process_;
  uint32_t id_;
};

// Holds a primary token from OpenShellToken and closes it on destruction.
class Win32Token final : public UserToken {
 public:
  explicit Win32Token(HANDLE token) : token_(token) {}
  ~Win32Token() override { ::CloseHandle(token_); }
  Win32Token(const Win32Token&) = delete;
  Win32Token& operator=(const Win32Token&) = delete;
  HANDLE get() const { return token_; }

 private:
  HANDLE token_;
};

// Holds this process's reference to a mutex. Destroying the object closes it.
class Win32Mutex final : public MutexHandle {
 public:
  explicit Win32Mutex(HANDLE mutex) : mutex_(mutex) {}
  ~Win32Mutex() override { ::CloseHandle(mutex_); }
  Win32Mutex(const Win32Mutex&) = delete;
  Win32Mutex& operator=(const Win32Mutex&) = delete;

 private:
  HANDLE mutex_;
};

// CreateProcessW may write into the command line, so it gets a copy.
std::vector<wchar_t> Writable(WStringView text) {
  std::vector<wchar_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

class Win32Processes final : public Processes {
 public:
  int32_t Start(WStringView commandLine, const StartOptions& options,
                std::unique_ptr<ProcessHandle>* out) override {
    // The window-show setting is applied only when options ask for it. Handles are not inherited.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (options.useShowWindow) {
      si.dwFlags = STARTF_USESHOWWINDOW;
      si.wShowWindow = static_cast<WORD>(options.showWindow);
    }
    PROCESS_INFORMATION pi{};
    auto line = Writable(commandLine);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
      return LastError();
    ::CloseHandle(pi.hThread);
    if (out) {
      *out = std::make_unique<Win32Process>(pi.hProcess, pi.dwProcessId);
    } else {
      ::CloseHandle(pi.hProcess);
    }
    return ERROR_SUCCESS;
  }

  // Enables one named privilege in this process's own token. After a successful adjust, the last
  // error is ERROR_NOT_ALL_ASSIGNED when the token did not hold the privilege.
  int32_t EnablePrivilege(WStringView name) override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
      return LastError();
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    WString n(name);
    int32_t rc = ERROR_SUCCESS;
    if (!::LookupPrivilegeValueW(nullptr, Wide(n), &tp.Privileges[0].Luid)) {
      rc = LastError();
    } else if (!::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) {
      rc = LastError();
    } else {
      // Success of the call alone does not say the privilege was held.
      rc = static_cast<int32_t>(::GetLastError());
    }
    ::CloseHandle(token);
    return rc;
  }

  int32_t OpenShellToken(std::unique_ptr<UserToken>* out) override {
    // Finds the desktop shell's process and duplicates its token as a primary token for starting
    // programs as that user. With no shell window, the result is ERROR_FILE_NOT_FOUND.
    HWND shell = ::GetShellWindow();
    if (!shell) return ERROR_FILE_NOT_FOUND;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(shell, &pid);
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) return LastError();
    HANDLE token = nullptr, primary = nullptr;
    int32_t rc = ERROR_SUCCESS;
    if (!::OpenProcessToken(process, TOKEN_DUPLICATE, &token)) {
      rc = LastError();
    } else if (!::DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                   TokenPrimary, &primary)) {
      rc = LastError();
    }
    if (token) ::CloseHandle(token);
    ::CloseHandle(process);
    // *out is set only on success. Both the process handle and the original token are closed
    // either way.
    if (rc == ERROR_SUCCESS) *out = std::make_unique<Win32Token>(primary);
    return rc;
  }

  int32_t StartWithToken(UserToken& token, WStringView commandLine,
                         std::unique_ptr<ProcessHandle>* out) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    auto line = Writable(commandLine);
    // token must be a Win32Token made by OpenShellToken, because it is cast without a check.
    if (!::CreateProcessWithTokenW(static_cast<Win32Token&>(token).get(), 0, nullptr, line.data(),
                                   0, nullptr, nullptr, &si, &pi))
      return LastError();
    ::CloseHandle(pi.hThread);
    if (out) {
      *out = std::make_unique<Win32Process>(pi.hProcess, pi.dwProcessId);
    } else {
      ::CloseHandle(pi.hProcess);
    }
    return ERROR_SUCCESS;
  }

  int32_t ShellExecute(const ShellExecuteRequest& request,
                       std::unique_ptr<ProcessHandle>* out) override {
    WString file(request.file), parameters(request.parameters), verb(request.verb);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC makes the call finish before it returns, and FLAG_NO_UI stops error dialogs. A
    // process handle is asked for only when wantProcess is set.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI |
                 (request.wantProcess ? SEE_MASK_NOCLOSEPROCESS : 0);
    info.lpVerb = verb.empty() ? nullptr : Wide(verb);
    info.lpFile = Wide(file);
    info.lpParameters = parameters.empty() ? nullptr : Wide(parameters);
    info.nShow = request.show;
    if (!::ShellExecuteExW(&info)) return LastError();
    // The handle can be null even when the call succeeds, for example when no new process was
    // started. In that case *out is left unset.
    if (info.hProcess) {
      if (out) {
        *out = std::make_unique<Win32Process>(info.hProcess, ::GetProcessId(info.hProcess));
      } else {
        ::CloseHandle(info.hProcess);
      }
    }
    return ERROR_SUCCESS;
  }

  int32_t CreateMutex(WStringView name, std::unique_ptr<MutexHandle>* out,
                      bool* alreadyExists) override {
    WString n(name);
    // Asks for initial ownership. When the name already exists, the platform opens the existing
    // mutex, and alreadyExists is read from the last error straight after. An empty name makes an
    // unnamed mutex.
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, n.empty() ? nullptr : Wide(n));
    if (!mutex) return LastError();
    if (alreadyExists) *alreadyExists = ::GetLastError() == ERROR_ALREADY_EXISTS;
    *out = std::make_unique<Win32Mutex>(mutex);
    return ERROR_SUCCESS;
  }

  int32_t OpenMutex(WStringView name, std::unique_ptr<MutexHandle>* out) override {
    WString n(name);
    // SYNCHRONIZE is enough to test that the mutex exists and to wait on it.
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide(n));
    if (!mutex) return LastError();
    *out = std::make_unique<Win32Mutex>(mutex);
    return ERROR_SUCCESS;
  }

  int32_t SnapshotProcesses(std::vector<ProcessEntry>* out) override {
    // Cleared first so a failure leaves an empty list. dwSize must be set before the first
    // Process32FirstW call.
    out->clear();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return LastError();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry))
      out->push_back({entry.th32ProcessID, Win32::FromWide(entry.szExeFile)});
    ::CloseHandle(snapshot);
    return ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<Processes> CreateWin32Processes() { return std::make_unique<Win32Processes>(); }

}  // namespace Kestrane::Platform
