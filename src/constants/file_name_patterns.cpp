/*
 * Factories for the file-filter patterns; each one compiles its pattern when its Lazy is first
 * read.
 */
#include "constants/file_name_patterns.h"

namespace Velun::detail {

boost::regex makeFileFilterCharactersRegex() { return boost::regex(R"re(^[^<>:"\\/\|=]*$)re"); }
boost::regex makeFileFilterPercentRegex() { return boost::regex(R"re(^[^\%]*[\%]?[^\%]*$)re"); }
boost::regex makeFileFilterStarRunRegex() { return boost::regex(R"re(\*{2,})re"); }

}  // namespace Velun::detail
