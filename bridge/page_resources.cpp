#include "bridge/page_resources.h"

#include "platform/text.h"

namespace Kestrane::UI {

namespace {

using Platform::AsciiEqualsNoCase;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && AsciiEqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

const PageResource* FindPageResource(std::string_view type, std::string_view name) {
  if (name.empty()) return nullptr;
  for (const PageResource* r = kPageResources; r->type; ++r)
    if (AsciiEqualsNoCase(r->type, type) && AsciiEqualsNoCase(r->name, name)) return r;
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
