// Test token module: a token maker's PKCS#11 module as the key-assist
// libraries expect one, made of SoftHSM2 (every standard function is
// SoftHSM2's) plus the maker's auxiliary table with its PIN-state query.
//
// SoftHSM2 stays loaded for the life of the process and is never finalised:
// the libraries free the module at every Finalize without C_Finalize, and
// this module itself is never unloaded (linked with -z nodelete), so its
// count of wrong PINs lasts as long as the process.
//
// Test controls, read at every call from the environment:
//   TAVREL_TEST_TOKEN_INIT_FAIL=1       C_Initialize fails
//   TAVREL_TEST_TOKEN_SLOT_DRIFT=1      the second slot-list call reports one slot more
//   TAVREL_TEST_TOKEN_TOKENINFO_FAIL=L  C_GetTokenInfo fails for the token labelled L
//   TAVREL_TEST_TOKEN_BLANK_TEXTS=1     label and slot description are all blanks
//   TAVREL_TEST_TOKEN_SERIAL=S          the serial number is S, blank-padded to 16
//   TAVREL_TEST_TOKEN_EMPTY_VALUES=1    certificate values have length 0
//   TAVREL_TEST_TOKEN_FIND_FAIL_AFTER=N C_FindObjects fails after N objects
//   TAVREL_TEST_TOKEN_LOGGED_IN=1       C_Login answers "already logged in" and does nothing
//   TAVREL_TEST_TOKEN_PIN_LOCKED=1      the PIN-state query reports the PIN locked
//   TAVREL_TEST_TOKEN_PIN_STATE_FAIL=1  the PIN-state query fails
//   TAVREL_TEST_TOKEN_SOFTHSM=PATH      SoftHSM2 module to use
//   TAVREL_TEST_TOKEN_LIE=WAY           the module lies, in one of these ways:
//     slot-count       the first slot-list call counts 1,000 slots more than there are
//     too-small        the slot list is always one slot too small for the buffer given
//     bogus-slots      the slot list names slots that do not exist
//     ff-texts         every text field of the slot and token is 0xFF bytes, no blank
//                      and no terminator, the serial too
//     huge-value       an attribute's length is 2^63 bytes
//     4g-value         an attribute's length is 4 GB
//     value-grows      an attribute's value is reported 1,000 bytes longer than the
//                      buffer it was written to
//     many-found       an object search reports 1,000 more objects than asked for,
//                      with handles that do not exist
//     fail-after-open  a session opens, then every call on it fails (the key was pulled)
//   TAVREL_TEST_TOKEN_FOUND_LOG=PATH    each search ("search") and the subject of each
//                                       object it finds (hex) are appended to PATH, so a
//                                       test knows the order this process saw: SoftHSM2's
//                                       differs from process to process
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The maker locks the user PIN after this many wrong PINs in a row.
constexpr int kMaxWrongPins = 6;

CK_FUNCTION_LIST* g_softhsm = nullptr;
CK_FUNCTION_LIST g_list;
std::once_flag g_once;
std::atomic<int> g_wrongPins{0};
std::atomic<unsigned long> g_foundInSearch{0};

