// The pages and their documents, compiled into the program: HTML pages by
// number (type "23"), style sheets, scripts and images by upper-case name
// (types "CSS", "JS", "IMAGES").
#pragma once

#include <cstddef>
#include <string_view>

namespace Kestrane::UI {

struct PageResource {
  const char* type;
  const char* name;
  const unsigned char* data;
  size_t size;
};

// Ends with an entry whose type is null.
extern const PageResource kPageResources[];

// FindResource: the resource of that type and name (names compare without
// regard to case, as resource names do); null when there is none.
const PageResource* FindPageResource(std::string_view type, std::string_view name);

// The MIME type a document of that resource type and name is served with.
const char* PageResourceMimeType(std::string_view type, std::string_view name);

}  // namespace Kestrane::UI
