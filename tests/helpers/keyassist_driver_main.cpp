// Drives a key-assist library the way its host does: loads it with dlopen
// and calls its exports in the order given, one output line (JSON) a call.
//   keyassist_driver [--cwd DIR] LIBRARY COMMAND...
//   keyassist_driver import PIN FILE...   certificates onto SoftHSM2's first token
// Commands: an export's name (no arguments); CertValid (count first, then the
// arrays); CertValidNull; Serial:CAP, Serial:null, Serial:nolength;
// Pin:OLD:NEW; Session (the state a fresh session of this process sees);
// setenv:NAME=VALUE; unsetenv:NAME.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Windows-style file time in two 32-bit halves, low half first; Value joins them into one 64-bit
// number, which is what the CertValid output prints.
struct FileTime {
  uint32_t low, high;
};

using NoArgs = int32_t (*)();
using CertValidFn = int32_t (*)(FileTime*, FileTime*, uint32_t*);
using SerialFn = int32_t (*)(char*, uint32_t*);
using PinFn = int32_t (*)(const char*, uint32_t, const char*, uint32_t);

// A missing or unreadable file yields an empty string, because the stream's iterator range is then
// empty; Import relies on this for an absent FILE.subject.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lowercase digits per byte, high nibble first; the cast to unsigned char keeps bytes from
// 0x80 upwards from indexing below the table. The '#' filler of the Serial buffer shows as "23".
std::string Hex(const char* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(k[static_cast<unsigned char>(p[i]) >> 4]);
    s.push_back(k[static_cast<unsigned char>(p[i]) & 15]);
  }
  return s;
}

// For example {low 1, high 2} gives 8589934593; an entry still holding the 0xAAAAAAAA filler in
// both halves prints 12297829382473034410.
uint64_t Value(const FileTime& t) { return uint64_t(t.high) << 32 | t.low; }

// Returns null on any failure. A module that is already initialised is accepted, so calling this
// again in the same process, as each Session command does, still succeeds.
CK_FUNCTION_LIST* SoftHsm() {
  void* h = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (!get || get(&f) != CKR_OK) return nullptr;
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return nullptr;
  return f;
}

// Asks only for slots with a token present, at most 16; more than that makes the call fail and
// this returns false.
bool FirstSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return false;
  *slot = slots[0];
  return true;
}

// Stores each FILE as an X.509 certificate object; FILE.subject, when
// present, holds its subject (any bytes will do for values that do not decode).
int Import(const std::string& pin, const std::vector<std::string>& files) {
  // Exit codes: 2 no module or slot, 3 session not opened, 4 login refused, 5 an object not
  // created, 0 every file stored.
  CK_FUNCTION_LIST* f = SoftHsm();
  CK_SLOT_ID slot;
  if (!f || !FirstSlot(f, &slot)) return 2;
  CK_SESSION_HANDLE s;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
    return 3;
  if (f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()) != CKR_OK) return 4;
  // Files get label certN and the one-byte ID N in argument order, starting at 1.
  int id = 1;
  for (const auto& file : files) {
    std::string value = ReadAll(file);
    std::string subject = ReadAll(file + ".subject");
    // An empty .subject file is treated like a missing one, so the subject attribute is never
    // given zero length.
    if (subject.empty()) subject = std::string("\x30\x00", 2);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    char label[16];
    std::snprintf(label, sizeof label, "cert%d", id);
    unsigned char idByte = static_cast<unsigned char>(id++);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, label, std::strlen(label)},
                        {CKA_ID, &idByte, 1},
                        {CKA_SUBJECT, subject.data(), subject.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE o;
    // CKA_TOKEN is true, so certificates created before a failure stay on the token after exit
    // code 5.
    if (CK_RV rv = f->C_CreateObject(s, t, sizeof t / sizeof t[0], &o); rv != CKR_OK) {
      std::fprintf(stderr, "C_CreateObject: 0x%lx\n", rv);
      return 5;
    }
  }
  f->C_Logout(s);
  f->C_CloseSession(s);
  return 0;
}

}  // namespace