const char* Control(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
bool Flag(const char* name) {
  const char* v = Control(name);
  return v && std::strcmp(v, "0") != 0;
}

bool Lie(const char* way) {
  const char* v = Control("TAVREL_TEST_TOKEN_LIE");
  return v && std::strcmp(v, way) == 0;
}

void Pad(unsigned char* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV Initialize(CK_VOID_PTR args) {
  if (Flag("TAVREL_TEST_TOKEN_INIT_FAIL")) return CKR_GENERAL_ERROR;
  return g_softhsm->C_Initialize(args);
}

// SoftHSM2 stays initialised for other users in the process.
CK_RV Finalize(CK_VOID_PTR) { return CKR_OK; }

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (Lie("too-small") && count) {
    CK_ULONG real = 0;
    g_softhsm->C_GetSlotList(present, nullptr, &real);
    if (list) {
      *count = std::max(*count, real) + 1;
      return CKR_BUFFER_TOO_SMALL;
    }
    *count = real;
    return CKR_OK;
  }
  if (Lie("bogus-slots") && count) {
    CK_RV rv = g_softhsm->C_GetSlotList(present, nullptr, count);
    if (rv == CKR_OK && list)
      for (CK_ULONG i = 0; i < *count; ++i) list[i] = 0xDEAD0000u + i;
    return rv;
  }
  CK_RV rv = g_softhsm->C_GetSlotList(present, list, count);
  if (rv == CKR_OK && !list && count && Lie("slot-count")) *count += 1000;
  if (rv == CKR_OK && list && Flag("TAVREL_TEST_TOKEN_SLOT_DRIFT")) ++*count;
  return rv;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  CK_RV rv = g_softhsm->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && Flag("TAVREL_TEST_TOKEN_BLANK_TEXTS")) Pad(info->slotDescription, 64, "");
  if (rv == CKR_OK && Lie("ff-texts")) {
    std::memset(info->slotDescription, 0xFF, sizeof info->slotDescription);
    std::memset(info->manufacturerID, 0xFF, sizeof info->manufacturerID);
  }
  return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = g_softhsm->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  if (const char* failing = Control("TAVREL_TEST_TOKEN_TOKENINFO_FAIL")) {
    unsigned char label[32];
    Pad(label, 32, failing);
    if (std::memcmp(label, info->label, 32) == 0) return CKR_DEVICE_ERROR;
  }
  if (Flag("TAVREL_TEST_TOKEN_BLANK_TEXTS")) Pad(info->label, 32, "");
  if (const char* serial = Control("TAVREL_TEST_TOKEN_SERIAL")) Pad(info->serialNumber, 16, serial);
  if (Lie("ff-texts")) {
    for (auto* field : {info->label, info->manufacturerID, info->model, info->serialNumber})
      std::memset(field, 0xFF, field == info->label ? 32 : 16);
  }
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
  if (Flag("TAVREL_TEST_TOKEN_EMPTY_VALUES")) {
    bool onlyValue = true;
    for (CK_ULONG i = 0; i < count; ++i) onlyValue = onlyValue && tmpl[i].type == CKA_VALUE;
    if (onlyValue) {
      for (CK_ULONG i = 0; i < count; ++i) tmpl[i].ulValueLen = 0;
      return CKR_OK;
    }
  }
  if (Lie("fail-after-open")) return CKR_DEVICE_REMOVED;
  CK_RV rv = g_softhsm->C_GetAttributeValue(session, object, tmpl, count);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type != CKA_VALUE) continue;
    // Only the length is a lie: nothing is written past the buffer given.
    if (!tmpl[i].pValue && Lie("huge-value")) tmpl[i].ulValueLen = CK_ULONG(1) << 63;
    if (!tmpl[i].pValue && Lie("4g-value")) tmpl[i].ulValueLen = CK_ULONG(1) << 32;
    if (tmpl[i].pValue && Lie("value-grows")) tmpl[i].ulValueLen += 1000;
  }
  return rv;
}

// One line to the found-objects log, in a single append so that processes
// sharing the file never tear each other's lines.
void LogFound(const std::string& line) {
  const char* path = Control("TAVREL_TEST_TOKEN_FOUND_LOG");
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string SubjectHex(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_ATTRIBUTE subject = {CKA_SUBJECT, nullptr, 0};
  if (g_softhsm->C_GetAttributeValue(session, object, &subject, 1) != CKR_OK) return "-";
  std::string value(subject.ulValueLen, '\0');
  subject.pValue = value.data();
  if (g_softhsm->C_GetAttributeValue(session, object, &subject, 1) != CKR_OK) return "-";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : value) hex += {kHex[c >> 4], kHex[c & 15]};
  return hex;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  g_foundInSearch = 0;
  LogFound("search");
  if (Lie("fail-after-open")) return CKR_DEVICE_REMOVED;
  return g_softhsm->C_FindObjectsInit(session, tmpl, count);
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR found) {
  if (const char* after = Control("TAVREL_TEST_TOKEN_FIND_FAIL_AFTER")) {
    if (g_foundInSearch >= std::strtoul(after, nullptr, 10)) return CKR_FUNCTION_FAILED;
  }
  if (Lie("fail-after-open")) return CKR_DEVICE_REMOVED;
  if (Lie("many-found") && found && objects && max > 0) {
    for (CK_ULONG i = 0; i < max; ++i) objects[i] = 0xBAD0000u + i;
    *found = max + 1000;
    return CKR_OK;
  }
  CK_RV rv = g_softhsm->C_FindObjects(session, objects, max, found);
  if (rv == CKR_OK && found) {
    g_foundInSearch += *found;
    if (Control("TAVREL_TEST_TOKEN_FOUND_LOG"))
      for (CK_ULONG i = 0; i < *found; ++i) LogFound(SubjectHex(session, objects[i]));
  }
  return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (Flag("TAVREL_TEST_TOKEN_LOGGED_IN")) return CKR_USER_ALREADY_LOGGED_IN;
  if (Lie("fail-after-open")) return CKR_DEVICE_REMOVED;
  if (user == CKU_USER && g_wrongPins >= kMaxWrongPins) return CKR_PIN_LOCKED;
  CK_RV rv = g_softhsm->C_Login(session, user, pin, length);
  if (user == CKU_USER) {
    if (rv == CKR_PIN_INCORRECT) ++g_wrongPins;
    if (rv == CKR_OK) g_wrongPins = 0;
  }
  return rv;
}

