// The platform's own headers for the Win32 back end. The seam's headers come
// first: they name the platform's numbers themselves (ERROR_*, KEY_*, REG_*),
// which <windows.h> then defines as macros of the same values. The names that
// <windows.h> turns into their A/W forms are the seam's member names too, so
// they are undone here; the back end calls the W functions by their own names.
#pragma once

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http_transport.h"
#include "platform/modules.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/types.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#undef LoadLibrary
#undef GetFileVersion

namespace Kestrane::Platform::Win32 {

// Wide text as the W functions take it: the same UTF-16 units, zero-ended.
inline const wchar_t* Wide(const WString& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline WString FromWide(const wchar_t* text, size_t length) {
  return WString(reinterpret_cast<const char16_t*>(text), length);
}
inline WString FromWide(const wchar_t* text) { return FromWide(text, wcslen(text)); }

// GetLastError as the seam's signed number; never 0 for a call that failed.
inline int32_t LastError() {
  DWORD e = ::GetLastError();
  return e == 0 ? ERROR_GEN_FAILURE : static_cast<int32_t>(e);
}

}  // namespace Kestrane::Platform::Win32
