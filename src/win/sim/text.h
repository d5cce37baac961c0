// UTF-8 / UTF-16 conversion inside the simulated host (the layer needs no helper from above it).
#pragma once

#include <string>
#include <string_view>

namespace win::sim {

std::u16string utf8To16(std::string_view text);
std::string utf16To8(std::u16string_view text);
std::size_t wideLength(const char16_t* text);

}  // namespace win::sim