// The maker's query: byte 0 the most wrong PINs allowed, byte 1 the tries
// left, byte 3 non-zero while the user PIN can be used.
CK_RV GetPinState(CK_SLOT_ID slot, uint8_t* record) {
  if (!record) return CKR_ARGUMENTS_BAD;
  if (Flag("TAVREL_TEST_TOKEN_PIN_STATE_FAIL")) return CKR_FUNCTION_FAILED;
  CK_TOKEN_INFO info;
  if (CK_RV rv = g_softhsm->C_GetTokenInfo(slot, &info); rv != CKR_OK) return rv;
  int left = kMaxWrongPins - g_wrongPins;
  if (left < 0 || Flag("TAVREL_TEST_TOKEN_PIN_LOCKED")) left = 0;
  std::memset(record, 0, 8);
  record[0] = kMaxWrongPins;
  record[1] = static_cast<uint8_t>(left);
  record[3] = left > 0 ? 1 : 0;
  return CKR_OK;
}

CK_RV SetPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
  if (Lie("fail-after-open")) return CKR_DEVICE_REMOVED;
  return g_softhsm->C_SetPIN(session, oldPin, oldLength, newPin, newLength);
}

CK_RV Unused() { return CKR_FUNCTION_NOT_SUPPORTED; }

// The maker packs its table: a 2-byte version, then the function pointers.
#pragma pack(push, 1)
struct AuxFunctionList {
  CK_VERSION version;
  CK_RV (*reserved1)();
  CK_RV (*reserved2)();
  CK_RV (*getPinState)(CK_SLOT_ID, uint8_t*);
  CK_RV (*reserved3)();
};
#pragma pack(pop)
static_assert(offsetof(AuxFunctionList, getPinState) == 2 + 2 * sizeof(void*));

[[maybe_unused]] AuxFunctionList g_aux = {{1, 0}, &Unused, &Unused, &GetPinState, &Unused};

bool LoadSoftHsm() {
  std::call_once(g_once, [] {
    const char* path = Control("TAVREL_TEST_TOKEN_SOFTHSM");
    // Never closed: SoftHSM2 keeps its state for the life of the process.
    void* handle = ::dlopen(path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (!get || get(&list) != CKR_OK || !list) return;
    g_softhsm = list;
    g_list = *list;
    g_list.C_Initialize = &Initialize;
    g_list.C_Finalize = &Finalize;
    g_list.C_GetSlotList = &GetSlotList;
    g_list.C_GetSlotInfo = &GetSlotInfo;
    g_list.C_GetTokenInfo = &GetTokenInfo;
    g_list.C_GetAttributeValue = &GetAttributeValue;
    g_list.C_FindObjectsInit = &FindObjectsInit;
    g_list.C_FindObjects = &FindObjects;
    g_list.C_Login = &Login;
    g_list.C_SetPIN = &SetPin;
  });
  return g_softhsm != nullptr;
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!LoadSoftHsm()) return CKR_GENERAL_ERROR;
  *list = &g_list;
  return CKR_OK;
}

#ifndef TAVREL_TEST_TOKEN_WITHOUT_AUX
CK_RV E_GetAuxFunctionList(void** table) {
  if (!table) return CKR_ARGUMENTS_BAD;
  *table = &g_aux;
  return CKR_OK;
}
#endif

}  // extern "C"
