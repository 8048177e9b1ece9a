// A browser program driven over its DevTools pipe (Chromium's
// --remote-debugging-pipe: the browser reads fd 3 and writes fd 4, each
// message a JSON text ended by a NUL byte).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestrane::Platform {

class BrowserProcess {
 public:
  // Ends the browser as Terminate does.
  virtual ~BrowserProcess() = default;
  // Closes the pipe (the browser then closes), ends the browser's process
  // group when it does not go by itself, and waits for it. Receive then
  // answers false.
  virtual void Terminate() = 0;
  // Sends one message; false once the pipe is closed.
  virtual bool Send(const std::string& message) = 0;
  // Waits for the next message; false when the browser closed its end.
  virtual bool Receive(std::string* message) = 0;
  virtual uint32_t ProcessId() = 0;
};

struct BrowserStartRequest {
  std::string program;                 // host path of the browser
  std::vector<std::string> arguments;  // without the program itself
};

// Starts the browser in a process group of its own with the pipe on fds 3
// and 4 and its standard streams on /dev/null. Answers a Win32 error
// (ERROR_FILE_NOT_FOUND when there is no such program).
int32_t StartBrowser(const BrowserStartRequest& request, std::unique_ptr<BrowserProcess>* out);

// Debian's Chromium when it is installed, else empty.
std::string InstalledBrowserProgram();

// A profile folder of the browser's own, made with its parents; a Win32
// error (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND) when it cannot be.
int32_t CreateBrowserProfile(const std::string& folder);
// Removes the folder and all the browser left in it; a missing one is fine.
void RemoveBrowserProfile(const std::string& folder);

// Whether programs started from here can open windows (a display is named).
bool HasDisplay();
// Whether this process runs as the super-user (browsers then need their
// sandbox switched off).
bool RunsAsSuperUser();

}  // namespace Kestrane::Platform
