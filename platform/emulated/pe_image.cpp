/*
 * Builds a minimal PE file in memory, with no code and an entry point of zero. Writer appends
 * little-endian values to a byte string and can later patch a 16-bit value in place. Block trees
 * describe the version-resource nodes, and WriteBlock writes them depth first, filling each node's
 * length once its children are written. ResourceSection wraps the version bytes in three one-entry
 * directory levels and a data entry. MakePeImage puts that section at file offset 0x200 and RVA
 * 0x1000, behind DOS and PE headers that start at 0x80.
 */
#include "platform/emulated/pe_image.h"

#include <utility>
#include <vector>

namespace Kestrane::Platform {

namespace {

// The DOS header and the PE headers must all fit in the first 0x200 bytes of the file, where the
// single section's data begins.
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kPeOffset = 0x80;
// The first section slot after headers that take one section alignment in memory.
constexpr uint32_t kResourceRva = 0x1000;

// AlignUp(300, 0x200) is 512, and AlignUp(0, a) stays 0.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { U8(uint8_t(v)), U8(uint8_t(v >> 8)); }
  void U32(uint32_t v) { U16(uint16_t(v)), U16(uint16_t(v >> 16)); }
  void U64(uint64_t v) { U32(uint32_t(v)), U32(uint32_t(v >> 32)); }
  // The text is written as UTF-16 units and ends with a zero unit.
  void Text(const std::u16string& s) {
    for (char16_t c : s) U16(c);
    U16(0);
  }
  void Bytes(const std::string& s) { b_ += s; }
  void PadTo(size_t size) {
    if (b_.size() < size) b_.resize(size, '\0');
  }
  // Alignment counts from the start of this buffer, not of any file the bytes later go into.
  void Align(size_t a) { PadTo((b_.size() + a - 1) / a * a); }
  // Overwrites two bytes already written; at + 1 must lie inside the buffer.
  void Put16(size_t at, uint16_t v) { b_[at] = char(v), b_[at + 1] = char(v >> 8); }
  size_t size() const { return b_.size(); }
  std::string& bytes() { return b_; }

 private:
  std::string b_;
};

// One node of a version resource: length, value length, type, key, value,
// children, each part aligned to 32 bits from the start of the resource.
struct Block {
  std::u16string key;
  bool text = false;
  std::string binaryValue;
  std::u16string textValue;
  bool hasTextValue = false;
  std::vector<Block> children;

