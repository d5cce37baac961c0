// Settings names, store directories and scan-directive patterns of the file and registry
// integrity modules.
//
// A directive is the value FIM<n> of section "FIM" or RIM<n> of section "RIM". Patterns are kept
// as texts and compiled by their users (Perl syntax, no flags). The directive patterns are
// anchored, their fields stand in a fixed order separated by single commas, and a quoted filter
// ends where the rest of the value can still match. The current forms carry ten criticality
// numbers, the older ones a single number; readers try the current form first.
#pragma once

#include <string>

namespace Velun {

inline const std::string SECTION_FIM = "FIM";
inline const std::string KEY_FIM = "FIM";
inline const std::string TEXT_FIM_STORE_DIR = "fim";
inline const std::string SECTION_RIM = "RIM";
inline const std::string KEY_RIM = "RIM";
inline const std::string TEXT_RIM_STORE_DIR = "rim";

// Group 1: the directive type (0 file scan, 1 registry scan), converted by its reader.
inline const std::string REGEX_SCAN_DIRECTIVE_TYPE = R"re(^type=(.*),alg.*$)re";

// Groups: 1 type, 2 digest algorithm, 3 criticality, 4 schedule, 5 directory filter, 6 file
// filter, 7 exclusions, 8 features, 9 state, 10 UUID.
inline const std::string REGEX_FILE_SCAN_DIRECTIVE =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+),schedule=(.*),dirfilter="(.*)",filefilter="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";
inline const std::string REGEX_FILE_SCAN_DIRECTIVE_SINGLE =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+),schedule=(.*),dirfilter="(.*)",filefilter="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";

// Groups: 1 type, 2 digest algorithm, 3 criticality, 4 schedule, 5 root key, 6 path filter,
// 7 inclusions, 8 exclusions, 9 features, 10 state, 11 UUID.
inline const std::string REGEX_REGISTRY_SCAN_DIRECTIVE =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+),schedule=(.*),regrootkey="(.*)",pathfilter="(.*)",inclusions="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";
inline const std::string REGEX_REGISTRY_SCAN_DIRECTIVE_SINGLE =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+),schedule=(.*),regrootkey="(.*)",pathfilter="(.*)",inclusions="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";

}  // namespace Velun
