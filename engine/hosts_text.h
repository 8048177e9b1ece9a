// The hosts file's text as the "host" handler reads and writes it, and the
// pattern of a line that redirects a host name. Text only: no file access,
// so that hostile files and names can be tried on it alone.
#pragma once

#include <string>
#include <string_view>

namespace Kestrane::Assistant {

// The pattern of a line that redirects `name`: every "." escaped and nothing
// else, so the rest of the text keeps its meaning as pattern syntax; an
// address part before it and the line's end (or a comment) after it.
std::string BuildHostLinePattern(std::string_view name);

// The file's bytes as the patterns see them: CR LF folded to LF (`hadCrLf`
// tells whether there was any), one LF added before and one after.
std::string HostsTextFromFile(std::string_view bytes, bool* hadCrLf);
// The bytes to write back: the added LFs dropped, CR LF restored.
std::string HostsFileFromText(std::string_view text, bool crLf);

}  // namespace Kestrane::Assistant
