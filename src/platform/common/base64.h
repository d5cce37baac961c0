// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

namespace Velun {

std::string base64Encode(std::string_view bytes);

// Throws boost::archive::iterators::dataflow_exception (a std::exception): code
// invalid_conversion when the length is not a multiple of four, invalid_base64_character for a
// character outside the alphabet or an "=" anywhere but as the final one or two characters.
std::string base64Decode(std::string_view text);

}  // namespace Velun
