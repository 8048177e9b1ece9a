#include "tools/tavrelctl/reg_command.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <ostream>

#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "tools/tavrelctl/reg_file.h"

namespace Kestrane::Tools {

using namespace Kestrane::Platform;

namespace {

constexpr const char* kDone = "The operation completed successfully.";
constexpr const char* kCancelled = "The operation was cancelled by the user.";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kAccessDenied = "ERROR: Access is denied.";
constexpr const char* kInvalidKey = "ERROR: Invalid key name.";
constexpr const char* kDefaultName = "(Default)";

std::string Utf8(WStringView s) { return WideToUtf8(s); }

std::string ValueLabel(WStringView name) { return name.empty() ? kDefaultName : Utf8(name); }

uint64_t LittleEndian(const std::vector<uint8_t>& data) {
  uint64_t number = 0;
  for (size_t i = data.size(); i-- > 0;) number = number << 8 | data[i];
  return number;
}

// ---------------------------------------------------------------------------
// Command lines.

// A switch an operation accepts.
struct KnownSwitch {
  const char* name;  // lower case, without the leading '/'
  bool takesValue;
};

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> switches;
  bool Has(const char* name) const { return switches.count(name) != 0; }
  const std::string& Get(const char* name) const { return switches.at(name); }
};

int SyntaxError(std::ostream& err, const std::string& operation, const std::string& detail = {}) {
  err << "ERROR: Invalid syntax.";
  if (!detail.empty()) err << ' ' << detail;
  err << "\nType \"REG " << AsciiUpper(operation) << " /?\" for usage.\n";
  return 1;
}

bool LooksLikeSwitch(const std::string& word) {
  if (word.size() < 2 || (word[0] != '/' && word[0] != '-')) return false;
  for (size_t i = 1; i < word.size(); ++i) {
    char c = word[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ':' || c == '?';
    if (!plain) return false;
  }
  return true;
}

// A word is a switch when it names one the operation knows. Where a file name
// is due, any other word is the file, so host paths such as "/tmp/out.reg"
// (or even "/out") are taken as they are.
bool ParseCommandLine(const std::vector<std::string>& args, const std::vector<KnownSwitch>& known,
                      size_t maxPositional, size_t firstFileSlot, CommandLine* line,
                      std::string* error) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const KnownSwitch* matched = nullptr;
    if (word.size() > 1 && (word[0] == '/' || word[0] == '-')) {
      std::string name = AsciiLower(word.substr(1));
      for (const auto& candidate : known) {
        if (name == candidate.name) matched = &candidate;
      }
    }
    bool fileSlot = line->positional.size() >= firstFileSlot;
    if (!matched && !fileSlot && LooksLikeSwitch(word)) {
      *error = "Unknown switch " + word + ".";
      return false;
    }
    if (!matched) {
      if (line->positional.size() >= maxPositional) {
        *error = "Unexpected argument \"" + word + "\".";
        return false;
      }
      line->positional.push_back(word);
      continue;
    }
    if (line->switches.count(matched->name)) {
      *error = "The switch " + word + " is given twice.";
      return false;
    }
    std::string value;
    if (matched->takesValue) {
      if (i + 1 >= args.size()) {
        *error = "The switch " + word + " needs a value.";
        return false;
      }
      value = args[++i];
    }
    line->switches[matched->name] = value;
  }
  return true;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "/?" || args[i] == "-?") return true;
  }
  return false;
}

// The view switches; the 64-bit view is the default, as for the 64-bit reg.exe.
bool ViewOf(const CommandLine& line, uint32_t* view, std::string* error) {
  if (line.Has("reg:32") && line.Has("reg:64")) {
    *error = "/reg:32 and /reg:64 exclude each other.";
    return false;
  }
  *view = line.Has("reg:32") ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  return true;
}

int ReportError(std::ostream& err, int32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
      err << kNotFound << '\n';
      break;
    case ERROR_ACCESS_DENIED:
      err << kAccessDenied << '\n';
      break;
    case ERROR_INVALID_PARAMETER:
      // Names the registry refuses, such as a part longer than it keeps.
      err << "ERROR: The parameter is incorrect.\n";
      break;
    default:
      err << "ERROR: The registry operation failed (error " << code << ").\n";
      break;
  }
  return 1;
}

