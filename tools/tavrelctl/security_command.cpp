#include "tools/tavrelctl/security_command.h"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cstdio>
#include <ostream>

#include "platform/emulated/backends.h"
#include "platform/text.h"

namespace Kestrane::Tools {

namespace {

using namespace Platform;

struct TypeName {
  uint16_t vt;
  const char* name;
  int bits;  // width of an integer type, 0 for the others
  bool isSigned;
};
constexpr std::array<TypeName, 14> kTypes = {{
    {WmiValue::VT_BSTR, "bstr", 0, false},
    {WmiValue::VT_BOOL, "bool", 0, false},
    {WmiValue::VT_I1, "i1", 8, true},
    {WmiValue::VT_I2, "i2", 16, true},
    {WmiValue::VT_I4, "i4", 32, true},
    {WmiValue::VT_INT, "int", 32, true},
    {WmiValue::VT_UI1, "ui1", 8, false},
    {WmiValue::VT_UI2, "ui2", 16, false},
    {WmiValue::VT_UI4, "ui4", 32, false},
    {WmiValue::VT_UINT, "uint", 32, false},
    {WmiValue::VT_I8, "i8", 64, true},
    {WmiValue::VT_UI8, "ui8", 64, false},
    {WmiValue::VT_NULL, "null", 0, false},
    {WmiValue::VT_EMPTY, "empty", 0, false},
}};

const TypeName* TypeOf(uint16_t vt) {
  for (const auto& t : kTypes)
    if (t.vt == vt) return &t;
  return nullptr;
}

const TypeName* TypeNamed(const std::string& name) {
  for (const auto& t : kTypes)
    if (AsciiLower(name) == t.name) return &t;
  return nullptr;
}

std::string Quoted(WStringView text) { return "\"" + WideToUtf8(text) + "\""; }

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string ValueText(const WmiValue& v) {
  const TypeName* t = TypeOf(v.vt);
  if (!t) return "vt " + std::to_string(v.vt) + " " + std::to_string(v.bits);
  std::string s = t->name;
  if (v.vt == WmiValue::VT_BSTR) return s + " " + Quoted(v.text);
  if (v.vt == WmiValue::VT_BOOL)
    return s + (static_cast<int16_t>(v.bits) == VARIANT_TRUE ? " true" : " false");
  if (!t->bits) return s;
  if (!t->isSigned) return s + " " + std::to_string(v.bits);
  const int shift = 64 - t->bits;
  return s + " " + std::to_string(static_cast<int64_t>(v.bits << shift) >> shift);
}

// "0x" and one to eight hexadecimal digits.
bool ParseState(const std::string& text, uint32_t* state) {
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  const char* begin = text.data() + 2;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(begin, end, *state, 16);
  return ec == std::errc() && p == end;
}

// An integer in decimal (a sign for the signed types) or 0x hexadecimal,
// within the type's range; `bits` gets it at the type's width.
bool ParseInteger(const std::string& text, const TypeName& t, uint64_t* bits) {
  const uint64_t mask = t.bits == 64 ? ~0ull : (1ull << t.bits) - 1;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    if (ec != std::errc() || p != text.data() + text.size() || (v & ~mask)) return false;
    *bits = v;
    return true;
  }
  if (t.isSigned) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    if (t.bits < 64) {
      const int64_t most = (int64_t{1} << (t.bits - 1)) - 1;
      if (v > most || v < -most - 1) return false;
    }
    *bits = static_cast<uint64_t>(v) & mask;
    return true;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || (v & ~mask)) return false;
  *bits = v;
  return true;
}

