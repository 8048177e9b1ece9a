/*
 * Runs the zone subcommands through the platform's Zones and Registry services. Run removes
 * --machine wherever it appears and then dispatches on the verb and its word count. Verbs on zones
 * read ZONEATTRIBUTES through the zone manager, change them, write them back and print them with
 * Show. User mappings go through the zone manager's SetZoneMapping, while machine mappings are
 * written directly as DWORD values in the LocalMachine hive's 64-bit view, at the key and value
 * name that ZoneMappingPlace derives from the pattern. Every failure prints a message with its
 * code and answers 1.
 */
#include "tools/tavrelctl/zone_command.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/zones.h"

namespace Kestrane::Tools {

namespace {

using namespace Platform;

// Each word's position is its zone number, from 0 computer to 4 restricted. ParseZone and Show
// both depend on this order.
constexpr std::array<const char*, 5> kZoneWords = {"computer", "intranet", "trusted", "internet",
                                                   "restricted"};

struct LevelName {
  uint32_t level;
  const char* name;
  const char* alias;
};
// Each level has a printed name and an input alias. Parsing accepts either one, but only the name
// is printed.
constexpr std::array<LevelName, 6> kLevelNames = {{{URLTEMPLATE_CUSTOM, "custom", "custom"},
                                                   {URLTEMPLATE_LOW, "low", "low"},
                                                   {URLTEMPLATE_MEDLOW, "medium-low", "medlow"},
                                                   {URLTEMPLATE_MEDIUM, "medium", "medium"},
                                                   {URLTEMPLATE_MEDHIGH, "medium-high", "medhigh"},
                                                   {URLTEMPLATE_HIGH, "high", "high"}}};

int Usage(std::ostream& err) {
  err << "usage: tavrelctl zone list | url URL | map [--machine] ZONE PATTERN | unmap [--machine] "
         "PATTERN | level ZONE [current|recommended] LEVEL | flags ZONE [+verify|-verify|NUMBER]\n";
  return 1;
}

// Prints an unsigned value in upper-case hex; 12 prints "0xC".
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// A level that matches no template prints as hex, so custom numbers still show.
std::string LevelText(uint32_t level) {
  for (const auto& l : kLevelNames)
    if (l.level == level) return l.name;
  return Hex(level);
}

// A whole decimal or 0x-hexadecimal number that fits 32 bits.
bool ParseNumber(const std::string& s, uint32_t* out) {
  // strtoull would skip a leading blank and accept a sign, turning "-1" into a huge value;
  // checking the first character rejects both. Base 0 also reads a leading 0 as octal, so "010" is
  // 8.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // errno catches overflow of unsigned long long. The bound check rejects anything above 32 bits,
  // such as "0x100000000".
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Accepts a zone word in any case, or its exact decimal index: "2" and "TRUSTED" both give 2,
// while "02" matches nothing.
bool ParseZone(const std::string& s, uint32_t* zone) {
  for (uint32_t i = 0; i < kZoneWords.size(); ++i)
    if (AsciiEqualsNoCase(s, kZoneWords[i]) || s == std::to_string(i)) {
      *zone = i;
      return true;
    }
  return false;
}

// Level names and aliases are tried first, then any number, so an unlisted level value can still
// be set.
bool ParseLevel(const std::string& s, uint32_t* level) {
  for (const auto& l : kLevelNames)
    if (AsciiEqualsNoCase(s, l.name) || AsciiEqualsNoCase(s, l.alias)) {
      *level = l.level;
      return true;
    }
  return ParseNumber(s, level);
}

std::string HrText(int32_t hr) { return Hex(static_cast<uint32_t>(hr)); }

class ZoneCommand {
 public:
  ZoneCommand(Platform::Platform& platform, std::ostream& out, std::ostream& err)
      : zones_(platform.zones()), registry_(platform.registry()), out_(out), err_(err) {}

  // Because --machine is removed before dispatch, it may come anywhere among the words. It is
  // refused for every verb except map and unmap.
  int Run(const std::vector<std::string>& words) {
    std::vector<std::string> args;
    bool machine = false;
    for (const auto& w : words) {
      if (w == "--machine")
        machine = true;
      else
        args.push_back(w);
    }
    if (args.empty()) return Usage(err_);
    const std::string& verb = args[0];
    if (machine && verb != "map" && verb != "unmap") {
      err_ << "tavrelctl zone: --machine goes with map and unmap only\n";
      return 1;
    }
    if (verb == "list" && args.size() == 1) return List();
    if (verb == "url" && args.size() == 2) return Url(args[1]);
    if (verb == "map" && args.size() == 3) return Map(args[1], args[2], machine);
    if (verb == "unmap" && args.size() == 2) return Unmap(args[1], machine);
    if (verb == "level" && (args.size() == 3 || args.size() == 4)) return Level(args);
    if (verb == "flags" && (args.size() == 2 || args.size() == 3)) return Flags(args);
    if (verb != "list" && verb != "url" && verb != "map" && verb != "unmap" && verb != "level" &&
        verb != "flags") {
      err_ << "tavrelctl zone: unknown command " << verb << "\n";
      return Usage(err_);
    }
    return Usage(err_);
  }

 private:
  // Zeroes the struct and sets its size before asking the zone manager. A negative HRESULT is
  // reported, and the method answers false.
  bool Attributes(uint32_t zone, ZONEATTRIBUTES* a) {
    *a = {};
    a->size = kZoneAttributesSize;
    if (int32_t hr = zones_.GetZoneAttributes(zone, a); hr < 0) {
      err_ << "tavrelctl zone: cannot read zone " << zone << " (" << HrText(hr) << ")\n";
      return false;
    }
    return true;
  }
  bool Write(uint32_t zone, const ZONEATTRIBUTES& a) {
    if (int32_t hr = zones_.SetZoneAttributes(zone, &a); hr < 0) {
      err_ << "tavrelctl zone: cannot write zone " << zone << " (" << HrText(hr) << ")\n";
      return false;
    }
    return true;
  }
  void Show(uint32_t zone, const ZONEATTRIBUTES& a) {
    // zone always comes from the list loop or ZoneArg here, so it is 0 to 4 and indexes kZoneWords
    // safely.
    out_ << "zone " << zone << " " << kZoneWords[zone] << ": current " << LevelText(a.currentLevel)
         << ", recommended " << LevelText(a.recommendedLevel) << ", flags " << Hex(a.flags)
         << ((a.flags & ZAFLAGS_REQUIRE_VERIFICATION) ? " (requires https)" : "") << ", \""
         << WideToUtf8(a.displayName) << "\"\n";
  }
  bool ZoneArg(const std::string& s, uint32_t* zone) {
    if (ParseZone(s, zone)) return true;
    err_ << "tavrelctl zone: " << s << " is no zone (0-4, or computer, intranet, trusted, "
         << "internet, restricted)\n";
    return false;
  }

  int List() {
    for (uint32_t zone = 0; zone < kZoneWords.size(); ++zone) {
      ZONEATTRIBUTES a;
      if (!Attributes(zone, &a)) return 1;
      Show(zone, a);
    }
    // User mappings are listed before machine mappings, each line naming its hive.
    for (auto [hive, who] : {std::pair{Hive::CurrentUser, "user"}, {Hive::LocalMachine, "machine"}})
      for (const auto& m : ListZoneMappings(registry_, hive))
        out_ << "map " << who << " " << m.zone << " " << WideToUtf8(m.pattern) << "\n";
    return 0;
  }

  int Url(const std::string& url) {
    uint32_t zone = 0;
    // Flags 0 asks for the plain mapping. A zone number beyond the five known words prints as "?".
    int32_t hr = zones_.MapUrlToZone(Utf8ToWide(url), 0, &zone);
    if (hr < 0) {
      err_ << "tavrelctl zone: " << url << " is not a URL the zone manager reads (" << HrText(hr)
           << ")\n";
      return 1;
    }
    out_ << zone << " " << (zone < kZoneWords.size() ? kZoneWords[zone] : "?") << "\n";
    return 0;
  }

  // The zone the user's (or machine's) list gives this very pattern.
  bool MappedZone(Hive hive, const WString& path, const WString& name, uint32_t* zone) {
    // Opens the key and reads the DWORD named after the pattern, using the 64-bit view for the
    // machine hive. A missing key or value gives false.
    std::unique_ptr<RegistryKey> key;
    return registry_.OpenKey(hive, path, KEY_READ | View(hive), &key) == ERROR_SUCCESS &&
           RegReadDword(*key, name, zone) == ERROR_SUCCESS;
  }
  static uint32_t View(Hive hive) {
    return hive == Hive::LocalMachine ? uint32_t{KEY_WOW64_64KEY} : 0u;
  }

  int Map(const std::string& zoneText, const std::string& pattern, bool machine) {
    uint32_t zone = 0;
    if (!ZoneArg(zoneText, &zone)) return 1;
    const WString wide = Utf8ToWide(pattern);
    WString path, name;
    // A negative answer means the text cannot be placed as a site pattern; nothing is written.
    if (ZoneMappingPlace(wide, &path, &name) < 0) {
      err_ << "tavrelctl zone: " << pattern
           << " is not a site pattern ([scheme://]host, the first label may be *)\n";
      return 1;
    }
    // The machine's list is written directly to the registry without checking for an existing
    // value. The user's list goes through SetZoneMapping with SZM_CREATE, which answers
    // ERROR_FILE_EXISTS for a pattern that is already mapped.
    if (machine) {
      std::unique_ptr<RegistryKey> key;
      int32_t e =
          registry_.CreateKey(Hive::LocalMachine, path, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
      if (!e) e = RegWriteDword(*key, name, zone);
      if (e) {
        err_ << "tavrelctl zone: cannot write the machine's mapping (error " << e << ")\n";
        return 1;
      }
    } else if (int32_t hr = zones_.SetZoneMapping(zone, wide, SZM_CREATE); hr < 0) {
      uint32_t other = 0;
      // The existing zone is read only to name it in the message; if it cannot be read, the
      // generic message is used.
      if (hr == HResultFromWin32(ERROR_FILE_EXISTS) &&
          MappedZone(Hive::CurrentUser, path, name, &other))
        err_ << "tavrelctl zone: " << pattern << " is mapped to zone " << other
             << " already; unmap it first (" << HrText(hr) << ")\n";
      else if (hr == E_ACCESSDENIED)
        err_ << "tavrelctl zone: zone " << zone << " requires https for its sites; `zone flags "
             << zone << " -verify` lifts that (" << HrText(hr) << ")\n";
      else
        err_ << "tavrelctl zone: cannot map " << pattern << " (" << HrText(hr) << ")\n";
      return 1;
    }
    out_ << "mapped " << pattern << " to zone " << zone << " " << kZoneWords[zone] << " for the "
         << (machine ? "machine" : "user") << "\n";
    return 0;
  }

  int Unmap(const std::string& pattern, bool machine) {
    const WString wide = Utf8ToWide(pattern);
    WString path, name;
    if (ZoneMappingPlace(wide, &path, &name) < 0) {
      err_ << "tavrelctl zone: " << pattern << " is not a site pattern\n";
      return 1;
    }
    const Hive hive = machine ? Hive::LocalMachine : Hive::CurrentUser;
    uint32_t zone = 0;
    // The zone is read first, both to report a pattern that is absent and because SZM_DELETE is
    // passed the zone the pattern was mapped to.
    if (!MappedZone(hive, path, name, &zone)) {
      err_ << "tavrelctl zone: " << pattern << " is not in the "
           << (machine ? "machine's" : "user's") << " list\n";
      return 1;
    }
    if (machine) {
      std::unique_ptr<RegistryKey> key;
      int32_t e =
          registry_.OpenKey(Hive::LocalMachine, path, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
      // On the machine side, only the value for this pattern is deleted; the key itself stays.
      if (!e) e = key->DeleteValue(name);
      if (e) {
        err_ << "tavrelctl zone: cannot remove the machine's mapping (error " << e << ")\n";
        return 1;
      }
    } else if (int32_t hr = zones_.SetZoneMapping(zone, wide, SZM_DELETE); hr < 0) {
      err_ << "tavrelctl zone: cannot unmap " << pattern << " (" << HrText(hr) << ")\n";
      return 1;
    }
    out_ << "unmapped " << pattern << " from zone " << zone << " for the "
         << (machine ? "machine" : "user") << "\n";
    return 0;
  }

  // With three words the current level is set; with four, the third word picks current or
  // recommended. In both cases the last word is the level.
  int Level(const std::vector<std::string>& args) {
    uint32_t zone = 0, level = 0;
    if (!ZoneArg(args[1], &zone)) return 1;
    bool current = true;
    if (args.size() == 4) {
      if (args[2] != "current" && args[2] != "recommended") {
        err_ << "tavrelctl zone: say current or recommended, not " << args[2] << "\n";
        return 1;
      }
      current = args[2] == "current";
    }
    const std::string& levelText = args.back();
    if (!ParseLevel(levelText, &level)) {
      err_ << "tavrelctl zone: " << levelText
           << " is no level (custom, low, medium-low, medium, medium-high, high, or a number)\n";
      return 1;
    }
    ZONEATTRIBUTES a;
    if (!Attributes(zone, &a)) return 1;
    (current ? a.currentLevel : a.recommendedLevel) = level;
    if (!Write(zone, a)) return 1;
    // As the browser's settings do: a zone set to a template level gets
    // that level's policies.
    if (current && level != URLTEMPLATE_CUSTOM) {
      int32_t hr = zones_.CopyTemplatePoliciesToZone(level, zone, 0);
      // E_INVALIDARG from the copy is not treated as failure; the new level has already been
      // written and is shown.
      if (hr < 0 && hr != E_INVALIDARG) {
        err_ << "tavrelctl zone: cannot copy the level's policies (" << HrText(hr) << ")\n";
        return 1;
      }
    }
    Show(zone, a);
    return 0;
  }

  // With two words the flags are only shown. +verify and -verify change just the verification bit
  // and keep the others, while a number replaces all the flags.
  int Flags(const std::vector<std::string>& args) {
    uint32_t zone = 0;
    if (!ZoneArg(args[1], &zone)) return 1;
    ZONEATTRIBUTES a;
    if (!Attributes(zone, &a)) return 1;
    if (args.size() == 3) {
      const std::string& change = args[2];
      uint32_t value = 0;
      if (change == "+verify")
        a.flags |= ZAFLAGS_REQUIRE_VERIFICATION;
      else if (change == "-verify")
        a.flags &= ~ZAFLAGS_REQUIRE_VERIFICATION;
      else if (ParseNumber(change, &value))
        a.flags = value;
      else {
        err_ << "tavrelctl zone: " << change << " is neither +verify, -verify nor a number\n";
        return 1;
      }
      if (!Write(zone, a)) return 1;
    }
    Show(zone, a);
    return 0;
  }

  // These reference the platform's services, so a ZoneCommand must not outlive the platform it was
  // built from.
  Zones& zones_;
  Registry& registry_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

int RunZoneCommand(Platform::Platform& platform, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err) {
  // A fresh ZoneCommand is built for each call, and it keeps no state beyond the call.
  return ZoneCommand(platform, out, err).Run(args);
}

}  // namespace Kestrane::Tools
