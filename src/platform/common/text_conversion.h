// UTF-8 <-> UTF-16; invalid or truncated sequences and unpaired surrogates are skipped.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

std::u16string toWide(std::string_view text);
std::string toNarrow(std::u16string_view text);

}  // namespace Velun
