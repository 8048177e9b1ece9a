// Splitting and quoting of Windows command lines, with CommandLineToArgvW's
// rules.
#include "platform/processes.h"

#include "platform/text.h"

namespace Kestrane::Platform {

namespace {

// The arguments after the program name: backslashes count only before a
// quote (2n give n and a toggle, 2n+1 give n and a literal quote), and a
// doubled quote inside quotes is a literal quote that keeps the quotes open.
void SplitArguments(WStringView text, std::vector<WString>* out) {
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) return;
    WString arg;
    bool quoted = false;
    while (i < n) {
      char16_t c = text[i];
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && text[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && text[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote to the next round, which toggles.
        } else {
          arg.append(count, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < n && text[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (IsBlank(c) && !quoted) {
        break;
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    out->push_back(std::move(arg));
  }
}

}  // namespace

std::vector<WString> SplitCommandLine(WStringView commandLine) {
  std::vector<WString> out;
  if (commandLine.empty()) return out;
  // The program name: no backslash processing; a leading quote runs to the
  // next quote, else the name runs to the first blank (so a leading blank
  // gives an empty name, as the platform does).
  size_t i = 0;
  WString program;
  if (commandLine[0] == u'"') {
    size_t end = commandLine.find(u'"', 1);
    if (end == WStringView::npos) end = commandLine.size();
    program.assign(commandLine.substr(1, end - 1));
    i = end < commandLine.size() ? end + 1 : end;
  } else {
    while (i < commandLine.size() && !IsBlank(commandLine[i])) ++i;
    program.assign(commandLine.substr(0, i));
  }
  out.push_back(std::move(program));
  SplitArguments(commandLine.substr(i), &out);
  return out;
}

WString QuoteArgument(WStringView argument) {
  bool needsQuotes = argument.empty();
  for (char16_t c : argument)
    if (IsBlank(c) || c == u'"') needsQuotes = true;
  if (!needsQuotes) return WString(argument);
  WString out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace Kestrane::Platform