int ReportFileError(std::ostream& err, const std::string& path, int32_t code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      err << kAccessDenied << '\n';
      break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      err << "ERROR: The system cannot find the path specified: " << path << '\n';
      break;
    default:
      err << "ERROR: Cannot write the file " << path << " (error " << code << ").\n";
      break;
  }
  return 1;
}

bool ParseKey(const std::string& text, RegKeyPath* key, std::ostream& err) {
  if (ParseRegKeyPath(Utf8ToWide(text), key)) return true;
  err << kInvalidKey << '\n';
  return false;
}

// Asks on `out`, answered by one line of `in`.
bool Confirm(const std::string& question, std::istream& in, std::ostream& out) {
  out << question << ' ' << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) return false;
  answer = AsciiLower(Trim(answer, " \t\r"));
  return answer == "y" || answer == "yes";
}

// ---------------------------------------------------------------------------
// Registry walks.

struct Value {
  WString name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

int32_t OpenPath(Registry& registry, const RegKeyPath& key, uint32_t access,
                 std::unique_ptr<RegistryKey>* out) {
  return registry.OpenKey(key.hive, key.path, access, out);
}

int32_t ReadValues(RegistryKey& key, std::vector<Value>* values) {
  for (uint32_t i = 0;; ++i) {
    Value value;
    int32_t rc = key.EnumValue(i, &value.name, &value.type, &value.data);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    values->push_back(std::move(value));
  }
}

int32_t ReadSubkeys(RegistryKey& key, std::vector<WString>* names) {
  for (uint32_t i = 0;; ++i) {
    WString name;
    int32_t rc = key.EnumKey(i, &name);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    names->push_back(std::move(name));
  }
}

WString Child(WStringView parent, WStringView name) {
  return parent.empty() ? WString(name) : WString(parent) + u"\\" + WString(name);
}

// A tree deeper than the registry keeps (a damaged database): its walk
// stops with the error of a path the registry refuses.
constexpr int32_t kTreeTooDeep = ERROR_INVALID_PARAMETER;

// The registry deletes only keys without subkeys: leaves first.
int32_t DeleteTree(Registry& registry, Hive hive, const WString& path, uint32_t view,
                   size_t depth = 0) {
  if (depth > kMaxRegKeyDepth) return kTreeTooDeep;
  std::vector<WString> children;
  {
    std::unique_ptr<RegistryKey> key;
    int32_t rc = registry.OpenKey(hive, path, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = ReadSubkeys(*key, &children);
    if (rc != ERROR_SUCCESS) return rc;
  }
  for (const auto& child : children) {
    int32_t rc = DeleteTree(registry, hive, Child(path, child), view, depth + 1);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return registry.DeleteKey(hive, path, view);
}

std::string ValueLine(const Value& value) {
  return "    " + ValueLabel(value.name) + "    " + RegTypeName(value.type) + "    " +
         FormatRegQueryData(value.type, value.data) + "\n";
}

// ---------------------------------------------------------------------------
// reg query

struct QueryRun {
  Registry& registry;
  uint32_t view;
  bool byName;  // /v or /ve
  WString name;
  std::string text;  // collected first, so a failure part way prints no half listing
  int matches = 0;

  int32_t Recurse(const RegKeyPath& at, size_t depth = 0) {
    if (depth > kMaxRegKeyDepth) return kTreeTooDeep;
    std::unique_ptr<RegistryKey> key;
    int32_t rc = OpenPath(registry, at, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<Value> values;
    std::vector<WString> subkeys;
    if ((rc = ReadValues(*key, &values)) != ERROR_SUCCESS) return rc;
    if ((rc = ReadSubkeys(*key, &subkeys)) != ERROR_SUCCESS) return rc;
    std::string full = Utf8(at.FullName());
    if (byName) {
      for (const auto& value : values) {
        if (!EqualsNoCase(value.name, name)) continue;
        text += full + "\n" + ValueLine(value) + "\n";
        ++matches;
      }
    } else {
      text += full + "\n";
      for (const auto& value : values) text += ValueLine(value);
      if (!values.empty()) text += "\n";
    }
    for (const auto& subkey : subkeys) {
      rc = Recurse(RegKeyPath{at.hive, Child(at.path, subkey)}, depth + 1);
      if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  }
};

int Query(Registry& registry, const std::vector<std::string>& args, std::ostream& out,
          std::ostream& err) {
  CommandLine line;
  std::string error;
  uint32_t view = 0;
  if (!ParseCommandLine(
          args, {{"v", true}, {"ve", false}, {"s", false}, {"reg:32", false}, {"reg:64", false}}, 1,
          SIZE_MAX, &line, &error) ||
      !ViewOf(line, &view, &error)) {
    return SyntaxError(err, "query", error);
  }
  if (line.positional.empty()) return SyntaxError(err, "query", "The key name is missing.");
  if (line.Has("v") && line.Has("ve"))
    return SyntaxError(err, "query", "Give /v or /ve, not both.");
  RegKeyPath at;
  if (!ParseKey(line.positional[0], &at, err)) return 1;
  bool byName = line.Has("v") || line.Has("ve");
  WString name = line.Has("v") ? Utf8ToWide(line.Get("v")) : WString();

  if (line.Has("s")) {
    QueryRun run{registry, view, byName, name, {}, 0};
    int32_t rc = run.Recurse(at);
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
    out << "\n" << run.text;
    if (byName) out << "End of search: " << run.matches << " match(es) found.\n";
    return 0;
  }

  std::unique_ptr<RegistryKey> key;
  int32_t rc = OpenPath(registry, at, KEY_READ | view, &key);
  if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  std::vector<Value> values;
  if ((rc = ReadValues(*key, &values)) != ERROR_SUCCESS) return ReportError(err, rc);
  std::string full = Utf8(at.FullName());

  if (byName) {
    for (const auto& value : values) {
      if (!EqualsNoCase(value.name, name)) continue;
      out << "\n" << full << "\n" << ValueLine(value) << "\n";
      return 0;
    }
    if (line.Has("v")) {
      err << kNotFound << '\n';
      return 1;
    }
    // reg.exe shows an unset default value rather than failing.
    out << "\n" << full << "\n    " << kDefaultName << "    REG_SZ    (value not set)\n\n";
    return 0;
  }

  std::vector<WString> subkeys;
  if ((rc = ReadSubkeys(*key, &subkeys)) != ERROR_SUCCESS) return ReportError(err, rc);
  std::string text = "\n";
  if (!values.empty()) {
    text += full + "\n";
    for (const auto& value : values) text += ValueLine(value);
    text += "\n";
  }
  for (const auto& subkey : subkeys)
    text += Utf8(RegKeyPath{at.hive, Child(at.path, subkey)}.FullName()) + "\n";
  out << text;
  return 0;
}

// ---------------------------------------------------------------------------
// reg add

int Add(Registry& registry, const std::vector<std::string>& args, std::istream& in,
        std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  uint32_t view = 0;
  if (!ParseCommandLine(args,
                        {{"v", true},
                         {"ve", false},
                         {"t", true},
                         {"s", true},
                         {"d", true},
                         {"f", false},
                         {"reg:32", false},
                         {"reg:64", false}},
                        1, SIZE_MAX, &line, &error) ||
      !ViewOf(line, &view, &error)) {
    return SyntaxError(err, "add", error);
  }
  if (line.positional.empty()) return SyntaxError(err, "add", "The key name is missing.");
  if (line.Has("v") && line.Has("ve")) return SyntaxError(err, "add", "Give /v or /ve, not both.");
  bool hasValue = line.Has("v") || line.Has("ve");
  if (!hasValue && (line.Has("t") || line.Has("d") || line.Has("s"))) {
    return SyntaxError(err, "add", "/t, /d and /s need /v NAME or /ve.");
  }
  RegKeyPath at;
  if (!ParseKey(line.positional[0], &at, err)) return 1;

  uint32_t type = REG_SZ;
  if (line.Has("t") && !ParseRegTypeName(line.Get("t"), &type)) {
    return SyntaxError(err, "add",
                       "Unknown type \"" + line.Get("t") +
                           "\" (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, "
                           "REG_DWORD_BIG_ENDIAN, REG_QWORD or REG_NONE).");
  }
  std::string separator = "\\0";
  if (line.Has("s")) {
    separator = line.Get("s");
    if (type != REG_MULTI_SZ) return SyntaxError(err, "add", "/s is only for REG_MULTI_SZ.");
    if (Utf8ToWide(separator).size() != 1) {
      return SyntaxError(err, "add", "The separator of /s must be one character.");
    }
  }
  std::vector<uint8_t> data;
  if (hasValue) {
    std::string text = line.Has("d") ? line.Get("d") : std::string();
    if (!line.Has("d") &&
        (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN || type == REG_QWORD)) {
      text = "0";
    }
    if (!ParseRegAddData(type, text, separator, &data, &error)) {
      err << "ERROR: " << error << '\n';
      return 1;
    }
  }
  WString name = line.Has("v") ? Utf8ToWide(line.Get("v")) : WString();

  if (hasValue && !line.Has("f")) {
    std::unique_ptr<RegistryKey> existing;
    if (OpenPath(registry, at, KEY_QUERY_VALUE | view, &existing) == ERROR_SUCCESS &&
        existing->QueryValue(name, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      if (!Confirm("Value " + ValueLabel(name) + " exists, overwrite(Yes/No)?", in, out)) {
        out << kCancelled << '\n';
        return 0;
      }
    }
  }

  // The key and its value land together: a refused value leaves no new key.
  int32_t rc = registry.Transact([&]() -> int32_t {
    std::unique_ptr<RegistryKey> key;
    int32_t status = registry.CreateKey(
        at.hive, at.path, (hasValue ? KEY_SET_VALUE | KEY_QUERY_VALUE : KEY_READ) | view, &key);
    if (status != ERROR_SUCCESS || !hasValue) return status;
    return key->SetValue(name, type, data.data(), static_cast<uint32_t>(data.size()));
  });
  if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  out << kDone << '\n';
  return 0;
}

// ---------------------------------------------------------------------------
// reg delete

int Delete(Registry& registry, const std::vector<std::string>& args, std::istream& in,
           std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  uint32_t view = 0;
  if (!ParseCommandLine(args,
                        {{"v", true},
                         {"ve", false},
                         {"va", false},
                         {"f", false},
                         {"reg:32", false},
                         {"reg:64", false}},
                        1, SIZE_MAX, &line, &error) ||
      !ViewOf(line, &view, &error)) {
    return SyntaxError(err, "delete", error);
  }
  if (line.positional.empty()) return SyntaxError(err, "delete", "The key name is missing.");
  if (line.Has("v") + line.Has("ve") + line.Has("va") > 1) {
    return SyntaxError(err, "delete", "Give only one of /v, /ve and /va.");
  }
  RegKeyPath at;
  if (!ParseKey(line.positional[0], &at, err)) return 1;
  bool force = line.Has("f");
  std::string full = Utf8(at.FullName());

  if (line.Has("v") || line.Has("ve")) {
    WString name = line.Has("v") ? Utf8ToWide(line.Get("v")) : WString();
    std::unique_ptr<RegistryKey> key;
    int32_t rc = OpenPath(registry, at, KEY_QUERY_VALUE | KEY_SET_VALUE | view, &key);
    if (rc == ERROR_SUCCESS) rc = key->QueryValue(name, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
    if (!force &&
        !Confirm("Delete the registry value " + ValueLabel(name) + " (Yes/No)?", in, out)) {
      out << kCancelled << '\n';
      return 0;
    }
    rc = key->DeleteValue(name);
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
    out << kDone << '\n';
    return 0;
  }

  if (line.Has("va")) {
    std::unique_ptr<RegistryKey> key;
    std::vector<Value> values;
    int32_t rc = OpenPath(registry, at, KEY_QUERY_VALUE | KEY_SET_VALUE | view, &key);
    if (rc == ERROR_SUCCESS) rc = ReadValues(*key, &values);
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
    if (!force &&
        !Confirm("Delete all values under the registry key " + full + " (Yes/No)?", in, out)) {
      out << kCancelled << '\n';
      return 0;
    }
    rc = registry.Transact([&]() -> int32_t {
      for (const auto& value : values) {
        int32_t status = key->DeleteValue(value.name);
        if (status != ERROR_SUCCESS) return status;
      }
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
    out << kDone << '\n';
    return 0;
  }

  // A whole root is not a key one can delete.
  if (at.path.empty()) {
    err << kInvalidKey << '\n';
    return 1;
  }
  {
    std::unique_ptr<RegistryKey> key;
    int32_t rc = OpenPath(registry, at, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  }
  if (!force && !Confirm("Delete the registry key " + full + " (Yes/No)?", in, out)) {
    out << kCancelled << '\n';
    return 0;
  }
  int32_t rc =
      registry.Transact([&]() -> int32_t { return DeleteTree(registry, at.hive, at.path, view); });
  if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  out << kDone << '\n';
  return 0;
}

// ---------------------------------------------------------------------------
// reg import

bool ReadHostFile(const std::string& path, std::string* bytes) {
  // "e": close-on-exec, so no started program inherits the descriptor.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(file, &std::fclose);
  char buffer[65536];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes->append(buffer, n);
    if (n < sizeof buffer) return !std::ferror(file);
  }
}

int32_t ApplyKey(Registry& registry, const RegFileKey& entry, uint32_t view) {
  if (entry.remove) {
    int32_t rc = DeleteTree(registry, entry.key.hive, entry.key.path, view);
    // Deleting what is not there is not a failure, as for regedit.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
  }
  std::unique_ptr<RegistryKey> key;
  int32_t rc = registry.CreateKey(entry.key.hive, entry.key.path, KEY_ALL_ACCESS | view, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (const auto& value : entry.values) {
    if (value.remove) {
      rc = key->DeleteValue(value.name);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
      rc = key->SetValue(value.name, value.type, value.data.data(),
                         static_cast<uint32_t>(value.data.size()));
    }
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

int Import(Registry& registry, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  CommandLine line;
  std::string error;
  uint32_t view = 0;
  if (!ParseCommandLine(args, {{"reg:32", false}, {"reg:64", false}}, 1, 0, &line, &error) ||
      !ViewOf(line, &view, &error)) {
    return SyntaxError(err, "import", error);
  }
  if (line.positional.empty()) return SyntaxError(err, "import", "The file name is missing.");
  const std::string& path = line.positional[0];
  std::string bytes;
  if (!ReadHostFile(path, &bytes)) {
    err << "ERROR: Error opening the file " << path
        << ". There may be a disk or file system error.\n";
    return 1;
  }
  WString text;
  std::vector<RegFileKey> keys;
  RegFileError parseError;
  if (!DecodeRegFileText(bytes, &text, &parseError) || !ParseRegFile(text, &keys, &parseError)) {
    err << "ERROR: " << path;
    if (parseError.line > 0) err << ", line " << parseError.line;
    err << ": " << parseError.message << ". Nothing was imported.\n";
    return 1;
  }
  int32_t rc = registry.Transact([&]() -> int32_t {
    for (const auto& entry : keys) {
      int32_t status = ApplyKey(registry, entry, view);
      if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  out << kDone << '\n';
  return 0;
}

// ---------------------------------------------------------------------------
// reg export

int32_t ExportTree(Registry& registry, const RegKeyPath& at, uint32_t view, WString* text,
                   size_t depth = 0) {
  if (depth > kMaxRegKeyDepth) return kTreeTooDeep;
  std::unique_ptr<RegistryKey> key;
  int32_t rc = OpenPath(registry, at, KEY_READ | view, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<Value> values;
  std::vector<WString> subkeys;
  if ((rc = ReadValues(*key, &values)) != ERROR_SUCCESS) return rc;
  if ((rc = ReadSubkeys(*key, &subkeys)) != ERROR_SUCCESS) return rc;
  *text += FormatRegFileKey(at.FullName());
  for (const auto& value : values) *text += FormatRegFileValue(value.name, value.type, value.data);
  *text += u"\r\n";
  for (const auto& subkey : subkeys) {
    rc = ExportTree(registry, RegKeyPath{at.hive, Child(at.path, subkey)}, view, text, depth + 1);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

int Export(Registry& registry, const std::vector<std::string>& args, std::istream& in,
           std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  uint32_t view = 0;
  if (!ParseCommandLine(args, {{"y", false}, {"reg:32", false}, {"reg:64", false}}, 2, 1, &line,
                        &error) ||
      !ViewOf(line, &view, &error)) {
    return SyntaxError(err, "export", error);
  }
  if (line.positional.size() < 2) {
    return SyntaxError(err, "export", "Give the key name and the file name.");
  }
  RegKeyPath at;
  if (!ParseKey(line.positional[0], &at, err)) return 1;
  const std::string& path = line.positional[1];
  {
    std::unique_ptr<RegistryKey> key;
    int32_t rc = OpenPath(registry, at, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  }
  std::error_code ec;
  if (!line.Has("y") && std::filesystem::exists(path, ec) &&
      !Confirm("File " + path + " already exists. Overwrite (Yes/No)?", in, out)) {
    out << kCancelled << '\n';
    return 0;
  }
  WString text = WString(kRegFileHeader) + u"\r\n\r\n";
  int32_t rc = ExportTree(registry, at, view, &text);
  if (rc != ERROR_SUCCESS) return ReportError(err, rc);
  // Through a temporary file and a rename: a failed export leaves no half file.
  rc = WriteHostFileAtomically(path, EncodeUtf16LeWithBom(text));
  if (rc != ERROR_SUCCESS) return ReportFileError(err, path, rc);
  out << kDone << '\n';
  return 0;
}

void PrintUsage(std::ostream& out) {
  out << "REG QUERY KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]\n"
         "REG ADD KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f] [/reg:32 | "
         "/reg:64]\n"
         "REG DELETE KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
         "REG IMPORT FILE [/reg:32 | /reg:64]\n"
         "REG EXPORT KEY FILE [/y] [/reg:32 | /reg:64]\n\n"
         "KEY is ROOT\\SUBKEY, ROOT one of HKLM, HKCU, HKCR (or HKEY_LOCAL_MACHINE,\n"
         "HKEY_CURRENT_USER, HKEY_CLASSES_ROOT). TYPE is REG_SZ (default), REG_EXPAND_SZ,\n"
         "REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD or REG_NONE.\n";
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* number) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *number = value;
  return true;
}

struct TypeName {
  const char* name;
  uint32_t type;
};

constexpr TypeName kTypeNames[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_RESOURCE_LIST", 8},
    {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
    {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    {"REG_QWORD", REG_QWORD},
};

}  // namespace

std::string RegTypeName(uint32_t type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "REG_UNKNOWN(0x%x)", type);
  return buffer;
}

bool ParseRegTypeName(std::string_view name, uint32_t* type) {
  std::string upper = AsciiUpper(name);
  if (upper == "REG_DWORD_LITTLE_ENDIAN") upper = "REG_DWORD";
  for (const auto& entry : kTypeNames) {
    if (upper != entry.name) continue;
    switch (entry.type) {
      case REG_NONE:
      case REG_SZ:
      case REG_EXPAND_SZ:
      case REG_BINARY:
      case REG_DWORD:
      case REG_DWORD_BIG_ENDIAN:
      case REG_MULTI_SZ:
      case REG_QWORD:
        *type = entry.type;
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::string FormatRegQueryData(uint32_t type, const std::vector<uint8_t>& data) {
  char buffer[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      return Utf8(RegDataToString(data.data(), static_cast<uint32_t>(data.size())));
    case REG_MULTI_SZ: {
      std::string text;
      auto items = RegDataToMultiString(data.data(), static_cast<uint32_t>(data.size()));
      for (size_t i = 0; i < items.size(); ++i) text += (i ? "\\0" : "") + Utf8(items[i]);
      return text;
    }
    case REG_DWORD:
      if (data.size() != 4) break;
      std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<uint32_t>(LittleEndian(data)));
      return buffer;
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() != 4) break;
      std::snprintf(buffer, sizeof buffer, "0x%x",
                    static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                        static_cast<uint32_t>(data[2]) << 8 | data[3]);
      return buffer;
    case REG_QWORD:
      if (data.size() != 8) break;
      std::snprintf(buffer, sizeof buffer, "0x%llx",
                    static_cast<unsigned long long>(LittleEndian(data)));
      return buffer;
    default:
      break;
  }
  std::string hex;
  hex.reserve(data.size() * 2);
  for (uint8_t byte : data) {
    std::snprintf(buffer, sizeof buffer, "%02X", byte);
    hex += buffer;
  }
  return hex;
}

bool ParseRegAddData(uint32_t type, std::string_view text, std::string_view separator,
                     std::vector<uint8_t>* data, std::string* error) {
  data->clear();
  auto invalid = [&](const std::string& why) {
    *error = "Invalid data \"" + std::string(text) + "\" for " + RegTypeName(type) + ": " + why;
    return false;
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      *data = RegStringData(Utf8ToWide(text));
      return true;
    case REG_MULTI_SZ: {
      std::vector<WString> items;
      if (!text.empty()) {
        size_t start = 0;
        for (;;) {
          size_t end = separator.empty() ? std::string_view::npos : text.find(separator, start);
          items.push_back(Utf8ToWide(text.substr(
              start, end == std::string_view::npos ? std::string_view::npos : end - start)));
          if (end == std::string_view::npos) break;
          start = end + separator.size();
        }
        // One separator at the end closes the last item; an empty item
        // elsewhere would end the list early for every reader.
        if (items.size() > 1 && items.back().empty()) items.pop_back();
        for (const auto& item : items) {
          if (item.empty()) return invalid("an item is empty.");
        }
      }
      *data = RegMultiStringData(items);
      return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      uint64_t number = 0;
      if (!ParseUnsigned(text, 0xFFFFFFFFull, &number)) {
        return invalid("expected a number from 0 to 4294967295 (or 0x0 to 0xffffffff).");
      }
      for (int i = 0; i < 4; ++i) {
        int shift = type == REG_DWORD ? 8 * i : 8 * (3 - i);
        data->push_back(static_cast<uint8_t>(number >> shift));
      }
      return true;
    }
    case REG_QWORD: {
      uint64_t number = 0;
      if (!ParseUnsigned(text, ~0ull, &number)) {
        return invalid("expected a number from 0 to 18446744073709551615 (or 0x hex).");
      }
      for (int i = 0; i < 8; ++i) data->push_back(static_cast<uint8_t>(number >> (8 * i)));
      return true;
    }
    default: {
      // REG_BINARY and REG_NONE: hex digits, two per byte.
      if (text.size() % 2) return invalid("expected an even number of hex digits.");
      for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        std::string pair(text.substr(i, 2));
        if (!ParseUnsigned("0x" + pair, 0xFF, &byte)) return invalid("expected hex digits.");
        data->push_back(static_cast<uint8_t>(byte));
      }
      return true;
    }
  }
}

int RunRegCommand(Registry& registry, const std::vector<std::string>& args, std::istream& in,
                  std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "/?" || args[0] == "-?") {
    PrintUsage(args.empty() ? err : out);
    return args.empty() ? 1 : 0;
  }
  std::string operation = AsciiLower(args[0]);
  if (WantsHelp(args)) {
    PrintUsage(out);
    return 0;
  }
  if (operation == "query") return Query(registry, args, out, err);
  if (operation == "add") return Add(registry, args, in, out, err);
  if (operation == "delete") return Delete(registry, args, in, out, err);
  if (operation == "import") return Import(registry, args, out, err);
  if (operation == "export") return Export(registry, args, in, out, err);
  err << "ERROR: Invalid operation \"" << args[0]
      << "\". Use QUERY, ADD, DELETE, IMPORT or EXPORT.\n";
  return 1;
}

}  // namespace Kestrane::Tools
