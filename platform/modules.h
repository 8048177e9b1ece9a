// Modules facility: libraries loaded by their platform file name, their
// exports looked up by name, and freed again.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace Kestrane::Platform {

// A loaded library; destroying it is FreeLibrary.
class ModuleHandle {
 public:
  virtual ~ModuleHandle() = default;
  // GetProcAddress: null when the library has no such export.
  virtual void* GetProcAddress(const char* name) = 0;
};

class Modules {
 public:
  virtual ~Modules() = default;
  // LoadLibraryA/W. A bare name ("name.dll") is searched in the platform's
  // order: the program's folder, System32, the Windows folder, the current
  // folder, then each folder of PATH; so is a relative name with folders
  // ("Sub\\name.dll", below each of those folders). A full path is taken as
  // it stands. ERROR_MOD_NOT_FOUND when no file is found, ERROR_BAD_EXE_FORMAT
  // when the file found cannot be loaded.
  virtual int32_t LoadLibrary(WStringView name, std::unique_ptr<ModuleHandle>* out) = 0;
};

}  // namespace Kestrane::Platform
