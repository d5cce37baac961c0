// Names of the settings sources, registry paths, modules, sections and values that every part of
// the agent uses to address a setting, and a few constants that live with them.
//
// Numbered families join their prefix, the decimal index (from 1) and a part name with nothing
// between them: KEY_DESTINATION + "1" + KEY_HOST is "Destination1Host", KEY_VDQ + "1" +
// KEY_VDQ_PORT is "VDQ1Port". Several constants share a text ("Remote", "Port", ...): each role
// keeps its own name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Velun {

// Settings source names, by priority.
inline const std::string SOURCE_REMOTE = "Remote";  // 1: the key remote management writes
inline const std::string SOURCE_SGP = "SGP";        // 2: the "Super Group Policy" policy key
inline const std::string SOURCE_AGP = "AGP";        // 3: the agent's policy key
inline const std::string SOURCE_LR = "LR";          // 4: the local key, the only writable one

// Registry paths, all below HKEY_LOCAL_MACHINE, without a trailing backslash.
inline const std::string TEXT_MAKER_NAME = "Kovarent";
inline const std::string REGPATH_MAKER = "SOFTWARE\\" + TEXT_MAKER_NAME;
inline const std::string REGPATH_POLICIES_MAKER = "SOFTWARE\\Policies\\" + TEXT_MAKER_NAME;
inline const std::string REGPATH_SUPER_GROUP_POLICY = REGPATH_POLICIES_MAKER + "\\Super Group Policy";
inline const std::string REGPATH_SUPER_GROUP_POLICY_5 = REGPATH_SUPER_GROUP_POLICY + "\\5.0.0.0";
// The remote key is REGPATH_MAKER + "\AuditService-" + this.
inline const std::string REGPATH_REMOTE_SUFFIX = "Remote";

// Module and event-type names (module registry, settings registration, latest-event buffers).
inline const std::string TEXT_MODULE_EVENTLOG = "EventLog";
inline const std::string TEXT_MODULE_LOGAUDIT = "LogAudit";
inline const std::string TEXT_MODULE_FIM = "FIM";
inline const std::string TEXT_MODULE_RIM = "RIM";

// Section names: subkeys of a registry source and sections of the settings document.
inline const std::string SECTION_CONFIG = "Config";
inline const std::string SECTION_NETWORK = "Network";
inline const std::string SECTION_OBJECTIVE = "Objective";
inline const std::string SECTION_ADV_OBJECTIVE = "AdvObjective";
inline const std::string SECTION_FAM = "FAM";
inline const std::string SECTION_RAM = "RAM";
inline const std::string SECTION_LOG = "Log";
inline const std::string SECTION_FILTER = "Filter";
inline const std::string SECTION_REMOTE = "Remote";
inline const std::string SECTION_VDQ = "VDQ";
inline const std::string SECTION_CERTIFICATE = "Certificate";
inline const std::string SECTION_STATE = "State";
inline const std::string SECTION_SETUP = "Setup";
inline const std::string SECTION_SERVICE = "Service";

// Section "Config".
inline const std::string KEY_CLIENT_NAME = "Clientname";
inline const std::string KEY_AGENT_LOG = "AgentLog";
inline const std::string KEY_HEART_BEAT = "HeartBeat";
inline const std::string KEY_HEART_BEAT_FILE_EXPORT = "HeartBeatFileExport";
inline const std::string KEY_HEART_BEAT_OUTPUT_PATH = "HeartBeatOutputPath";
inline const std::string KEY_CACHE_PATH = "CachePath";
inline const std::string KEY_USE_UTC = "UseUTC";
inline const std::string KEY_USE_HOST_IP = "UseHostIP";
inline const std::string KEY_HOST_IP = "HostIP";
inline const std::string KEY_HOST_GUID = "HostGUID";
inline const std::string KEY_CHECKSUM = "Checksum";
inline const std::string KEY_FILE_CHECK_PAST = "filecheckpast";
inline const std::string KEY_EVENT_SOURCE_ID = "EventSourceId";
inline const std::string KEY_EVENT_SOURCE_ID_TYPE = "EventSourceIdType";
inline const std::string KEY_EVENT_SOURCE_ID_TEXT = "EventSourceIdText";
inline const std::string KEY_AGENT_KEY = "AgentKey";
inline const std::string KEY_INSTALLED = "Installed";
// Also the part name "Delimiter" of the destination and file-output families.
inline const std::string KEY_DELIMITER = "Delimiter";
inline const std::string KEY_TLS13_MINIMUM = "TLS13Minimum";
inline const std::string KEY_UPGRADE_PATH = "UpgradePath";
inline const std::string KEY_IIS_LOG_FLUSH = "IISLogFlush";
inline const std::string KEY_FILE_SIZE = "FileSize";
inline const std::string KEY_FILE_EXPORT = "FileExport";          // older layout
inline const std::string KEY_OUTPUT_FILE_PATH = "OutputFilePath";  // older layout
inline const std::string KEY_AUDIT = "Audit";
inline const std::string KEY_AUDIT_ALL = "AuditAll";

