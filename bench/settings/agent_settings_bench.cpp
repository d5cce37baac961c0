// A full configuration (every section, 16 destinations, 16 file outputs, 50 objectives) loaded
// through the Windows agent's schema from the local key of the simulated registry, with the three
// policy keys registered. Runs on a temporary host root of its own.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include "base/logging.h"
#include "settings/store/ptree_source.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"

namespace {

namespace pt = boost::property_tree;
using Velun::RegistrySource;
using Velun::WindowsAgentConfiguration;

// prepare() fills this key, and both benchmarks read their configuration from it.
const std::string LOCAL_KEY = "SOFTWARE\\Kovarent\\AuditService";

// Valid values for every key, so the schema keeps them all.
pt::ptree fullConfiguration() {
  pt::ptree tree;
  // The '.' separates section from key, so put("Config", "HostIP", ...) creates HostIP under
  // Config. A dot inside a key name would create a further level.
  auto put = [&tree](const std::string& section, const std::string& key, const std::string& value) {
    tree.put(pt::ptree::path_type(section + "." + key, '.'), value);
  };
  // These are all on/off values, so one loop can set them to 1.
  for (const char* key : {"Checksum", "HeartBeatFileExport", "UseUTC", "UseHostIP", "Installed", "TLS13Minimum",
                          "Audit", "AuditAll", "ClearTabs", "CritAudit", "EnableUSB", "FileAudit", "AdvancedAudit",
                          "IISLogFlush", "filecheckpast", "LumbraImport", "LumbraImportComplete", "LeaveRetention",
                          "EnableEventXML"}) {
    put("Config", key, "1");
  }
  put("Config", "AgentLog", "3");
  put("Config", "HeartBeat", "60");
  put("Config", "FileSize", "256");
  put("Config", "EventSourceIdType", "1");
  put("Config", "EventSourceIdText", "site-7");
  put("Config", "HostIP", "10.0.0.5");
  put("Config", "HostGUID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  put("Config", "Clientname", "host-1");
  put("Config", "Delimiter", "\t");
  put("Config", "CachePath", "C:\\Program Files\\Velun\\");
  put("Config", "HeartBeatOutputPath", "C:\\Program Files\\Velun\\");
  put("Config", "UpgradePath", "C:\\Windows\\Temp\\abcd-0123-4567-89ab");
  put("Config", "EventSourceId", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Id");
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"RateLimit", "5000"}, {"NotifyMsgLimit", "1"},
                                                        {"NotifyMsgLimitFrequency", "30"}, {"CheckTime", "900"},
                                                        {"SyslogDynamicCritic", "0"}, {"SyslogFacility", "16"},
                                                        {"SyslogPriority", "5"}, {"SyslogTAGTerminator", "1"},
                                                        {"CacheSizeEventLog", "5"}, {"CacheSizeSet", "1"},
                                                        {"CacheSizeM", "20"}, {"TruncateList", "Security,System"}}) {
    put("Network", key, value);
  }
  // Each round adds one destination and one file output. The numbers vary with n: destination 1
  // gets port 6162, socket type 1 and format 1, while destination 8 gets port 6169, socket type 0
  // and format 0. Together the 16 destinations cover socket types 0 to 3 and formats 0 to 7.
  for (int n = 1; n <= 16; ++n) {
    const std::string d = "Destination" + std::to_string(n);
    put("Network", d + "Host", "collector" + std::to_string(n) + ".example.net");
    put("Network", d + "Port", std::to_string(6161 + n));
    put("Network", d + "SocketType", std::to_string(n % 4));
    put("Network", d + "Format", std::to_string(n % 8));
    put("Network", d + "Delimiter", "\t");
    put("Network", d + "TLSAuthKey", "destinationKey" + std::to_string(n));
    const std::string f = "FileOutput" + std::to_string(n);
    put("Network", f + "FileName", "C:\\Windows\\system32\\LogFiles\\Velun\\out" + std::to_string(n) + ".log");
    put("Network", f + "Format", std::to_string(n % 8));
    put("Network", f + "Delimiter", "|");
  }
  // The tabs separate the fields of an objective. Only the number in the key and in the
  // description changes, so all 50 have the same shape.
  for (int n = 1; n <= 50; ++n) {
    put("Objective", "Objective" + std::to_string(n),
        "2,4,4,4,5,5,0,0,0,0\tLogon events " + std::to_string(n) + "\t4624,4625,4634\tInclude\t*\tSuccess");
  }
  put("AdvObjective", "AdvObjective1", "{\"category\": \"Logon/Logoff\"}");
  // The two tabs in a row near the end enclose an empty field; dropping one would shift the fields
  // after it. The RAM entry below is laid out in the same way.
  put("FAM", "FAM1", "File\tC:\\Data\\a.txt\tSuccess\tFAM_NO_PROPAGATE_INHERIT_ACE\tFAM_GENERIC_ALL=1\tInclude\t*\t"
                     "Include\t*\t0\tInclude\t\t0,4,4,4,0,1,0,0,0,0");
  put("RAM", "RAM1", "Registry\tMACHINE\\SOFTWARE\tFail\tRAM_CONTAINER_INHERIT_ACE\tRAM_GENERIC_ALL=1\tInclude\t*\t"
                     "Include\t*\t0\tInclude\t\t0,4,4,4,0,1,0,0,0,0");
  for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"Restrict", "1"}, {"AccessKey", "0"}, {"Allow", "1"}, {"MaxFailAttempt", "3"}, {"LockTime", "15"},
           {"WebPort", "6161"}, {"RestrictIP", "127.0.0.1,10.0.0.9"}}) {
    put("Remote", key, value);
  }
  // An empty value still creates the key, so the schema meets it as present but blank.
  put("Certificate", "WebCertID", "");
  put("Certificate", "DestinationCertPreference", "STRICT");
  put("Certificate", "DestinationCertPreferenceVDQ", "STRICT");
  put("VDQ", "VDQ1IP", "console.example.net");
  put("VDQ", "VDQ1Port", "6262");
  put("VDQ", "VDQ1AuthKey", "consoleKey1");
  put("State", "VDEXToken", "token-1");
  put("State", "AgentID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  put("State", "MasterConfigVersion", "1.2.3");
  put("State", "DebugLogDuration", "5");
  for (int n = 1; n <= 4; ++n) put("Log", "Log" + std::to_string(n), "log directive " + std::to_string(n));
  for (int n = 1; n <= 4; ++n) put("Filter", "Filter" + std::to_string(n), "filter " + std::to_string(n));
  return tree;
}

