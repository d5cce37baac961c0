// constants/: the named constants, defaults and fixed texts the whole agent shares. It may use
// base/ and win/.
//
// Defaults of the text settings, the section and log-level maps and the fixed texts that nearly
// every part of the agent reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "constants/lazy.h"
// The section map is built from these names, so every file that reads it has them first.
#include "constants/settings_names.h"

namespace Velun {

// The directory of the running executable, with its trailing backslash (UTF-8); empty when the
// program's file name cannot be read.
std::string executableDirectory();
// The directory part of a module path, up to and including its last backslash.
std::string directoryOfModulePath(std::u16string_view modulePath);

// What the agent's uninstall record on this host says of its install folder: whether the record
// could be opened, the registry's answer, the value's type and its text (without a terminating NUL).
struct InstallLocation {
  bool recordOpened = false;
  std::int32_t status = 0;
  std::uint32_t type = 0;
  std::string text;
};
InstallLocation readInstallLocation();
// Where the installer puts the agent when its record names no folder.
inline constexpr std::string_view DEFAULT_INSTALL_FOLDER = "C:\\Program Files\\Velun\\";

// Defaults read from the host on first use: the heartbeat file and the disk cache lie beside the
// program. Each start removes the cache files of that folder that it does not use, so every host
// has a program folder of its own (the simulated host reports its program in its own install
// folder).
inline constinit const Lazy<std::string> TEXT_DEFAULT_HEART_BEAT_OUTPUT_PATH{&executableDirectory};
inline constinit const Lazy<std::string> TEXT_DEFAULT_CACHE_PATH{&executableDirectory};

// Defaults of the text settings (section / value in the comments).
inline const std::string TEXT_DEFAULT_CLIENT_NAME = "";                         // Config/Clientname
inline const std::string TEXT_DEFAULT_DELIMITER = "\t";                         // Config/Delimiter
inline const std::string TEXT_DEFAULT_EVENT_SOURCE_ID = "";                     // Config/EventSourceId
inline const std::string TEXT_DEFAULT_EVENT_SOURCE_ID_TEXT = "";                // Config/EventSourceIdText
inline const std::string TEXT_DEFAULT_RESTRICT_IP = "127.0.0.1";                // Remote/RestrictIP
inline const std::string TEXT_DEFAULT_ACCESS_KEY_AUTH = "";                     // Remote/AccessKeyAuth
inline const std::string TEXT_DEFAULT_AGENT_LOCK_END_TIME = "";                 // State/AgentLockEndTime
inline const std::string TEXT_DEFAULT_WEB_CERT_ID = "";                         // Certificate/WebCertID
// Collectors with self-signed certificates rely on destinations accepting any certificate
// unless an operator chooses "STRICT". The management console is checked in full (leaf name
// and chain) by default: whoever could pose as it could reconfigure the agent.
inline const std::string TEXT_DEFAULT_DESTINATION_CERT_PREFERENCE = "ANY";         // Certificate/...
inline const std::string TEXT_DEFAULT_DESTINATION_CERT_PREFERENCE_VDQ = "STRICT";  // Certificate/...VDQ
inline const std::string TEXT_DEFAULT_VDQ_IP = "";                              // VDQ/VDQ1IP
inline const std::string TEXT_DEFAULT_VDEX_TOKEN = "";                          // State/VDEXToken
inline const std::string TEXT_DEFAULT_AGENT_ID = "";                            // State/AgentID
inline const std::string TEXT_DEFAULT_CONFIG_GROUP_ID = "";                     // State/ConfigGroupID
inline const std::string TEXT_DEFAULT_CONFIG_GROUP_NAME = "";                   // State/ConfigGroupName
inline const std::string TEXT_DEFAULT_MASTER_CONFIG_ID = "";                    // State/MasterConfigID
// Also the default of LastMasterConfigCheckTime and LastMasterConfigApplyTime.
inline const std::string TEXT_DEFAULT_MASTER_CONFIG_NAME = "";                  // State/MasterConfigName
inline const std::string TEXT_DEFAULT_MASTER_CONFIG_ERROR = "Master config not applied";
inline const std::string TEXT_DEFAULT_MASTER_CONFIG_VERSION = "0.0.0";

// Section name -> section number, used to number the notices of the settings checks. Built from
// the section names on first use; "Remote" appears twice among them and keeps 9, so no name
// gives 13.
using SectionMap = std::map<std::string, std::uint8_t, std::less<>>;
SectionMap makeSectionMap();
inline constinit const Lazy<SectionMap> MAP_SECTIONS{&makeSectionMap};
// The number of a section not in MAP_SECTIONS.
inline constexpr std::uint8_t SECTION_NUMBER_UNKNOWN = 16;
// The number for the exact section name, SECTION_NUMBER_UNKNOWN when it has none.
std::uint8_t sectionNumber(std::string_view section);

// Agent log level number -> name; the levels the settings accept for Config/AgentLog.
inline const std::map<std::int32_t, std::string> MAP_LOG_LEVELS = {
    {0, "Fatal"}, {1, "Error"}, {2, "Warning"}, {3, "Info"}, {8, "Debug"}, {9, "Trace"}};

// The console's one user name (compared without regard to case).
inline const std::string TEXT_PRODUCT_LOWER = "velun";
// The product folder in the application-data directory.
inline const std::string TEXT_PRODUCT = "Velun";
// The log under which USB device notices are offered to objectives.
inline const std::string TEXT_USB_LOG_NAME = "Velun USB";
// What the fields of a new integrity record hold until they are read.
inline const std::string TEXT_UNKNOWN = "Unknown";
// The owner of a new integrity record until its owner is read.
inline const std::string TEXT_SYSTEM = "System";

}  // namespace Velun
