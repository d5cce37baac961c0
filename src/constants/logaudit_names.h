// Names, field separators and directive patterns of the log file monitoring module.
//
// Patterns are kept as texts; their users compile them (Perl syntax, no flags). The watch
// directive and log filter patterns are anchored and their fields follow one another with no
// separator: each field is introduced by its own key text, so a quoted value ends where the rest
// of the value can still match.
#pragma once

#include <array>
#include <boost/token_functions.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velun {

// One log type: its code, its name and the description the module offers for selection.
struct LogType {
  std::int32_t code;
  std::string_view name;
  std::string_view description;
};

// The log types in the order the module offers them (not the order of their codes).
inline constexpr std::array<LogType, 16> MAP_LOG_TYPES = {{
    {0, "GenericLog", "Generic log format(default)"},
    {1, "ApacheLog", "Apache web logs"},
    {2, "ExchMTLog", "Exchange message tracking logs pre 2007"},
    {3, "Exch2008MTLog", "Exchange message tracking logs 2007"},
    {4, "Exch2013MTLog", "Exchange message tracking logs 2010/2013"},
    {5, "IISWebLog", "Microsoft IIS web server logs"},
    {6, "ISAFWSLog", "Microsoft ISA firewall logs"},
    {7, "ISAWebLog", "Microsoft ISA web logs"},
    {8, "MSProxySvr", "Microsoft proxy server logs"},
    {13, "MSDNSServer", "Microsoft DNS server logs"},
    {9, "SMTPSvcLog", "Microsoft SMTP logs"},
    {10, "SquidProxyLog", "Squid proxy logs"},
    {11, "VMSLog", "VMS Security Logs"},
    // The NCR journal's own name and description: its events read them from here.
    {14, "NCRATMLog", "NCR ATM Journal Logs"},
    {15, "DHCPLog", "DHCP Logs"},
    {12, "CustomLog", "Custom Event log"},
}};

// The code of a user-defined log type, whose name the watch directive carries.
inline constexpr std::int32_t LOG_TYPE_CODE_CUSTOM = 12;
inline constexpr std::int32_t LOG_TYPE_CODE_NCR = 14;

// A log-type name resolved to its code; customName holds the given name for a user-defined type.
struct LogTypeLookup {
  std::int32_t code;
  std::string customName;
};
// The code of the type with exactly this name (case-sensitive), with an empty custom name; any
// other name is a user-defined type: LOG_TYPE_CODE_CUSTOM with the name as its custom name.
LogTypeLookup logTypeCode(std::string_view name);
// The name of the type with this code; the custom name for LOG_TYPE_CODE_CUSTOM; "None" for a
// code no type has.
std::string logTypeName(std::int32_t code, std::string_view customName);

// Types treated apart from those with field parsers, and the element of one NCR journal record.
inline const std::string TEXT_LOG_TYPE_GENERIC = "GenericLog";
inline const std::string TEXT_NCR_RECORD_ELEMENT = "JournalRec";

// Field separators of the known log formats; none keeps delimiters or splits at punctuation or
// white space of its own accord.
using FieldSeparator = boost::char_separator<char>;
inline const FieldSeparator SEPARATOR_TAB{"\t", "", boost::drop_empty_tokens};
inline const FieldSeparator SEPARATOR_SPACE{" ", "", boost::drop_empty_tokens};
inline const FieldSeparator SEPARATOR_SPACE_KEEP_EMPTY{" ", "", boost::keep_empty_tokens};
inline const FieldSeparator SEPARATOR_COMMA_KEEP_EMPTY{",", "", boost::keep_empty_tokens};

// One watch directive (value Log<n> of section "Log"). Groups: 1 log-type code, 2 custom type
// name, 3 line type, 4 its parameter, 5 watch type, 6 its parameter, 7 directory filter, 8 file
// filter, 9 features, 10 state, 11 UUID.
inline const std::string REGEX_WATCH_DIRECTIVE =
    R"re(^logtype=(\d+)logval="(.*)"linetype=(\d+)lineval="(.*)"watchtype=(\d+)watchval="(.*)"dirfilter="(.*)"filefilter="(.*)"features=(\d+)state=(\d+)uuid=(\S+)$)re";

// One log filter (value Filter<n> of section "Filter"). Groups: 1 criticality list (one to ten
// numbers, the last of one digit), 2 "=" or "!=", 3 search term, 4 regex flag, 5 state, 6 UUID.
inline const std::string REGEX_LOG_FILTER =
    R"re(^criticality=((?:\d{1,2},){0,9}(?:\d{1}))(?:match(=|!=)"(.*)")regex=(\d+)state=(\d+)uuid=(\S+)$)re";

// The older layout, which the module checks and converts when it upgrades. A filter: the term
// between asterisks, a TAB and one digit (0 becomes "=", others "!=").
inline const std::string REGEX_LEGACY_LOG_FILTER = R"re(^\*(.*)\*\t(\d{1})$)re";
// The check of an older log entry; its ".*" alternative lets every single-line entry pass.
inline const std::string REGEX_LEGACY_LOG_ENTRY = R"re(^[:alnum:]+|.*|[:alnum:]|[0-1]|[0-4]|[:number:]$)re";
// The field separator of older log entries, unless section "Config" holds KEY_SEPARATOR.
inline const std::string TEXT_LEGACY_LOG_SEPARATOR = "|";
inline const std::string KEY_SEPARATOR = "Separator";

}  // namespace Velun
