// Binary resources the program carries besides its pages.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Kestrane::Assistant {

// FindResourceExW + LoadResource + SizeofResource: the resource's bytes, in
// place; empty when the program has no such resource.
std::span<const unsigned char> FindProgramResource(std::string_view type, uint32_t id,
                                                   uint16_t language);

}  // namespace Kestrane::Assistant
