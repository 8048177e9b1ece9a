# The win32 build (cmake/mingw-w64-x86_64.cmake): the Win32 back end of the
# platform seam, with the portable part of platform/ it shares with every back
# end, and the shared conformance tests run against it. What needs OpenSSL,
# libcurl, SQLite or PCRE2 is not built here.
set(_platform_portable text.cpp paths.cpp registry.cpp processes.cpp)
list(TRANSFORM _platform_portable PREPEND ${CMAKE_SOURCE_DIR}/platform/)
file(GLOB _platform_win32 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
add_library(tavrel_platform_win32 STATIC ${_platform_portable} ${_platform_win32})
target_include_directories(tavrel_platform_win32 PUBLIC ${CMAKE_SOURCE_DIR})
# The platform's headers as of Windows 10.
target_compile_definitions(tavrel_platform_win32 PUBLIC _WIN32_WINNT=0x0A00 WINVER=0x0A00
                                                        UNICODE _UNICODE)
target_link_libraries(tavrel_platform_win32 PUBLIC advapi32 version user32 shell32 winhttp)

if(TAVREL_TESTS)
  # Debian ships GoogleTest as source (googletest); built here with the cross compiler.
  set(TAVREL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
  if(NOT EXISTS ${TAVREL_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's source is missing (${TAVREL_GTEST_SOURCE}): run scripts/bootstrap")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TAVREL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  file(GLOB _conformance CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/platform/conformance/*.cpp)
  list(FILTER _conformance EXCLUDE REGEX "_emulated\\.cpp$")
  add_executable(tavrel_platform_conformance_tests ${_conformance})
  target_include_directories(tavrel_platform_conformance_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tavrel_platform_conformance_tests PRIVATE tavrel_platform_win32 gtest
                        gtest_main ws2_32)
endif()