  // Binary nodes keep type 0 and carry raw bytes as their value.
  static Block Binary(std::u16string key, std::string value) {
    Block b;
    b.key = std::move(key), b.binaryValue = std::move(value);
    return b;
  }
  // Text nodes get type 1. They carry a value only once hasTextValue is set, as table and group
  // nodes do not.
  static Block Text(std::u16string key) {
    Block b;
    b.key = std::move(key), b.text = true;
    return b;
  }
};

void WriteBlock(Writer& w, const Block& b) {
  w.Align(4);
  const size_t start = w.size();
  w.U16(0);  // length, set below
  if (b.text)
    w.U16(b.hasTextValue ? uint16_t(b.textValue.size() + 1) : 0);  // characters with the zero
  else
    w.U16(uint16_t(b.binaryValue.size()));
  w.U16(b.text ? 1 : 0);
  w.Text(b.key);
  // The value starts on a 4-byte boundary after the key's zero unit.
  w.Align(4);
  if (b.text && b.hasTextValue)
    w.Text(b.textValue);
  else
    w.Bytes(b.binaryValue);
  for (const Block& c : b.children) WriteBlock(w, c);
  // The length runs from this node's start through its last child. Padding before a following
  // sibling is written by that sibling's Align, so it is not counted here.
  w.Put16(start, uint16_t(w.size() - start));
}

// Thirteen 32-bit fields make 52 bytes. Version 10.0.19041.1 packs as ms 0x000A0000 and ls
// 0x4A610001.
std::string FixedFileInfo(const PeImageOptions& o) {
  Writer w;
  const uint32_t ms = uint32_t(o.major) << 16 | o.minor, ls = uint32_t(o.build) << 16 | o.revision;
  w.U32(0xFEEF04BD);             // signature
  w.U32(0x00010000);             // structure version
  w.U32(ms), w.U32(ls);          // file version
  w.U32(ms), w.U32(ls);          // product version
  w.U32(0x3F);                   // flags mask
  w.U32(0);                      // flags
  w.U32(0x00040004);             // VOS_NT_WINDOWS32
  w.U32(o.dll ? 2 : 1);          // VFT_DLL / VFT_APP
  w.U32(0), w.U32(0), w.U32(0);  // subtype, date
  return w.bytes();
}

std::u16string VersionText(const PeImageOptions& o) {
  std::string s = std::to_string(o.major) + "." + std::to_string(o.minor) + "." +
                  std::to_string(o.build) + "." + std::to_string(o.revision);
  // The text holds only digits and dots, so widening each byte gives the same characters.
  return std::u16string(s.begin(), s.end());
}

std::string VersionResource(const PeImageOptions& o) {
  Block root = Block::Binary(u"VS_VERSION_INFO", FixedFileInfo(o));
  Block table = Block::Text(u"040904B0");
  auto add = [&](const char16_t* name, const std::u16string& value) {
    // Empty values add no entry, so default options, which have an empty fileDescription and
    // originalFilename, carry neither string.
    if (value.empty()) return;
    Block s = Block::Text(name);
    s.textValue = value;
    s.hasTextValue = true;
    table.children.push_back(std::move(s));
  };
  add(u"CompanyName", o.companyName);
  add(u"FileDescription", o.fileDescription);
  add(u"FileVersion", VersionText(o));
  add(u"OriginalFilename", o.originalFilename);
  add(u"ProductName", o.productName);
  add(u"ProductVersion", VersionText(o));
  Block strings = Block::Text(u"StringFileInfo");
  strings.children.push_back(std::move(table));
  Block translation = Block::Binary(u"Translation", std::string("\x09\x04\xB0\x04", 4));
  Block vars = Block::Text(u"VarFileInfo");
  vars.children.push_back(std::move(translation));
  root.children.push_back(std::move(strings));
  root.children.push_back(std::move(vars));
  Writer w;
  WriteBlock(w, root);
  return w.bytes();
}

// Resource directory with one path: type 16 (version), name 1, language 0x0409.
std::string ResourceSection(const PeImageOptions& o) {
  Writer w;
  // Each directory is a 16-byte header plus one 8-byte entry, 24 bytes in all, so the levels sit
  // at 0, 24 and 48. The high bit marks an entry that points to a further directory.
  auto directory = [&](uint32_t id, uint32_t target) {
    w.U32(0), w.U32(0), w.U16(0), w.U16(0);  // characteristics, time stamp, version
    w.U16(0), w.U16(1);                      // named entries, id entries
    w.U32(id), w.U32(target);
  };
  directory(16, 0x80000000u | 24);
  directory(1, 0x80000000u | 48);
  // The language entry points, without the high bit, at the 16-byte data entry at 72, so the
  // version bytes start at 88.
  directory(0x0409, 72);
  const std::string data = VersionResource(o);
  // The data entry holds an RVA, not an offset in the section, hence kResourceRva + 88.
  w.U32(kResourceRva + 88), w.U32(uint32_t(data.size())), w.U32(0), w.U32(0);
  w.Bytes(data);
  return w.bytes();
}

}  // namespace

