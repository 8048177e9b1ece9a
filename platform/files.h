// Files facility: Windows paths on the emulated drive, the program's own
// path, file versions, WOW64 file-system redirection and delayed moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Kestrane::Platform {

// A file version record as a version resource carries it.
struct FileVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
  WString productName;
  WString fileDescription;
};

// Flags of MoveFileEx.
enum : uint32_t {
  MOVEFILE_REPLACE_EXISTING = 0x1,
  MOVEFILE_COPY_ALLOWED = 0x2,
  MOVEFILE_DELAY_UNTIL_REBOOT = 0x4,
};

enum : uint32_t {
  FILE_ATTRIBUTE_READONLY = 0x1,
  FILE_ATTRIBUTE_HIDDEN = 0x2,
  FILE_ATTRIBUTE_SYSTEM = 0x4,
  FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FILE_ATTRIBUTE_ARCHIVE = 0x20,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF,
};

class Files {
 public:
  virtual ~Files() = default;

  // The host path a Windows path stands for, after this thread's WOW64
  // redirection. Drive C: is the machine's drive; Z: and paths starting with
  // "/" reach the host. Names match case-insensitively, as on the platform;
  // components that do not exist yet keep the case given.
  virtual int32_t MapPath(WStringView path, std::string* hostPath) = 0;

  // GetModuleFileNameW of the running program: its Windows path.
  virtual WString ModuleFileName() = 0;
  // GetCurrentDirectoryW: the process's working folder as a Windows path
  // (C:\... inside the drive, Z:\... elsewhere on the host).
  virtual WString CurrentDirectory() = 0;

  virtual uint32_t GetAttributes(WStringView path) = 0;
  // SetFileAttributesW: read-only, hidden, system and archive are kept;
  // FILE_ATTRIBUTE_NORMAL alone clears them, other bits are ignored.
  virtual int32_t SetAttributes(WStringView path, uint32_t attributes) = 0;
  // Whether the file may be overwritten now, as CreateFileW(GENERIC_WRITE,
  // OPEN_EXISTING) opened and closed at once answers: 0 it may;
  // ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND missing; ERROR_ACCESS_DENIED
  // a folder, read-only, or below %windir% without administrator rights;
  // ERROR_SHARING_VIOLATION held open by a running program.
  virtual int32_t CheckWriteAccess(WStringView path) = 0;
  virtual int32_t ReadFile(WStringView path, std::string* bytes) = 0;
  // Written to a temporary file and renamed, so a reader never sees half.
  virtual int32_t WriteFile(WStringView path, std::string_view bytes) = 0;
  virtual int32_t CreateDirectory(WStringView path) = 0;  // with parents
  virtual int32_t DeleteFile(WStringView path) = 0;
  // Removes a folder and everything in it (the shell's delete operation).
  virtual int32_t DeleteTree(WStringView path) = 0;
  // MoveFileExW. With MOVEFILE_DELAY_UNTIL_REBOOT the move is recorded in the
  // Session Manager's PendingFileRenameOperations and done at the next start
  // of the machine; an empty target deletes the source then.
  virtual int32_t MoveFile(WStringView from, WStringView to, uint32_t flags) = 0;
  // Version record of a program or library (PE version resource, or the
  // version section of our own ELF builds); a file without one answers
  // ERROR_RESOURCE_TYPE_NOT_FOUND (1813).
  virtual int32_t GetFileVersion(WStringView path, FileVersion* out) = 0;

  // Wow64DisableWow64FsRedirection / Wow64RevertWow64FsRedirection for the
  // calling thread. Answer the previous state.
  virtual bool SetThreadRedirection(bool enabled) = 0;
};

// Process environment with the platform's rules: names case-insensitive,
// %NAME% expansion leaves unknown names as they are.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual bool Get(WStringView name, WString* value) = 0;
  virtual void Set(WStringView name, WStringView value) = 0;  // empty value removes
  virtual WString Expand(WStringView text) = 0;
  // NAME=VALUE pairs, for a started program.
  virtual std::vector<std::pair<WString, WString>> Block() = 0;
};

// Joins, normalises "." and ".." and the separators of a Windows path
// (PathCanonicalize): "C:\a\b.exe\..\Download" gives "C:\a\Download".
WString CanonicalizePath(WStringView path);
// The folder of a path (without the trailing backslash) and its file name.
WString PathFolder(WStringView path);
WString PathFileName(WStringView path);

// GetTempPathW: TMP, else TEMP, else USERPROFILE, else the Windows folder,
// with a trailing backslash.
WString TempPath(Environment& environment);

}  // namespace Kestrane::Platform
