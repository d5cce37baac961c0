// A full configuration (every section, 16 destinations, 16 file outputs, 50 objectives) loaded
// from the four registry sources of the simulated host and saved back to the local key. Runs on a
// temporary host root of its own.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include "base/logging.h"
#include "settings/store/registry_source.h"
#include "settings/store/settings.h"
#include "settings/validators/settings_schema_validator.h"

namespace {

using Velun::RegistrySource;
using Velun::Settings;
namespace pt = boost::property_tree;

// Shared by prepare(), the Agent's last source and the rewriting benchmark, which must all work on
// the same key.
const std::string LOCAL_KEY = "SOFTWARE\\Kovarent\\AuditService";

// Every value of the configuration; variant changes every text and number.
pt::ptree fullConfiguration(int variant) {
  pt::ptree tree;
  // The callers pass 0 to 3. A single digit matters below, where it completes the host GUID and
  // the last part of an IP address.
  const std::string v = std::to_string(variant);
  auto put = [&tree](const std::string& section, const std::string& key, const std::string& value) {
    tree.put(section + "." + key, value);
  };
  const char* configNumbers[] = {"AgentLog", "Checksum", "HeartBeat", "HeartBeatFileExport", "UseUTC", "UseHostIP",
                                 "FileSize", "EventSourceIdType", "Installed", "TLS13Minimum", "Audit", "AuditAll",
                                 "ClearTabs", "CritAudit", "EnableUSB", "FileAudit", "AdvancedAudit", "IISLogFlush",
                                 "filecheckpast", "LumbraImport", "LumbraImportComplete", "LeaveRetention",
                                 "EnableEventXML"};
  // The flag follows the variant's parity: 1 and 3 store 1, while 0 and 2 store 0. Two variants
  // differ here only if one is odd and the other even.
  for (const char* key : configNumbers) put("Config", key, std::to_string(variant % 2));
  // 63 letters and the variant's digit make 64 characters. The longer keys below are built alike,
  // with 127 letters and a digit giving 128.
  put("Config", "AgentKey", std::string(63, 'A') + v);
  put("Config", "HostIP", "10.0.0." + v);
  put("Config", "HostGUID", "{6F9619FF-8B86-D011-B42D-00C04FC964F" + v + "}");
  put("Config", "Clientname", "host-" + v);
  put("Config", "Delimiter", "\t");
  put("Config", "CachePath", "C:\\Program Files\\Velun\\" + v);
  put("Config", "HeartBeatOutputPath", "C:\\Program Files\\Velun\\" + v);
  put("Config", "UpgradePath", "C:\\Windows\\Temp\\abcd-" + v);
  put("Config", "EventSourceId", "");
  put("Config", "EventSourceIdText", "source " + v);
  const char* networkNumbers[] = {"CacheSize", "RateLimit", "NotifyMsgLimit", "NotifyMsgLimitFrequency", "CheckTime",
                                  "SyslogDynamicCritic", "SyslogFacility", "SyslogPriority", "SyslogTAGTerminator",
                                  "CacheSizeEventLog", "CacheSizeSet", "CacheSizeM"};
  // Gives 601 for variant 1 and 602 for variant 2, so these numbers change with every variant.
  for (const char* key : networkNumbers) put("Network", key, std::to_string(600 + variant));
  put("Network", "TruncateList", "Security,System," + v);
  // All destinations of one variant share port, socket type and format; variant 1 gives 6162, 1
  // and 1. Only the host and the file name tell the 16 entries apart.
  for (int n = 1; n <= 16; ++n) {
    const std::string d = "Destination" + std::to_string(n);
    put("Network", d + "Host", "collector" + std::to_string(n) + ".example.net");
    put("Network", d + "Port", std::to_string(6161 + variant));
    put("Network", d + "SocketType", std::to_string(variant % 4));
    put("Network", d + "Format", std::to_string(variant % 8));
    put("Network", d + "Delimiter", "\t");
    put("Network", d + "TLSAuthKey", std::string(127, 'C') + v);
    const std::string f = "FileOutput" + std::to_string(n);
    put("Network", f + "FileName", "C:\\Windows\\system32\\LogFiles\\Velun\\out" + std::to_string(n) + "-" + v + ".log");
    put("Network", f + "Format", std::to_string(variant % 8));
    put("Network", f + "Delimiter", "|");
  }
  for (int n = 1; n <= 50; ++n) {
    put("Objective", "Objective" + std::to_string(n),
        "0,4,4,4,0,1,0,0,0,0\tLogon events " + std::to_string(n) + "\t4624,4625,4634\tInclude\t*\tSuccess\t" + v);
  }
  put("AdvObjective", "AdvObjective1", "{\"category\": \"Logon/Logoff\", \"variant\": " + v + "}");
  put("FAM", "FAM1", "File\tC:\\Data\tSuccess\t" + v);
  put("RAM", "RAM1", "Registry\tMACHINE\\SOFTWARE\tFail\t" + v);
  const char* remote[] = {"Restrict", "AccessKey", "Allow", "MaxFailAttempt", "LockTime", "WebPort"};
  for (const char* key : remote) put("Remote", key, std::to_string(3 + variant));
  put("Remote", "RestrictIP", "127.0.0.1,10.0.0." + v);
  put("Remote", "AccessKeyAuth", "0" + std::string(100, 'D') + v);
  put("Certificate", "WebCertID", "");
  // Another value tied to parity: odd variants store ANY, even ones STRICT.
  put("Certificate", "DestinationCertPreference", variant % 2 ? "ANY" : "STRICT");
  put("Certificate", "DestinationCertPreferenceVDQ", "STRICT");
  put("VDQ", "VDQ1IP", "console.example.net");
  put("VDQ", "VDQ1Port", std::to_string(6262 + variant));
  put("VDQ", "VDQ1AuthKey", std::string(127, 'E') + v);
  const char* state[] = {"VDEXToken", "AgentID", "ConfigGroupID", "ConfigGroupName", "MasterConfigID",
                         "MasterConfigName", "LastMasterConfigCheckTime", "LastMasterConfigApplyTime",
                         "MasterConfigError", "MasterConfigVersion", "DebugLogPath", "AgentLockEndTime"};
  // The key's own name is part of the value, as in "AgentID-1", so each entry is distinct within a
  // variant as well as between variants.
  for (const char* key : state) put("State", key, std::string(key) + "-" + v);
  put("State", "DebugLogDuration", "5");
  put("State", "AgentLocked", "0");
  put("State", "LoginAttempts", "1");
  for (int n = 1; n <= 4; ++n) put("Log", "Log" + std::to_string(n), "log directive " + std::to_string(n) + " " + v);
  for (int n = 1; n <= 4; ++n) put("Filter", "Filter" + std::to_string(n), "filter " + std::to_string(n) + " " + v);
  return tree;
}

// The store as the agent registers it: six registry sources and a schema's worth of defaults.
struct Agent {
  Agent() {
    Velun::SettingsSchemaValidator schema(settings);
    // Variant 0 supplies the defaults, while prepare() stores variant 1. Wherever the two differ,
    // a loaded value can be told from its default.
    forEachValue(fullConfiguration(0), [&schema](const std::string& section, const std::string& key,
                                                 const std::string& value) {
      schema.setDefault(section, key, value);
    });
    settings.addSource(1, &remote, "Remote", 5000);
    settings.addSource(2, &sgp5, "SGP", 5000);
    settings.addSource(2, &sgp4, "SGP", 4000);
    settings.addSource(3, &agp5, "AGP", 5000);
    settings.addSource(3, &agp4, "AGP", 4000);
    settings.addSource(4, &local, "LR", 0);
  }
  template <typename Visit>
  static void forEachValue(const pt::ptree& tree, Visit visit) {
    // Walks exactly two levels, section and then key, which is the shape fullConfiguration()
    // builds. Anything nested deeper would not be visited.
    for (const auto& [section, values] : tree) {
      for (const auto& [key, value] : values) visit(section, key, value.data());
    }
  }

