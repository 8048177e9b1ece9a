#include "bridge/page_resources.h"

#include <cctype>

namespace Kestrane::UI {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameName(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

const PageResource* FindPageResource(std::string_view type, std::string_view name) {
  if (name.empty()) return nullptr;
  for (const PageResource* r = kPageResources; r->type; ++r)
    if (SameName(r->type, type) && SameName(r->name, name)) return r;
  return nullptr;
}

const char* PageResourceMimeType(std::string_view type, std::string_view name) {
  if (type == "23") return "text/html; charset=utf-8";
  if (type == "CSS") return "text/css; charset=utf-8";
  if (type == "JS") return "application/javascript; charset=utf-8";
  if (EndsWith(name, ".png")) return "image/png";
  if (EndsWith(name, ".gif")) return "image/gif";
  if (EndsWith(name, ".jpg") || EndsWith(name, ".jpeg")) return "image/jpeg";
  if (EndsWith(name, ".svg")) return "image/svg+xml";
  if (EndsWith(name, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace Kestrane::UI
