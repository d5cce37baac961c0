// Byte counts as short texts with a 1024-based unit.
#pragma once

#include <string>

namespace Velun {

// Up to four significant digits directly followed by the unit ("1.5kB", "976.6kB", "0B");
// "<1B" for counts between 0 and 1.
std::string formatByteSize(double bytes);

}  // namespace Velun
