// The host's channels as the registry describes them: the logs of the event-log service
// (SYSTEM\CurrentControlSet\Services\EventLog\<log>) and the event channels
// (SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT\Channels\<channel>), with the size and
// retention each keeps. Read from the registry's store directly, so faults injected for the
// agent's registry calls never touch the host's own bookkeeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win::sim {

namespace registry {
class Store;
struct Key;
}  // namespace registry

inline constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr const char* kChannelsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels";

// Channel types of a WINEVT channel key's "Type" value.
inline constexpr std::uint32_t kChannelAdmin = 0;
inline constexpr std::uint32_t kChannelOperational = 1;
inline constexpr std::uint32_t kChannelAnalytic = 2;
inline constexpr std::uint32_t kChannelDebug = 3;

struct ChannelConfig {
  std::string name;        // as the registry spells it
  bool classicLog = false;  // a log of the event-log service
  std::uint32_t type = kChannelAdmin;
  std::uint64_t maxSize = 20971520;  // bytes the channel's records may take
  // Seconds a record is kept before it may be overwritten: 0 overwrites as needed, kKeepAll never.
  std::uint32_t retention = 0;
  static constexpr std::uint32_t kKeepAll = 0xFFFFFFFF;

  // Analytic and debug channels are written directly, never subscribed to.
  bool isDirect() const { return type == kChannelAnalytic || type == kChannelDebug; }
};

// The channel of that name (any case), or nothing when the registry has neither key.
std::optional<ChannelConfig> findChannel(std::string_view name);

// The log an event source writes to: the event-log service log that lists the source as a
// subkey, else Application.
std::string logOfSource(std::string_view source);

// The message-file values of an event source's key (expanded paths are the caller's matter).
struct SourceFiles {
  std::string log;
  std::string eventMessageFile;
  std::string categoryMessageFile;
  std::string parameterMessageFile;
};
std::optional<SourceFiles> sourceFiles(std::string_view source);

// The local file behind a log's "File" value (or Winevt\Logs\<name>.evtx), created empty when
// missing, as the event-log service creates a log's file when it first opens it.
void ensureLogFile(const ChannelConfig& channel);
// The same for a file named by its Windows path, environment variables expanded. Only files
// inside the host root are made: a registry value must not create files elsewhere on the machine
// that runs the simulated host.
void touchLogFile(const std::string& windowsPath);

// Under the registry store's lock, after a value was written to the key: the path the write
// gives a log of the event-log service when it is that log's "File" value, else empty. The
// caller makes the file (touchLogFile) once the lock is released, as the service makes the file
// of a log it is told of.
std::string logFileWritten(registry::Store& store, registry::Key& key, std::u16string_view valueName);

}  // namespace win::sim
