// The registry of the event logs a fresh Windows Server has: the event-log service's key of each
// standard log (file, size, retention), the keys of the event sources whose message files the
// readers load, and the event channels of WINEVT\Channels. A schema step of the registry, so it
// raises the registry's generation like any registry change.
#include <string>
#include <string_view>

#include "win/registry.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/host/host_db.h"
#include "win/sim/registry/registry_seed.h"

namespace win::sim::registry {

namespace {

constexpr std::string_view kEventLogKeyPath = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr std::string_view kChannelsKeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\";

constexpr DWORD kStandardLogSize = 20971520;  // 20 MB
constexpr DWORD kNewChannelSize = 1052672;    // 1 MB and 4 KB, a new channel's default

struct SeedLog {
  std::string_view name;
  DWORD maxSize;
};
constexpr SeedLog kSeedLogs[] = {
    {"Application", kStandardLogSize},
    {"Security", kStandardLogSize},
    {"System", kStandardLogSize},
    {"Directory Service", kNewChannelSize},
    {"DNS Server", kNewChannelSize},
    {"DFS Replication", kNewChannelSize},
    {"File Replication Service", kNewChannelSize},
};

struct SeedSource {
  std::string_view log;
  std::string_view name;
  std::string_view eventMessageFile;
  std::string_view categoryMessageFile;
  std::string_view parameterMessageFile;
  std::string_view providerGuid;
};
constexpr SeedSource kSeedSources[] = {
    {"Security", "Microsoft-Windows-Security-Auditing", "%SystemRoot%\\system32\\adtschema.dll",
     "%SystemRoot%\\system32\\adtschema.dll", "%SystemRoot%\\system32\\msobjs.dll",
     "{54849625-5478-4994-a5ba-3e3b0328c30d}"},
    // The source named like the log: where a reader looks for category texts of a source that has
    // none of its own.
    {"Security", "Security", "%SystemRoot%\\system32\\adtschema.dll", "%SystemRoot%\\system32\\adtschema.dll",
     "%SystemRoot%\\system32\\msobjs.dll", ""},
    {"System", "Service Control Manager", "%SystemRoot%\\system32\\services.exe", "", "",
     "{555908d1-a6d7-4695-8e1e-26931d2012f4}"},
    {"System", "EventLog", "%SystemRoot%\\system32\\wevtsvc.dll", "", "", "{fc65ddd8-d6ef-4962-83d5-6e5cfe9ce148}"},
};

struct SeedChannel {
  std::string_view name;
  DWORD type;  // 0 admin, 1 operational, 2 analytic, 3 debug
  DWORD maxSize;
};
constexpr SeedChannel kSeedChannels[] = {
    {"Application", 0, kStandardLogSize},
    {"ForwardedEvents", 0, kStandardLogSize},
    {"Microsoft-Windows-DriverFrameworks-UserMode/Operational", 1, kNewChannelSize},
    {"Microsoft-Windows-Kernel-EventTracing/Analytic", 2, kNewChannelSize},
    {"Microsoft-Windows-PowerShell/Analytic", 2, kNewChannelSize},
    {"Microsoft-Windows-PowerShell/Debug", 3, kNewChannelSize},
    {"Microsoft-Windows-PowerShell/Operational", 1, 15728640},
    {"Microsoft-Windows-TaskScheduler/Operational", 1, 10485760},
    {"Security", 0, kStandardLogSize},
    {"Setup", 1, kNewChannelSize},
    {"System", 0, kStandardLogSize},
};

}  // namespace

void eventLogKeys(HostDb& db) {
  const std::int64_t now = fileTimeNow();
  for (const SeedLog& log : kSeedLogs) {
    const KeyId key = seed::ensureKey(db, std::string(kEventLogKeyPath) + std::string(log.name), now);
    const std::string file = "%SystemRoot%\\System32\\Winevt\\Logs\\" + std::string(log.name) + ".evtx";
    seed::setText(db, key, "File", file, REG_EXPAND_SZ);
    // The event-log service has made each log's file by the time a program looks for it.
    touchLogFile(file);
    seed::setDword(db, key, "MaxSize", log.maxSize);
    seed::setDword(db, key, "Retention", 0);
    seed::setDword(db, key, "AutoBackupLogFiles", 0);
  }
  for (const SeedSource& source : kSeedSources) {
    const KeyId key =
        seed::ensureKey(db, std::string(kEventLogKeyPath) + std::string(source.log) + "\\" + std::string(source.name), now);
    seed::setText(db, key, "EventMessageFile", source.eventMessageFile, REG_EXPAND_SZ);
    if (!source.categoryMessageFile.empty()) {
      seed::setText(db, key, "CategoryMessageFile", source.categoryMessageFile, REG_EXPAND_SZ);
    }
    if (!source.parameterMessageFile.empty()) {
      seed::setText(db, key, "ParameterMessageFile", source.parameterMessageFile, REG_EXPAND_SZ);
    }
    if (!source.providerGuid.empty()) seed::setText(db, key, "ProviderGuid", source.providerGuid);
    seed::setDword(db, key, "TypesSupported", 7);
  }
  for (const SeedChannel& channel : kSeedChannels) {
    const KeyId key = seed::ensureKey(db, std::string(kChannelsKeyPath) + std::string(channel.name), now);
    seed::setDword(db, key, "Enabled", channel.type < 2 ? 1 : 0);
    seed::setDword(db, key, "Type", channel.type);
    seed::setDword(db, key, "MaxSize", channel.maxSize);
    seed::setDword(db, key, "Retention", 0);
  }
}

}  // namespace win::sim::registry