// The sources are registered by address, so an Agent must stay where it was built. Registration
// happens in the constructor body because the source members are declared after settings and do
// not exist until then. The fixture is written to the local key only; this file puts nothing under
// the other three.
struct Agent {
  Agent() {
    settings.addSource(1, &remote, "Remote", 0);
    settings.addSource(2, &sgp, "SGP", 0);
    settings.addSource(3, &agp, "AGP", 0);
    settings.addSource(4, &local, "LR", 0);
  }
  WindowsAgentConfiguration settings;
  RegistrySource remote{"SOFTWARE\\Kovarent\\AuditService-Remote", 0};
  RegistrySource sgp{"SOFTWARE\\Policies\\Kovarent\\Super Group Policy\\5.0.0.0", 0};
  RegistrySource agp{"SOFTWARE\\Policies\\Kovarent\\AuditService\\5.0.0.0", 0};
  RegistrySource local{LOCAL_KEY};
};

// The local key as an agent leaves it: the fixture after one load and save (keys encrypted).
void prepare() {
  // The library may call a benchmark function several times while it settles on an iteration
  // count, and both benchmarks call prepare(). The flag makes the fixture be written only once per
  // process.
  static bool done = false;
  if (done) return;
  done = true;
  Velun::setLoggingLevel("", Velun::Severity::warning);
  // Writes the plain values first; the load and save that follow then turn them into the form an
  // agent stores. Measuring straight after this write would time a key that no agent had saved
  // yet.
  RegistrySource(LOCAL_KEY).write(fullConfiguration());
  Agent agent;
  agent.settings.load();
  agent.settings.save();
}

// The Agent is built outside the loop, so registering the sources is not timed and each iteration
// reloads the same object.
void BM_LoadWindowsAgentSettings(benchmark::State& state) {
  prepare();
  Agent agent;
  for (auto _ : state) {
    if (!agent.settings.load()) state.SkipWithError("load failed");
  }
  // The fixture names 16 destinations, so a smaller figure here means the schema did not keep them
  // all and the timing covers less work than intended.
  state.counters["destinations"] = static_cast<double>(agent.settings.getDestinations().size());
}
BENCHMARK(BM_LoadWindowsAgentSettings)->Unit(benchmark::kMillisecond);

// The schema alone: the same configuration from memory.
void BM_LoadWindowsAgentSettingsFromMemory(benchmark::State& state) {
  prepare();
  pt::ptree tree;
  // The registry is read once, before the loop. The gap between this benchmark and the one above
  // is thus the cost of the registry sources.
  RegistrySource(LOCAL_KEY).read(tree, 0);
  // tree and local are declared before settings, so they outlive the object that refers to the
  // source.
  Velun::PTreeSource local(tree, "LR");
  WindowsAgentConfiguration settings;
  // Registered with the same number and name as the local key in Agent, so the values enter the
  // settings in the same role.
  settings.addSource(4, &local, "LR", 0);
  for (auto _ : state) {
    if (!settings.load()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadWindowsAgentSettingsFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
