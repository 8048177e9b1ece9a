#include "platform/files.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tools/standin/wintools.h"

namespace Kestrane::Tools {

using namespace Platform;

WString AbsolutePath(Files& files, WStringView path) {
  WString p(path);
  const bool drive = p.size() >= 2 && p[1] == u':';
  const bool rooted = !p.empty() && (p[0] == u'\\' || p[0] == u'/');
  if (!drive && !rooted) p = files.CurrentDirectory() + u"\\" + p;
  // A host path stays one; "\x" is on the current drive, as the platform has it.
  if (!p.empty() && p[0] == u'/') return p;
  return CanonicalizePath(p);
}

bool IsFile(Files& files, WStringView path) {
  uint32_t a = files.GetAttributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int32_t RunAndWait(Processes& processes, WStringView commandLine, uint32_t* exitCode) {
  std::unique_ptr<ProcessHandle> child;
  if (int32_t e = processes.Start(commandLine, StartOptions{}, &child)) return e;
  // As the real programs do: as long as it takes.
  if (child->Wait(INFINITE) != WAIT_OBJECT_0) return ERROR_GEN_FAILURE;
  *exitCode = child->ExitCode();
  return ERROR_SUCCESS;
}

WStringView ArgumentsOf(WStringView line) {
  size_t i = 0;
  if (!line.empty() && line[0] == u'"') {
    size_t close = line.find(u'"', 1);
    i = close == WStringView::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) ++i;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  return line.substr(i);
}

std::string Narrow(WStringView text) { return WideToUtf8(text); }

}  // namespace Kestrane::Tools
