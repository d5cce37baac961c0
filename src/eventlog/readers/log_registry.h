// What both readers ask the registry about the logs: the logs and channels it names, whether a
// log exists, and its retention, which the readers want at 0 (old records overwritten rather
// than new ones refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry.h"
#include "win/types.h"

namespace Velun {

inline constexpr const char* kEventLogServiceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr const char* kEventChannelsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

// A log every reader of its kind reads: its name, the name of its position in the status key
// and its bit in an objective's log mask.
struct StandardLog {
  const char* name;
  const char* typeName;
  std::int32_t typeBit;
};

// Log names are compared whole, ignoring ASCII case.
bool sameLogName(std::string_view a, std::string_view b);
// "LOG_TYPE_" and the name upper-cased with blanks as "_".
std::string logTypeNameFor(std::string_view name);
// The subkey names of the key under HKEY_LOCAL_MACHINE; nothing when the key cannot be opened
// (said on the channel given).
std::optional<std::vector<std::string>> registrySubkeys(const char* path, const char* channel = "Main");
// Sets the log key's "Retention" to 0 unless the operator asked to leave it.
void clearRetention(win::HKEY key, const std::string& logName, std::uint32_t leaveRetention);

}  // namespace Velun
