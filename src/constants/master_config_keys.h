// Member names of the settings document's identity header and of the management console's
// documents that carry the same texts, and the version ranges the header reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "constants/lazy.h"

namespace Velun {

// Header members, in the order the header is written.
inline const std::string JSON_NAME = "name";
inline const std::string JSON_VENDOR = "vendor";
inline const std::string JSON_OS = "os";
inline const std::string JSON_TYPE = "type";
inline const std::string JSON_HOSTNAME = "hostname";
inline const std::string JSON_VERSION = "version";
inline const std::string JSON_AGENT_TOKEN = "agentToken";
inline const std::string JSON_STATIC_NAME = "staticName";
inline const std::string JSON_AGENT_ID = "agentID";
inline const std::string JSON_CONFIG_GROUP_ID = "configGroupID";
inline const std::string JSON_CONFIG_GROUP_NAME = "configGroupName";
inline const std::string JSON_MASTER_CONFIG_ID = "masterConfigID";
inline const std::string JSON_MASTER_CONFIG_VERSION = "masterConfigVersion";
inline const std::string JSON_VDQ_TOKEN = "VDQToken";
inline const std::string JSON_BUILD_DATE = "buildDate";
inline const std::string JSON_IPS = "ips";
inline const std::string JSON_SUPPORTED_VERSIONS = "supportedVersions";
// The member holding the settings sections, in the settings document and in a received master
// configuration.
inline const std::string JSON_CONFIGURATION = "Configuration";

// The build date, "YYYY-MM-DD" (written under JSON_BUILD_DATE). Kept out of this header so that
// a new build date recompiles one file only.
std::string makeBuildDate();
inline constinit const Lazy<std::string> TEXT_BUILD_DATE{&makeBuildDate};

// A version given by its numbers, built with its patch number shown and an empty suffix.
struct VersionNumbers {
  std::uint64_t major;
  std::uint64_t minor;
  std::uint64_t patch;
};
struct VersionRange {
  VersionNumbers lowest;
  VersionNumbers highest;
};
// The ranges of console versions the header reports under JSON_SUPPORTED_VERSIONS, in order.
inline constexpr std::array<VersionRange, 1> SUPPORTED_VERSION_RANGES = {{{{5, 8, 0}, {999, 999, 999}}}};

}  // namespace Velun
