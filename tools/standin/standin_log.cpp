#include "tools/standin/standin_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace Kestrane::Tools {

namespace {

void AppendJsonString(std::string& out, const char* s) {
  out.push_back('"');
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string StandinProgramName(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

void RecordStandinStart(int argc, char** argv) {
  const char* machine = std::getenv("TAVREL_MACHINE");
  if (!machine || !*machine) return;
  std::string line = "{\"program\":";
  AppendJsonString(line, StandinProgramName(argc > 0 ? argv[0] : nullptr).c_str());
  line += ",\"args\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(',');
    AppendJsonString(line, argv[i]);
  }
  line += "],\"pid\":" + std::to_string(static_cast<long>(::getpid())) + ",\"cwd\":";
  char cwd[4096];
  AppendJsonString(line, ::getcwd(cwd, sizeof cwd) ? cwd : "");
  line += "}\n";

  std::string state = std::string(machine) + "/state";
  ::mkdir(state.c_str(), 0755);
  int fd =
      ::open((state + "/standins.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write, so that lines of programs running at once never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace Kestrane::Tools