// "import" is matched only as the first argument. Otherwise --cwd changes directory before dlopen,
// so a relative LIBRARY path and relative paths the library opens resolve against DIR.
int main(int argc, char** argv) {
  int i = 1;
  if (argc >= 3 && std::string(argv[1]) == "import")
    return Import(argv[2], {argv + 3, argv + argc});
  if (i + 1 < argc && std::string(argv[i]) == "--cwd") {
    if (chdir(argv[i + 1]) != 0) return 1;
    i += 2;
  }
  if (i >= argc) return 1;
  // Kept mapped until exit (its destructors still run then): LeakSanitizer
  // trips over the thread-local storage of a library unloaded earlier.
  void* lib = dlopen(argv[i++], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  // Each command prints one JSON line and flushes it at once, so lines already printed survive a
  // crash in a later call. setenv and unsetenv print nothing. A missing CertValid, Serial or Pin
  // export ends the run with exit code 2.
  for (; i < argc; ++i) {
    std::string cmd = argv[i];
    std::string out;
    // Only the first '=' splits: "setenv:A=b=c" sets A to "b=c", and "setenv:A" sets A to "1". An
    // existing value is overwritten.
    if (cmd.rfind("setenv:", 0) == 0) {
      std::string kv = cmd.substr(7);
      size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), eq == std::string::npos ? "1" : kv.substr(eq + 1).c_str(),
             1);
      continue;
    }
    if (cmd.rfind("unsetenv:", 0) == 0) {
      unsetenv(cmd.substr(9).c_str());
      continue;
    }
    if (cmd == "CertValid" || cmd == "CertValidNull") {
      auto fn = reinterpret_cast<CertValidFn>(dlsym(lib, "CheckKeyCertValid"));
      if (!fn) return 2;
      if (cmd == "CertValidNull") {
        out = "{\"rc\":" + std::to_string(fn(nullptr, nullptr, nullptr)) + "}";
      } else {
        // The all-ones count is a sentinel. The arrays are only requested when rc is not negative
        // and the export changed count. For example, count 1 with nothing written gives
        // "notBefore":[X,12297829382473034410].
        uint32_t count = 0xFFFFFFFF;
        int32_t rc = fn(nullptr, nullptr, &count);
        out = "{\"rc\":" + std::to_string(rc) + ",\"count\":" + std::to_string(count);
        if (rc >= 0 && count != 0xFFFFFFFF) {
          // One spare entry on each side shows that nothing is written past the count.
          std::vector<FileTime> nb(count + 1, FileTime{0xAAAAAAAA, 0xAAAAAAAA}), na = nb;
          // The second call starts with count2 at 0, and what the export writes back is reported
          // unchanged.
          uint32_t count2 = 0;
          int32_t rc2 = fn(nb.data(), na.data(), &count2);
          out += ",\"rc2\":" + std::to_string(rc2) + ",\"count2\":" + std::to_string(count2) +
                 ",\"notBefore\":[";
          for (uint32_t k = 0; k <= count; ++k)
            out += (k ? "," : "") + std::to_string(Value(nb[k]));
          out += "],\"notAfter\":[";
          for (uint32_t k = 0; k <= count; ++k)
            out += (k ? "," : "") + std::to_string(Value(na[k]));
          out += "]";
        }
        out += "}";
      }
    } else if (cmd.rfind("Serial:", 0) == 0) {
      auto fn = reinterpret_cast<SerialFn>(dlsym(lib, "GetKeySerialNumber"));
      if (!fn) return 2;
      std::string arg = cmd.substr(7);
      // "nolength" passes a buffer with no length pointer. "null" passes no buffer and length 0. A
      // number CAP passes CAP+1 '#' bytes with length CAP, and the whole buffer is printed so the
      // extra byte is visible. A non-number gives CAP 0.
      if (arg == "nolength") {
        char buf[64];
        out = "{\"rc\":" + std::to_string(fn(buf, nullptr)) + "}";
      } else if (arg == "null") {
        uint32_t len = 0;
        int32_t rc = fn(nullptr, &len);
        out = "{\"rc\":" + std::to_string(rc) + ",\"length\":" + std::to_string(len) + "}";
      } else {
        uint32_t cap = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
        std::string buf(cap + 1, '#');
        uint32_t len = cap;
        int32_t rc = fn(buf.data(), &len);
        out = "{\"rc\":" + std::to_string(rc) + ",\"length\":" + std::to_string(len) +
              ",\"buffer\":\"" + Hex(buf.data(), buf.size()) + "\"}";
      }
    } else if (cmd.rfind("Pin:", 0) == 0) {
      auto fn = reinterpret_cast<PinFn>(dlsym(lib, "ChangeUserPin"));
      if (!fn) return 2;
      std::string rest = cmd.substr(4);
      size_t colon = rest.find(':');
      // Splits at the first colon, so NEW may contain colons. Without a colon, npos+1 wraps to 0
      // and "Pin:1234" passes 1234 as both PINs.
      std::string oldPin = rest.substr(0, colon), newPin = rest.substr(colon + 1);
      out = "{\"rc\":" +
            std::to_string(fn(oldPin.data(), oldPin.size(), newPin.data(), newPin.size())) + "}";
    } else if (cmd == "Session") {
      // Opens a session of its own without logging in and prints its state. PKCS#11 login state is
      // shared by all sessions of one process, so this shows what earlier calls left behind. If
      // the query fails, the zeroed info prints state 0.
      CK_FUNCTION_LIST* f = SoftHsm();
      CK_SLOT_ID slot;
      CK_SESSION_HANDLE s;
      CK_SESSION_INFO info{};
      if (!f || !FirstSlot(f, &slot) ||
          f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
              CKR_OK)
        return 3;
      f->C_GetSessionInfo(s, &info);
      f->C_CloseSession(s);
      out = "{\"state\":" + std::to_string(info.state) + "}";
    } else {
      // Any other word is looked up as an export that takes no arguments and returns a 32-bit
      // code.
      auto fn = reinterpret_cast<NoArgs>(dlsym(lib, cmd.c_str()));
      if (!fn) {
        out = "{\"missing\":true}";
      } else {
        out = "{\"rc\":" + std::to_string(fn()) + "}";
      }
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  dlclose(lib);
  return 0;
}
