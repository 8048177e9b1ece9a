// Basic types and Win32 numbers shared by every facility of the OS seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrane::Platform {

// Wide text as the platform's API takes it: UTF-16 code units.
using WString = std::u16string;
using WStringView = std::u16string_view;

// Win32 error numbers the facilities answer with.
enum : int32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_BAD_FORMAT = 11,
  ERROR_INVALID_DATA = 13,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_READY = 21,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_DEV_NOT_EXIST = 55,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_MORE_DATA = 234,
  WAIT_TIMEOUT_ERROR = 258,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_BADDB = 1009,
  ERROR_BADKEY = 1010,
  ERROR_CANTOPEN = 1011,
  ERROR_CANTREAD = 1012,
  ERROR_CANTWRITE = 1013,
  ERROR_KEY_DELETED = 1018,
  ERROR_IO_DEVICE = 1117,
  ERROR_NO_ASSOCIATION = 1155,
  ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  ERROR_NOT_ALL_ASSIGNED = 1300,
  ERROR_PRIVILEGE_NOT_HELD = 1314,
};

// A Win32 error number as an HRESULT (facility 7); 0 and HRESULTs stay as
// they are.
constexpr int32_t HResultFromWin32(int32_t error) {
  return error <= 0 ? error
                    : static_cast<int32_t>((static_cast<uint32_t>(error) & 0xFFFF) | 0x80070000u);
}

// Exit code of a process that still runs.
constexpr uint32_t STILL_ACTIVE = 259;

// Wait results.
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Show commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

}  // namespace Kestrane::Platform
