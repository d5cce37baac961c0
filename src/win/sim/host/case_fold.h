// Names that Windows compares without regard to case (registry keys and values, ...): the
// comparison form of a name is its upper-case form, one UTF-16 unit at a time, as the system's
// own upper-case table maps them.
#pragma once

#include <string>
#include <string_view>

namespace win::sim {

std::u16string foldCase(std::u16string_view name);
char16_t foldCase(char16_t unit);
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace win::sim
