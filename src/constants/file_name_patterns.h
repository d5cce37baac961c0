// What directory and file filters of watch and scan directives may hold, and the file filter a
// watch takes when it is given none.
#pragma once

#include <boost/regex.hpp>
#include <string>

#include "constants/lazy.h"

namespace Velun {

// Characters a directory filter must not contain, in the order they are looked for.
inline const std::string TEXT_DIR_FILTER_FORBIDDEN_CHARACTERS = "?<>|\"=";
inline const std::string TEXT_DEFAULT_FILE_FILTER = "*%*.*";

namespace detail {
boost::regex makeFileFilterCharactersRegex();
boost::regex makeFileFilterPercentRegex();
boost::regex makeFileFilterStarRunRegex();
}  // namespace detail

// Matched against the whole value: none of < > : " \ / | =.
inline constinit const Lazy<boost::regex> REGEX_FILE_FILTER_CHARACTERS{&detail::makeFileFilterCharactersRegex};
// Matched against the whole value: at most one percent sign.
inline constinit const Lazy<boost::regex> REGEX_FILE_FILTER_PERCENT{&detail::makeFileFilterPercentRegex};
// Searched for anywhere in the value: two or more adjacent asterisks, which a filter must not hold.
inline constinit const Lazy<boost::regex> REGEX_FILE_FILTER_STAR_RUN{&detail::makeFileFilterStarRunRegex};

}  // namespace Velun