std::string MakePeImage(const PeImageOptions& o) {
  const std::string rsrc = o.withVersion ? ResourceSection(o) : std::string();
  // Without resources, the image has no section table at all.
  const uint16_t sections = rsrc.empty() ? 0 : 1;
  const uint32_t rawSize = AlignUp(uint32_t(rsrc.size()), kFileAlignment);
  const uint32_t headersSize = kFileAlignment;
  // The headers take the first 0x1000 of memory. A 900-byte section gives rawSize 0x400 and
  // imageSize 0x2000.
  const uint32_t imageSize = kSectionAlignment + AlignUp(uint32_t(rsrc.size()), kSectionAlignment);

  Writer w;
  w.U16(0x5A4D);  // "MZ"
  w.PadTo(0x3C);
  w.U32(kPeOffset);
  w.PadTo(kPeOffset);
  w.U32(0x00004550);  // "PE\0\0"
  w.U16(o.pe32Plus ? 0x8664 : 0x014C);
  w.U16(sections);
  w.U32(0), w.U32(0), w.U32(0);                     // time stamp, symbols
  // The optional header is 96 or 112 bytes of fields plus 16 directories of 8 bytes: 224 or 240.
  w.U16(o.pe32Plus ? 240 : 224);                    // optional header size
  uint16_t characteristics = 0x0002;                // executable image
  characteristics |= o.pe32Plus ? 0x0020 : 0x0100;  // large addresses / 32-bit machine
  if (o.dll) characteristics |= 0x2000;
  w.U16(characteristics);

  w.U16(o.pe32Plus ? 0x20B : 0x10B);
  w.U8(14), w.U8(0);                   // linker version
  w.U32(0), w.U32(rawSize), w.U32(0);  // code, initialised data, uninitialised data
  w.U32(0);                            // entry point: none, a resource-only image
  w.U32(kSectionAlignment);            // base of code
  if (o.pe32Plus) {
    w.U64(0x180000000ull);
  } else {
    w.U32(kSectionAlignment);  // base of data
    w.U32(0x10000000);
  }
  w.U32(kSectionAlignment), w.U32(kFileAlignment);
  w.U16(o.major), w.U16(o.minor);  // operating system version
  w.U16(o.major), w.U16(o.minor);  // image version
  w.U16(o.major), w.U16(o.minor);  // subsystem version
  w.U32(0);                        // Win32VersionValue
  w.U32(imageSize), w.U32(headersSize);
  w.U32(0);       // checksum
  w.U16(3);       // console subsystem
  w.U16(0x0140);  // dynamic base, NX compatible
  // Stack reserve, stack commit, heap reserve and heap commit, written as 8 bytes each in PE32+
  // and 4 bytes each otherwise.
  for (uint64_t v : {0x40000ull, 0x1000ull, 0x100000ull, 0x1000ull}) {  // stack and heap
    if (o.pe32Plus)
      w.U64(v);
    else
      w.U32(uint32_t(v));
  }
  w.U32(0);   // loader flags
  w.U32(16);  // data directories
  for (int i = 0; i < 16; ++i) {
    // Directory 2 is the resource table, the only one filled in.
    if (i == 2 && !rsrc.empty())
      w.U32(kResourceRva), w.U32(uint32_t(rsrc.size()));
    else
      w.U32(0), w.U32(0);
  }
  if (!rsrc.empty()) {
    w.Bytes(std::string(".rsrc\0\0\0", 8));
    w.U32(uint32_t(rsrc.size())), w.U32(kResourceRva);
    // The section's data starts at file offset 0x200, directly after the headers.
    w.U32(rawSize), w.U32(headersSize);
    w.U32(0), w.U32(0), w.U16(0), w.U16(0);  // relocations, line numbers
    w.U32(0x40000040);                       // initialised data, readable
  }
  // The headers take at most 0x80 + 4 + 20 + 240 + 40 = 432 bytes, so padding to 0x200 never cuts
  // any of them.
  w.PadTo(headersSize);
  w.Bytes(rsrc);
  // The section is padded to its raw size, a multiple of the file alignment.
  w.PadTo(headersSize + rawSize);
  return w.bytes();
}

}  // namespace Kestrane::Platform
