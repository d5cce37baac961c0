// instances/: the Boost code compiled once for every target (Asio's functions, the regex engine
// for char). It uses Boost alone.
//
// Found before Boost's own <boost/regex.hpp> (velun_flags puts this directory on the include path):
// includes it, then declares the regex engine's class templates for char strings as instantiated
// in regex_instances.cpp. Each unit that used a regex otherwise generated the whole parser and
// matcher again, about a megabyte of sanitizer-instrumented code per unit.
#pragma once

#include_next <boost/regex.hpp>

#include <memory>
#include <string>

// Empty in regex_instances.cpp, which defines the instantiations; extern everywhere else.
#ifndef VELUN_REGEX_INSTANCE
#define VELUN_REGEX_INSTANCE extern
#endif

namespace boost {
VELUN_REGEX_INSTANCE template class basic_regex<char, regex_traits<char>>;
VELUN_REGEX_INSTANCE template class match_results<std::string::const_iterator>;
VELUN_REGEX_INSTANCE template class match_results<const char*>;
namespace re_detail_500 {
VELUN_REGEX_INSTANCE template class cpp_regex_traits_implementation<char>;
VELUN_REGEX_INSTANCE template class basic_regex_parser<char, regex_traits<char>>;
VELUN_REGEX_INSTANCE template class basic_regex_creator<char, regex_traits<char>>;
VELUN_REGEX_INSTANCE template class perl_matcher<std::string::const_iterator,
    std::allocator<sub_match<std::string::const_iterator>>, regex_traits<char>>;
VELUN_REGEX_INSTANCE template class perl_matcher<const char*, std::allocator<sub_match<const char*>>,
    regex_traits<char>>;
}  // namespace re_detail_500
}  // namespace boost