// Section "Network".
inline const std::string KEY_CACHE_SIZE = "CacheSize";
inline const std::string KEY_CACHE_SIZE_M = "CacheSizeM";  // older layout
inline const std::string KEY_CHECK_TIME = "CheckTime";
inline const std::string KEY_SYSLOG_FACILITY = "SyslogFacility";
inline const std::string KEY_SYSLOG_PRIORITY = "SyslogPriority";
inline const std::string KEY_SYSLOG_TAG_TERMINATOR = "SyslogTAGTerminator";
inline const std::string KEY_SYSLOG_DYNAMIC_CRITIC = "SyslogDynamicCritic";
inline const std::string KEY_RATE_LIMIT = "RateLimit";
inline const std::string KEY_NOTIFY_MSG_LIMIT = "NotifyMsgLimit";
inline const std::string KEY_NOTIFY_MSG_LIMIT_FREQUENCY = "NotifyMsgLimitFrequency";
// Family prefixes (Destination1Host, FileOutput1FileName) and their part names.
inline const std::string KEY_DESTINATION = "Destination";
inline const std::string KEY_FILE_OUTPUT = "FileOutput";
inline const std::string KEY_HOST = "Host";
inline const std::string KEY_PORT = "Port";
inline const std::string KEY_SOCKET_TYPE = "SocketType";
inline const std::string KEY_FORMAT = "Format";
inline const std::string KEY_TLS_AUTH_KEY = "TLSAuthKey";
inline const std::string KEY_FILE_NAME = "FileName";
// Values of the older layout that the settings upgrade reads and then removes.
inline const std::string KEY_DEST_PORT = "DestPort";
inline const std::string KEY_SYSLOG = "Syslog";
inline const std::string KEY_SYSLOG_ALT = "SyslogAlt";
inline const std::string KEY_SYSLOG_DEST = "SyslogDest";
inline const std::string KEY_SYSLOG_HEADER_FORMAT = "SyslogHeaderFormat";

// Section "Remote" (the web console).
inline const std::string KEY_WEB_PORT = "WebPort";
inline const std::string KEY_RESTRICT = "Restrict";
inline const std::string KEY_RESTRICT_IP = "RestrictIP";
inline const std::string KEY_ACCESS_KEY = "AccessKey";
inline const std::string KEY_ACCESS_KEY_AUTH = "AccessKeyAuth";
inline const std::string KEY_ALLOW = "Allow";
inline const std::string KEY_MAX_FAIL_ATTEMPT = "MaxFailAttempt";
inline const std::string KEY_LOCK_TIME = "LockTime";
inline const std::string KEY_WEB_PORT_CHANGE = "WebPortChange";  // older layout
inline const std::string KEY_ENABLE_COOKIES = "EnableCookies";   // older layout
inline const std::string KEY_WEB_HTTPS = "WebHttps";             // removed by every upgrade

// Section "Certificate".
inline const std::string KEY_WEB_CERT_ID = "WebCertID";
inline const std::string KEY_DESTINATION_CERT_PREFERENCE = "DestinationCertPreference";
inline const std::string KEY_DESTINATION_CERT_PREFERENCE_VDQ = "DestinationCertPreferenceVDQ";

// Section "VDQ": the console server family (VDQ1IP, VDQ1Port, VDQ1AuthKey).
inline const std::string KEY_VDQ = "VDQ";
inline const std::string KEY_IP = "IP";
inline const std::string KEY_VDQ_PORT = "Port";
inline const std::string KEY_AUTH_KEY = "AuthKey";

// Section "State".
inline const std::string KEY_VDEX_TOKEN = "VDEXToken";
inline const std::string KEY_AGENT_ID = "AgentID";
inline const std::string KEY_CONFIG_GROUP_ID = "ConfigGroupID";
inline const std::string KEY_CONFIG_GROUP_NAME = "ConfigGroupName";
inline const std::string KEY_MASTER_CONFIG_ID = "MasterConfigID";
inline const std::string KEY_MASTER_CONFIG_NAME = "MasterConfigName";
inline const std::string KEY_LAST_MASTER_CONFIG_CHECK_TIME = "LastMasterConfigCheckTime";
inline const std::string KEY_LAST_MASTER_CONFIG_APPLY_TIME = "LastMasterConfigApplyTime";
inline const std::string KEY_MASTER_CONFIG_ERROR = "MasterConfigError";
inline const std::string KEY_MASTER_CONFIG_VERSION = "MasterConfigVersion";
inline const std::string KEY_DEBUG_LOG_PATH = "DebugLogPath";
inline const std::string KEY_DEBUG_LOG_DURATION = "DebugLogDuration";
inline const std::string KEY_AGENT_LOCKED = "AgentLocked";
inline const std::string KEY_LOGIN_ATTEMPTS = "LoginAttempts";
inline const std::string KEY_AGENT_LOCK_END_TIME = "AgentLockEndTime";

// Entry prefixes of the list sections (Objective1, Filter1, Log1).
inline const std::string KEY_OBJECTIVE = "Objective";
inline const std::string KEY_FILTER = "Filter";
inline const std::string KEY_LOG = "Log";

// Adapter addresses the host's address list leaves out; isSkippedAdapterAddress applies them.
inline const std::vector<std::string> TEXT_SKIPPED_ADDRESS_PREFIXES = {"127", "169", "0.0.0.0"};

// The settings document's version member and the one version it reads and writes.
inline const std::string JSON_API_VERSION = "APIVersion";
inline const std::string TEXT_API_VERSION = "2";

// Log channel of heartbeat messages.
inline const std::string TEXT_HEARTBEAT = "HEARTBEAT";

// True for an IPv4 address the host leaves out of its adapter list: loopback (127.0.0.0/8),
// link-local (169.254.0.0/16) and the unspecified address 0.0.0.0. The test is numeric, so an
// address such as 169.5.1.1 is kept; a text that is no IPv4 address is kept as well.
bool isSkippedAdapterAddress(std::string_view address);

}  // namespace Velun
