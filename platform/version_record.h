// The version record every program and library of ours carries, as a version
// resource would: a section of its own that the Files facility's version
// reader finds.
#pragma once

#define TAVREL_STR2(x) #x
#define TAVREL_STR(x) TAVREL_STR2(x)

// Little-endian 16-bit numbers written out byte by byte so the record is a
// plain string constant.
#define TAVREL_LE16(n) static_cast<char>((n)&0xFF), static_cast<char>(((n) >> 8) & 0xFF)

#define TAVREL_VERSION_RECORD(product, description)                                       \
  namespace {                                                                             \
  struct TavrelVersionRecord {                                                            \
    char head[16];                                                                        \
    char strings[sizeof("ProductName\0" product "\0FileDescription\0" description "\0")]; \
  };                                                                                      \
  [[gnu::used,                                                                            \
    gnu::section(".tavrel_version")]] const TavrelVersionRecord kTavrelVersionRecord = {  \
      {'T', 'V', 'R', 'L', 'V', 'E', 'R', '1', TAVREL_LE16(TAVREL_VERSION_MAJOR),         \
       TAVREL_LE16(TAVREL_VERSION_MINOR), TAVREL_LE16(TAVREL_VERSION_PATCH),              \
       TAVREL_LE16(TAVREL_VERSION_TWEAK)},                                                \
      "ProductName\0" product "\0FileDescription\0" description "\0"};                    \
  }
