#include "platform/emulated/elf_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

// Reads a whole file up to a sane limit; version records sit in programs,
// not in data files of gigabytes.
constexpr size_t kMaxImage = 512u << 20;

using Bytes = std::span<const uint8_t>;

bool ReadAll(const std::string& path, std::vector<uint8_t>* out, int32_t* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT    ? ERROR_FILE_NOT_FOUND
             : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                : ERROR_ACCESS_DENIED;
    return false;
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->insert(out->end(), buf, buf + n);
    if (out->size() > kMaxImage) break;
  }
  ::close(fd);
  return true;
}

template <typename T>
bool Get(Bytes d, uint64_t off, T* v) {
  if (off > d.size() || d.size() - off < sizeof(T)) return false;
  std::memcpy(v, d.data() + off, sizeof(T));
  return true;
}

bool ParseRecord(const uint8_t* p, size_t n, FileVersion* out) {
  if (n < 16 || std::memcmp(p, kVersionMagic, 8) != 0) return false;
  auto u16 = [&](size_t off) { return static_cast<uint16_t>(p[off] | (p[off + 1] << 8)); };
  out->major = u16(8), out->minor = u16(10), out->build = u16(12), out->revision = u16(14);
  size_t pos = 16;
  auto next = [&](std::string* s) {
    size_t end = pos;
    while (end < n && p[end]) ++end;
    if (end >= n) return false;
    s->assign(reinterpret_cast<const char*>(p + pos), end - pos);
    pos = end + 1;
    return true;
  };
  std::string name, value;
  while (next(&name) && !name.empty() && next(&value)) {
    if (name == "ProductName") out->productName = Utf8ToWide(value);
    if (name == "FileDescription") out->fileDescription = Utf8ToWide(value);
  }
  return true;
}

bool FromElf(Bytes d, FileVersion* out) {
  if (d.size() < 64 || d[4] != 2 || d[5] != 1) return false;  // 64-bit little-endian only
  uint64_t shoff;
  uint16_t shentsize, shnum, shstrndx;
  if (!Get(d, 0x28, &shoff) || !Get(d, 0x3A, &shentsize) || !Get(d, 0x3C, &shnum) ||
      !Get(d, 0x3E, &shstrndx) || shentsize < 64 || shstrndx >= shnum)
    return false;
  uint64_t strOff;
  if (!Get(d, shoff + uint64_t(shstrndx) * shentsize + 0x18, &strOff)) return false;
  for (uint16_t i = 0; i < shnum; ++i) {
    uint64_t sh = shoff + uint64_t(i) * shentsize;
    uint32_t nameOff;
    uint64_t off, size;
    if (!Get(d, sh, &nameOff) || !Get(d, sh + 0x18, &off) || !Get(d, sh + 0x20, &size))
      return false;
    uint64_t nm = strOff + nameOff;
    if (nm >= d.size()) continue;
    size_t maxLen = d.size() - nm;
    if (strnlen(reinterpret_cast<const char*>(d.data() + nm), maxLen) == maxLen) continue;
    if (std::strcmp(reinterpret_cast<const char*>(d.data() + nm), kVersionSection) != 0) continue;
    if (off > d.size() || d.size() - off < size) return false;
    return ParseRecord(d.data() + off, size, out);
  }
  return false;
}