  // The sources declared below are registered by address, so an Agent must not be moved or copied
  // once built.
  Settings settings;
  RegistrySource remote{"SOFTWARE\\Kovarent\\AuditService-Remote", 0};
  RegistrySource sgp5{"SOFTWARE\\Policies\\Kovarent\\Super Group Policy\\5.0.0.0", 0};
  RegistrySource sgp4{"SOFTWARE\\Policies\\Kovarent\\Super Group Policy", 0};
  RegistrySource agp5{"SOFTWARE\\Policies\\Kovarent\\AuditService\\5.0.0.0", 0};
  RegistrySource agp4{"SOFTWARE\\Policies\\Kovarent\\AuditService", 0};
  RegistrySource local{LOCAL_KEY};
};

void prepare() {
  // Benchmark functions can be entered more than once per process, and all of them call prepare().
  // The flag keeps later calls from resetting the key.
  static bool done = false;
  if (done) return;
  done = true;
  Velun::setLoggingLevel("", Velun::Severity::warning);
  RegistrySource local(LOCAL_KEY);
  pt::ptree tree = fullConfiguration(1);
  // Adds Status.Log0 to Status.Log11, a section that fullConfiguration() lacks, so the key also
  // holds values for which Agent registered no default.
  for (int n = 0; n < 12; ++n) tree.put("Status.Log" + std::to_string(n), "<BookmarkList><Bookmark/></BookmarkList>");
  local.write(tree);
}

// One Agent serves all iterations, so setting the defaults and registering the sources stay
// outside the timing.
void BM_LoadFullConfiguration(benchmark::State& state) {
  prepare();
  Agent agent;
  for (auto _ : state) {
    if (!agent.settings.load()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadFullConfiguration)->Unit(benchmark::kMillisecond);

// A save with nothing changed: every value is compared with the registry and left as it is.
void BM_SaveFullConfiguration(benchmark::State& state) {
  prepare();
  Agent agent;
  // The settings must first match the key; otherwise the save would find differences to write and
  // this would no longer measure the unchanged case.
  agent.settings.load();
  for (auto _ : state) {
    if (!agent.settings.save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveFullConfiguration)->Unit(benchmark::kMillisecond);

// A save after the web console changed one value.
void BM_SaveAfterOneChange(benchmark::State& state) {
  prepare();
  Agent agent;
  agent.settings.load();
  int n = 0;
  for (auto _ : state) {
    // The counter yields host-1, host-2, host-3 and so on, so within a run each save meets a name
    // other than the one the save before it wrote. The setString() call is part of the measured
    // time.
    agent.settings.setString("Config", "Clientname", "host-" + std::to_string(++n));
    if (!agent.settings.save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveAfterOneChange)->Unit(benchmark::kMillisecond);

// The worst case: every value of the configuration differs from what the key holds.
void BM_SaveRewritingEveryValue(benchmark::State& state) {
  prepare();
  RegistrySource local(LOCAL_KEY);
  // Built ahead of the loop so that only the write is timed. 2 and 3 differ in parity, so the
  // flags and the certificate preference change too: 0 and STRICT against 1 and ANY.
  const pt::ptree variants[] = {fullConfiguration(2), fullConfiguration(3)};
  int n = 0;
  for (auto _ : state) {
    // Writes to the source directly, without going through Settings. n starts at 1 here, which
    // picks variant 3, then variant 2, and so on in turn, so each write replaces the other set.
    if (!local.write(variants[++n % 2])) state.SkipWithError("write failed");
  }
  // Puts the baseline back, because prepare() does nothing on later calls and the other benchmarks
  // expect variant 1 in the key.
  local.write(fullConfiguration(1));
}
BENCHMARK(BM_SaveRewritingEveryValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
