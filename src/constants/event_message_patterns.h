// The source name of Windows event records and the patterns that take the account and process
// fields out of an event's message text. Each pattern is searched for in the message (the first
// match counts).
//
// A value runs to the end of its line, trailing blanks dropped, so an account name such as
// "LOCAL SERVICE" or a process path with spaces stays whole, and so does a name that reads like
// the next label; an empty value gives the empty text and never takes a word from the next line.
// Labels may stand on following lines and values may be separated from their labels by blanks or
// TABs; in a text of one line a value ends where the next label begins.
#pragma once

#include <boost/regex.hpp>
#include <string>

#include "constants/lazy.h"

namespace Velun {

inline const std::string TEXT_SOURCE_WINDOWS_EVENT_LOG = "VelunWinEventLog";

namespace detail {
boost::regex makeSubjectFieldsRegex();
boost::regex makeTargetSubjectFieldsRegex();
boost::regex makeNewProcessNameRegex();
}  // namespace detail

// Groups: 1 "SubjectUserSid", 2 "SubjectUserName", 3 "SubjectDomainName".
inline constinit const Lazy<boost::regex> REGEX_SUBJECT_FIELDS{&detail::makeSubjectFieldsRegex};
// Groups: 1 "TargetUserName", 2 "TargetDomainName" (the security identifier line is required but
// not captured).
inline constinit const Lazy<boost::regex> REGEX_TARGET_SUBJECT_FIELDS{&detail::makeTargetSubjectFieldsRegex};
// Group 1: "NewProcessName".
inline constinit const Lazy<boost::regex> REGEX_NEW_PROCESS_NAME{&detail::makeNewProcessNameRegex};

}  // namespace Velun
