// The one definition of the Boost.Regex instantiations that <boost/regex.hpp> (include/ here)
// declares extern for every other unit.
#define VELUN_REGEX_INSTANCE
#include <boost/regex.hpp>