WString ReadUtf16(Bytes d, size_t off, size_t end) {
  WString s;
  for (; off + 1 < end; off += 2) {
    char16_t c = static_cast<char16_t>(d[off] | (d[off + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// A string of StringFileInfo: the key in UTF-16 with its zero, padding to 32
// bits, then the value.
WString FindVersionString(Bytes d, size_t begin, size_t end, WStringView key) {
  std::vector<uint8_t> pat;
  AppendUtf16Le(pat, key);
  pat.push_back(0), pat.push_back(0);
  for (size_t i = begin; i + pat.size() <= end; i += 2) {
    if (std::memcmp(d.data() + i, pat.data(), pat.size()) != 0) continue;
    size_t v = i + pat.size();
    v = begin + ((v - begin + 3) & ~size_t(3));
    return ReadUtf16(d, v, end);
  }
  return WString();
}

bool FromPe(Bytes d, FileVersion* out) {
  uint32_t peOff;
  if (d.size() < 64 || d[0] != 'M' || d[1] != 'Z' || !Get(d, 0x3C, &peOff)) return false;
  uint32_t sig;
  if (!Get(d, peOff, &sig) || sig != 0x00004550) return false;
  uint16_t nsec, optSize, magic;
  if (!Get(d, peOff + 6, &nsec) || !Get(d, peOff + 20, &optSize)) return false;
  uint64_t opt = uint64_t(peOff) + 24;
  if (!Get(d, opt, &magic)) return false;
  uint64_t dirs = opt + (magic == 0x20b ? 112 : 96);
  uint32_t nDirs;
  if (!Get(d, opt + (magic == 0x20b ? 108 : 92), &nDirs) || nDirs < 3) return false;
  uint32_t resRva;
  if (!Get(d, dirs + 2 * 8, &resRva) || !resRva) return false;
  uint64_t secs = opt + optSize;
  auto toOff = [&](uint32_t rva, uint64_t* off) {
    for (uint16_t i = 0; i < nsec; ++i) {
      uint32_t vsize, va, rawSize, raw;
      uint64_t s = secs + uint64_t(i) * 40;
      if (!Get(d, s + 8, &vsize) || !Get(d, s + 12, &va) || !Get(d, s + 16, &rawSize) ||
          !Get(d, s + 20, &raw))
        return false;
      uint32_t span = vsize ? vsize : rawSize;
      if (rva >= va && rva - va < span) {
        *off = uint64_t(raw) + (rva - va);
        return true;
      }
    }
    return false;
  };
  uint64_t root;
  if (!toOff(resRva, &root)) return false;
  // Walks one directory level: type 16 (version) at the top, then the first
  // name and the first language.
  auto entry = [&](uint64_t dir, int wantId, uint32_t* target) {
    uint16_t named, ids;
    if (!Get(d, dir + 12, &named) || !Get(d, dir + 14, &ids)) return false;
    for (uint32_t i = 0; i < uint32_t(named) + ids; ++i) {
      uint32_t name, to;
      if (!Get(d, dir + 16 + uint64_t(i) * 8, &name) || !Get(d, dir + 20 + uint64_t(i) * 8, &to))
        return false;
      if (wantId < 0 || (!(name & 0x80000000u) && name == uint32_t(wantId))) {
        *target = to;
        return true;
      }
    }
    return false;
  };
  uint32_t t1, t2, t3;
  if (!entry(root, 16, &t1) || !(t1 & 0x80000000u)) return false;
  if (!entry(root + (t1 & 0x7FFFFFFF), -1, &t2) || !(t2 & 0x80000000u)) return false;
  if (!entry(root + (t2 & 0x7FFFFFFF), -1, &t3) || (t3 & 0x80000000u)) return false;
  uint32_t dataRva, dataSize;
  if (!Get(d, root + t3, &dataRva) || !Get(d, root + t3 + 4, &dataSize)) return false;
  uint64_t data;
  if (!toOff(dataRva, &data) || data > d.size() || d.size() - data < dataSize) return false;
  const size_t end = data + dataSize;
  for (size_t i = data; i + 16 <= end; i += 4) {
    uint32_t s;
    Get(d, i, &s);
    if (s != 0xFEEF04BD) continue;
    uint32_t ms, ls;
    if (!Get(d, i + 8, &ms) || !Get(d, i + 12, &ls)) return false;
    out->major = uint16_t(ms >> 16), out->minor = uint16_t(ms), out->build = uint16_t(ls >> 16),
    out->revision = uint16_t(ls);
    out->productName = FindVersionString(d, data, end, u"ProductName");
    out->fileDescription = FindVersionString(d, data, end, u"FileDescription");
    return true;
  }
  return false;
}

}  // namespace

int32_t ParseFileVersion(const uint8_t* data, size_t size, FileVersion* out) {
  const Bytes d(data, size);
  *out = FileVersion();
  if (FromElf(d, out) || FromPe(d, out)) return ERROR_SUCCESS;
  return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

int32_t ReadFileVersion(const std::string& hostPath, FileVersion* out) {
  std::vector<uint8_t> d;
  int32_t error = 0;
  if (!ReadAll(hostPath, &d, &error)) return error;
  return ParseFileVersion(d.data(), d.size(), out);
}

}  // namespace Kestrane::Platform