// NAME=TYPE:VALUE (null and empty take no value).
bool ParseProperty(const std::string& text, WString* name, WmiValue* value, std::string* why) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    *why = "a property is NAME=TYPE:VALUE";
    return false;
  }
  *name = Utf8ToWide(text.substr(0, eq));
  const std::string rest = text.substr(eq + 1);
  const size_t colon = rest.find(':');
  const TypeName* t = TypeNamed(rest.substr(0, colon));
  if (!t) {
    *why = "unknown property type in " + text +
           " (bstr, bool, i1, i2, i4, int, ui1, ui2, ui4, uint, i8, ui8, null, empty)";
    return false;
  }
  const std::string v = colon == std::string::npos ? "" : rest.substr(colon + 1);
  *value = WmiValue();
  value->vt = t->vt;
  if (t->vt == WmiValue::VT_BSTR) {
    if (colon == std::string::npos) {
      *why = "a bstr property needs a value: " + text;
      return false;
    }
    value->text = Utf8ToWide(v);
    return true;
  }
  if (t->vt == WmiValue::VT_BOOL) {
    if (v != "true" && v != "false") {
      *why = "a bool property is true or false: " + text;
      return false;
    }
    value->bits = v == "true" ? 0xFFFF : 0;
    return true;
  }
  if (!t->bits) {
    if (!v.empty()) {
      *why = std::string("a ") + t->name + " property takes no value: " + text;
      return false;
    }
    return true;
  }
  if (!ParseInteger(v, *t, &value->bits)) {
    *why = "not a value of type " + std::string(t->name) + ": " + text;
    return false;
  }
  return true;
}

SecurityProduct::Kind KindOf(const std::string& word) {
  return word == "firewall" ? SecurityProduct::Kind::Firewall : SecurityProduct::Kind::AntiVirus;
}

const char* WordOf(SecurityProduct::Kind kind) {
  return kind == SecurityProduct::Kind::Firewall ? "firewall" : "antivirus";
}

void ShowProduct(std::ostream& out, const SecurityProduct& p) {
  out << WordOf(p.kind) << " " << Hex8(p.state) << " " << Quoted(p.name) << " company "
      << Quoted(p.company) << " version " << Quoted(p.version) << "\n";
  for (const auto& [name, value] : p.properties)
    out << "  " << WideToUtf8(name) << " " << ValueText(value) << "\n";
}

int Fail(std::ostream& err, const std::string& what) {
  err << "tavrelctl security: " << what << "\n";
  return 1;
}

std::string Why(int32_t e, const std::string& stateFile) {
  if (e == ERROR_INVALID_DATA) {
    SecurityCenterState ignored;
    std::string why;
    ReadSecurityCenterState(stateFile, &ignored, &why);
    return why + " (nothing was changed)";
  }
  return stateFile + ": error " + std::to_string(e);
}

}  // namespace

