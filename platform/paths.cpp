#include <vector>

#include "platform/files.h"

namespace Kestrane::Platform {

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

WString CanonicalizePath(WStringView path) {
  // Keep the root ("C:\", "\\server\share\", "\") and fold the rest.
  WString root;
  size_t pos = 0;
  if (path.size() >= 2 && path[1] == u':') {
    root.assign(path.substr(0, 2));
    pos = 2;
    if (pos < path.size() && IsSep(path[pos])) {
      root.push_back(u'\\');
      ++pos;
    }
  } else if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    root = u"\\\\";
    pos = 2;
  } else if (!path.empty() && IsSep(path[0])) {
    root = u"\\";
    pos = 1;
  }
  std::vector<WString> parts;
  WString cur;
  auto flush = [&]() {
    if (cur == u".") {
    } else if (cur == u"..") {
      if (!parts.empty() && parts.back() != u"..")
        parts.pop_back();
      else if (root.empty())
        parts.push_back(cur);
    } else if (!cur.empty()) {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; pos < path.size(); ++pos) {
    if (IsSep(path[pos]))
      flush();
    else
      cur.push_back(path[pos]);
  }
  flush();
  WString out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(u'\\');
    out += parts[i];
  }
  return out;
}

WString PathFolder(WStringView path) {
  size_t p = path.find_last_of(u"\\/");
  if (p == WStringView::npos) return WString();
  if (p == 2 && path.size() > 1 && path[1] == u':') return WString(path.substr(0, 3));
  return WString(path.substr(0, p));
}

WString PathFileName(WStringView path) {
  size_t p = path.find_last_of(u"\\/");
  return WString(p == WStringView::npos ? path : path.substr(p + 1));
}

WString TempPath(Environment& environment) {
  WString path;
  for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE", u"SystemRoot"})
    if (environment.Get(name, &path) && !path.empty()) break;
  if (path.empty()) path = u"C:\\Windows";
  if (!IsSep(path.back())) path += u'\\';
  return path;
}

}  // namespace Kestrane::Platform