int RunSecurityCommand(const std::string& stateFile, const OsVersion& version,
                       const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"the emulated PC's Security Center, firewall and automatic updates",
               "tavrelctl security"};
  app.require_subcommand(1);
  auto* list = app.add_subcommand(
      "list", "the firewall, the update level, the Security Center namespace and the products");
  auto kinds = CLI::IsMember(std::vector<std::string>{"antivirus", "firewall"});

  std::string kind, name, state, company, version_, onOff;
  std::vector<std::string> properties;
  int level = -1;
  auto* add = app.add_subcommand("add", "register a product with Security Center");
  add->add_option("KIND", kind, "antivirus or firewall")->required()->check(kinds);
  add->add_option("NAME", name, "its display name")->required();
  add->add_option("--state", state,
                  "productState in hexadecimal: bit 12 (0x1000) on, low byte 0 up to date, "
                  "e.g. 0x61100")
      ->required();
  add->add_option("--company", company, "company name");
  add->add_option("--version", version_, "version number");
  add->add_option("--property", properties,
                  "a typed property NAME=TYPE:VALUE, replacing the one the state gives "
                  "(e.g. productState=bstr:0x61100)");

  auto* del = app.add_subcommand("delete", "remove a product from Security Center");
  del->add_option("KIND", kind, "antivirus or firewall")->required()->check(kinds);
  del->add_option("NAME", name, "its display name")->required();

  auto* set = app.add_subcommand("set", "the platform's own firewall or the automatic updates");
  // Not required by the parser: a word it does not know is then named as unexpected.
  set->require_subcommand(0, 1);
  auto* firewall = set->add_subcommand("firewall", "the platform's firewall on or off");
  firewall->add_option("STATE", onOff, "on or off")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>{"on", "off"}));
  auto* autoupdate = set->add_subcommand(
      "autoupdate",
      "the notification level: 0 not configured, 1 disabled, 2 notify before download, "
      "3 notify before installation, 4 scheduled installation");
  autoupdate->add_option("LEVEL", level, "0 to 4")->required()->check(CLI::Range(0, 4));

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 1;
  }

  if (list->parsed()) {
    SecurityCenterState s;
    if (int32_t e = ReadSecurityCenterState(stateFile, &s)) return Fail(err, Why(e, stateFile));
    out << "windows-firewall " << (s.firewallEnabled ? "on" : "off") << "\n";
    out << "autoupdate " << s.autoUpdateLevel << "\n";
    const auto namespaces = SecurityCenterNamespaces(version);
    out << "namespace " << (namespaces.empty() ? "none" : WideToUtf8(namespaces.front())) << "\n";
    for (const auto& p : s.products) ShowProduct(out, p);
    return 0;
  }

  if (add->parsed()) {
    SecurityProduct p;
    p.kind = KindOf(kind);
    p.name = Utf8ToWide(name);
    p.company = Utf8ToWide(company);
    p.version = Utf8ToWide(version_);
    if (TrimBlanks(p.name).empty()) return Fail(err, "a product needs a name");
    if (!ParseState(state, &p.state))
      return Fail(
          err, "--state takes 0x and one to eight hexadecimal digits (e.g. 0x61100), not " + state);
    for (const auto& text : properties) {
      WString pname;
      WmiValue value;
      std::string why;
      if (!ParseProperty(text, &pname, &value, &why)) return Fail(err, why);
      p.properties.emplace_back(std::move(pname), std::move(value));
    }
    bool exists = false;
    int32_t e = ChangeSecurityCenterState(stateFile, [&](SecurityCenterState* s) -> int32_t {
      for (const auto& have : s->products)
        if (have.kind == p.kind && EqualsNoCase(have.name, p.name)) {
          exists = true;
          return ERROR_ALREADY_EXISTS;
        }
      s->products.push_back(p);
      return 0;
    });
    if (exists)
      return Fail(err, std::string(WordOf(p.kind)) + " " + Quoted(p.name) +
                           " is already registered (delete it first)");
    if (e) return Fail(err, "cannot add " + name + ": " + Why(e, stateFile));
    ShowProduct(out, p);
    return 0;
  }

  if (del->parsed()) {
    const auto k = KindOf(kind);
    const WString wide = Utf8ToWide(name);
    bool found = false;
    int32_t e = ChangeSecurityCenterState(stateFile, [&](SecurityCenterState* s) -> int32_t {
      for (auto it = s->products.begin(); it != s->products.end(); ++it)
        if (it->kind == k && EqualsNoCase(it->name, wide)) {
          s->products.erase(it);
          found = true;
          return 0;
        }
      return ERROR_FILE_NOT_FOUND;
    });
    if (!found && (!e || e == ERROR_FILE_NOT_FOUND))
      return Fail(err, "no " + kind + " named " + Quoted(wide) + " is registered");
    if (e) return Fail(err, "cannot delete " + name + ": " + Why(e, stateFile));
    out << "deleted " << kind << " " << Quoted(wide) << "\n";
    return 0;
  }

  if (!firewall->parsed() && !autoupdate->parsed())
    return Fail(err, "set takes firewall on|off or autoupdate LEVEL");
  int32_t e = ChangeSecurityCenterState(stateFile, [&](SecurityCenterState* s) {
    if (firewall->parsed())
      s->firewallEnabled = onOff == "on";
    else
      s->autoUpdateLevel = level;
    return 0;
  });
  if (e) return Fail(err, "cannot change the settings: " + Why(e, stateFile));
  if (firewall->parsed())
    out << "windows-firewall " << onOff << "\n";
  else
    out << "autoupdate " << level << "\n";
  return 0;
}

}  // namespace Kestrane::Tools
