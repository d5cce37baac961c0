// The agent's schema as the Windows settings run it: defaults of every key the agent reads, the
// validators wired to the keys, the destination and file-output walks, unknown layouts and the
// configuration errors of imports.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "agent_settings_test_support.h"
#include "constants/settings_names.h"
#include "settings/store/ptree_source.h"
#include "settings/store/settings_tree.h"
#include "settings/validators/setting_rule.h"
#include "settings/store/settings_layer.h"
#include "settings/agent/windows_agent_configuration_validator.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

// Every setting of the agent's own sections that some part of the agent reads with a throwing
// getter, including the parts that read them through the console and the remote client, and the
// Windows switches.
const char* const KEYS_THE_AGENT_READS[] = {
    "Certificate.DestinationCertPreference", "Certificate.DestinationCertPreferenceVDQ", "Certificate.WebCertID",
    "Config.AdvancedAudit", "Config.AgentKey", "Config.AgentLog", "Config.Audit", "Config.AuditAll",
    "Config.CachePath", "Config.Checksum", "Config.ClearTabs", "Config.Clientname", "Config.CritAudit",
    "Config.Delimiter", "Config.EnableEventXML", "Config.EnableUSB", "Config.EventSourceId",
    "Config.EventSourceIdText", "Config.EventSourceIdType", "Config.FileAudit", "Config.FileSize",
    "Config.filecheckpast", "Config.HeartBeat", "Config.HeartBeatFileExport", "Config.HeartBeatOutputPath",
    "Config.HostGUID", "Config.HostIP", "Config.IISLogFlush", "Config.Installed", "Config.LeaveRetention",
    "Config.LumbraImport", "Config.LumbraImportComplete", "Config.TLS13Minimum", "Config.UpgradePath",
    "Config.UseHostIP", "Config.UseUTC", "Network.CacheSize", "Network.CacheSizeEventLog", "Network.CacheSizeM",
    "Network.CacheSizeSet", "Network.CheckTime", "Network.NotifyMsgLimit", "Network.NotifyMsgLimitFrequency",
    "Network.RateLimit", "Network.SyslogDynamicCritic", "Network.SyslogFacility", "Network.SyslogPriority",
    "Network.SyslogTAGTerminator", "Network.TruncateList", "Remote.AccessKey", "Remote.AccessKeyAuth",
    "Remote.Allow", "Remote.LockTime", "Remote.MaxFailAttempt", "Remote.Restrict", "Remote.RestrictIP",
    "Remote.WebPort", "State.AgentID", "State.AgentLockEndTime", "State.AgentLocked", "State.AuditOptChangedByAgent",
    "State.ConfigGroupID", "State.ConfigGroupName", "State.DebugLogDuration", "State.DebugLogPath",
    "State.LastMasterConfigApplyTime", "State.LastMasterConfigCheckTime", "State.LoginAttempts",
    "State.MasterConfigError", "State.MasterConfigID", "State.MasterConfigName", "State.MasterConfigVersion",
    "State.OrgAuditOption", "State.VDEXToken", "VDQ.VDQ1AuthKey", "VDQ.VDQ1IP", "VDQ.VDQ1Port",
};

// The agent is built but not loaded, so what is read here are the defaults the settings object
// holds before any source has been consulted.
TEST(AgentSettingsSchema, EveryKeyTheAgentReadsHasADefault) {
  WindowsAgent agent;
  for (const std::string path : KEYS_THE_AGENT_READS) {
    // The path is split at its first dot. "Network.CheckTime" gives the section "Network" and the
    // key "CheckTime", so an entry of the list needs exactly that form.
    const auto dot = path.find('.');
    EXPECT_NO_THROW(agent.settings->getString(path.substr(0, dot), path.substr(dot + 1))) << path;
  }
  // Numeric defaults are compared as numbers through getDWORD. A default that exists but is no
  // number passes the loop above and fails here.
  const std::pair<const char*, std::uint32_t> numbers[] = {
      {"Network.CheckTime", 600}, {"Config.HeartBeat", 0},     {"Config.UseUTC", 0},
      {"Config.CritAudit", 0},    {"Config.EnableEventXML", 0}, {"Config.LumbraImport", 0},
      {"Remote.WebPort", 6161},   {"Network.CacheSize", 500000}};
  for (const auto& [path, value] : numbers) {
    const std::string text = path;
    EXPECT_EQ(agent.settings->getDWORD(text.substr(0, text.find('.')), text.substr(text.find('.') + 1)), value) << path;
  }
  // Destinations accept their collectors' certificates unless told otherwise; the management
  // console is verified.
  EXPECT_EQ(agent.settings->getString("Certificate", "DestinationCertPreference"), "ANY");
  EXPECT_EQ(agent.settings->getString("Certificate", "DestinationCertPreferenceVDQ"), "STRICT");
  // The address and the adapter name come from the one adapter that WindowsAgent gives its fake
  // host. They change together with that helper.
  EXPECT_EQ(agent.settings->getString("Config", "HostIP"), "10.0.0.5");
  EXPECT_EQ(agent.settings->getString("Config", "HostGUID"), test::ADAPTER_A);
  EXPECT_EQ(agent.settings->getString("Config", "AgentKey").size(), 64u);
  // The path ends in four groups of four hexadecimal digits, such as 01ab-23cd-45ef-6789, so only
  // its form is checked. In the raw literal each double backslash is the regex escape for a single
  // one, and regex_match demands that the whole text fits.
  EXPECT_TRUE(std::regex_match(agent.settings->getString("Config", "UpgradePath"),
                               std::regex(R"(C:\\Windows\\TEMP\\[0-9a-f]{4}(-[0-9a-f]{4}){3})")));
  EXPECT_EQ(agent.settings->getString("State", "DebugLogPath"), "C:\\Windows\\Logs\\");
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string and no
// error, which is why the scan that uses this helper also checks how much it found.
std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The texts of the SECTION_ and KEY_ constants the sources name settings with, from the
// constants' headers.
std::map<std::string, std::string> settingNameConstants() {
  // The first group takes the constant's name, the second its text up to the next quote. Only
  // definitions written on one line with exactly this spacing match. The raw string needs the
  // delimiter "re" because the pattern itself contains a closing parenthesis followed by a quote.
  const std::regex constant(R"re(inline const std::string ((?:SECTION|KEY)_\w+) = "([^"]*)";)re");
  std::map<std::string, std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "src/constants")) {
    if (entry.path().extension() != ".h") continue;
    const std::string header = readText(entry.path());
    // The regex iterator points into the header text, so the text must stay in a named variable
    // for as long as the loop runs. The default-constructed iterator marks the end.
    for (std::sregex_iterator it(header.begin(), header.end(), constant), end; it != end; ++it) {
      names[(*it)[1]] = (*it)[2];
    }
  }
  return names;
}

// Works in two steps: the headers give the text behind each constant, then every .cpp below src is
// searched for getter calls that name their setting with such constants. Each call found is
// repeated on an agent that was not loaded, where only a default can answer it.
TEST(AgentSettingsSchema, EveryThrowingReadInTheSourcesHasADefault) {
  // The list above is checked by hand; this walks what the code itself reads, so a new reader
  // without a default fails here.
  const auto names = settingNameConstants();
  // Guards the scan itself. If the definitions changed their form or place, the map would shrink,
  // and this reports it before any source is searched.
  ASSERT_GT(names.size(), 50u);
  // Reads of the store itself; a layer's reads (`layer.getDWORD`) belong to the layout upgrade,
  // which runs only on layers of the older layout and has defaults of its own.
  const std::regex read(R"((\w+(?:\.|->))?\bget(?:DWORD|String)\((?:lock, )?(SECTION_\w+), (KEY_\w+)\))");
  WindowsAgent agent;
  std::size_t checked = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string source = readText(entry.path());
    // A cheap text search spares the regex the sources that name no section constant at all.
    if (source.find("SECTION_") == std::string::npos) continue;
    for (std::sregex_iterator it(source.begin(), source.end(), read), end; it != end; ++it) {
      // A test for the prefix: "layer." and "layer->" are skipped, and so is a longer name that
      // begins with "layer". A plain call has an empty group and is checked.
      if ((*it)[1].str().rfind("layer", 0) == 0) continue;
      const auto section = names.find((*it)[2]);
      const auto key = names.find((*it)[3]);
      // Both lookups must succeed before they are dereferenced below. The assertion also ends the
      // test at a constant that the headers do not define in the expected form, and names the file
      // and the call.
      ASSERT_TRUE(section != names.end() && key != names.end()) << entry.path() << ": " << (*it)[0];
      EXPECT_NO_THROW(agent.settings->getString(section->second, key->second))
          << section->second << "." << key->second << " read in " << entry.path().filename();
      ++checked;
    }
  }
  // Without a lower limit on the reads found, a pattern that matches nothing would let the test
  // pass with nothing checked.
  EXPECT_GT(checked, 30u);
}

// Whether the log says that the value at the path was replaced by its default.
bool reverted(const test::LogCapture& log, const std::string& path) {
  // Two spellings of the message are accepted, the path followed by a colon with or without a
  // space before it. Comparing the colon too keeps Config.EventSourceId from being taken for
  // Config.EventSourceIdText.
  for (const auto& record : log.matching(", reverting to default")) {
    if (record.message.compare(0, path.size() + 1, path + ":") == 0 ||
        record.message.compare(0, path.size() + 2, path + " :") == 0) {
      return true;
    }
  }
  return false;
}

// Each row loads one value in an otherwise valid local source and checks both the value that
// results and whether the log reports a revert.
TEST(AgentSettingsSchema, ValuesThatFailTheirCheckRevertToTheirDefault) {
  const struct {
    const char* section;
    const char* key;
    const char* value;
    const char* loaded;
    bool reverts;
  } cases[] = {
      {"Network", "CheckTime", "599", "600", true},
      {"Network", "CheckTime", "-1", "600", true},
      {"Config", "AgentLog", "4", "3", true},
      {"Config", "HostIP", "::1", "10.0.0.5", true},
      {"Config", "HostGUID", "{1234}", test::ADAPTER_A.c_str(), true},
      {"Config", "EventSourceId", "HKEY_CURRENT_USER\\Software\\Vendor\\Id",
       "HKEY_CURRENT_USER\\Software\\Vendor\\Id", false},
      {"Config", "EventSourceId", "HKCU\\Software\\Vendor\\Id", "", true},
      {"Config", "EventSourceId", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Id",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Id", false},
      {"Config", "Checksum", "2", "0", true},
      {"Certificate", "DestinationCertPreference", "strict", "ANY", true},
      {"Certificate", "DestinationCertPreference", "STRICT", "STRICT", false},
      {"Certificate", "WebCertID", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
       "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33", false},
      {"Certificate", "WebCertID", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22", "", true},
      {"Network", "SyslogFacility", "24", "1", true},
      {"Remote", "RestrictIP", "127.0.0.1, 10.0.0.1", "127.0.0.1,10.0.0.1", false},
      {"Remote", "RestrictIP", "10.0.0.1,", "127.0.0.1", true},
      {"Remote", "MaxFailAttempt", "7", "3", true},
      {"State", "DebugLogDuration", "16", "5", true},
  };
  for (const auto& c : cases) {
    // A new capture for each row, made before the agent, so that a message of an earlier row
    // cannot satisfy a later one.
    test::LogCapture log;
    WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {c.section, c.key, c.value}}));
    ASSERT_TRUE(agent.load());
    EXPECT_EQ(agent.settings->getString(c.section, c.key), c.loaded) << c.section << "." << c.key << "=" << c.value;
    // Checked in both directions: a row that keeps its value must not log a revert either.
    EXPECT_EQ(reverted(log, std::string(c.section) + "." + c.key), c.reverts) << c.key << "=" << c.value;
  }
}

TEST(AgentSettingsSchema, PasswordRecordIsCheckedOnlyWhileThePasswordIsOn) {
  // The same malformed record is loaded twice. With AccessKey 0 it stays as it is, with 1 it is
  // checked and emptied.
  for (const char* accessKey : {"0", "1"}) {
    WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                                 {"Remote", "AccessKey", accessKey},
                                 {"Remote", "AccessKeyAuth", "not a record"}}));
    test::LogCapture log;
    ASSERT_TRUE(agent.load());
    // The std::string on one side makes this a comparison of texts. Two plain character pointers
    // would be compared by address.
    EXPECT_EQ(agent.settings->getString("Remote", "AccessKeyAuth"), accessKey == std::string("1") ? "" : "not a record");
    // The record is a secret: the message never carries it.
    EXPECT_FALSE(log.contains("not a record"));
  }
}

TEST(AgentSettingsSchema, OlderLayoutKeepsItsOwnRangeOfLogLevels) {
  // Network.Destination is a key of the older layout, so this tree is read as such. The same
  // AgentLog value of 4 in the current layout falls back to 3, as the table of failing values
  // shows.
  WindowsAgent agent(makeTree({{"Network", "Destination", "collector.example"}, {"Config", "AgentLog", "4"}}));
  ASSERT_TRUE(agent.load());
  // 4 is valid in the older layout, and the upgrade maps it to Debug.
  EXPECT_EQ(agent.settings->getDWORD("Config", "AgentLog"), 8u);
}

// The list is split at its commas and the space after a comma is dropped. The one DestPort serves
// the second host as well as the first.
TEST(AgentSettingsSchema, OlderDestinationListKeepsEveryHostWhole) {
  // A host may end in a zero digit; only a NUL an older writer left is no part of it.
  WindowsAgent agent(makeTree({{"Network", "Destination", std::string("10.0.0.10, collector.example") + '\0'},
                               {"Network", "DestPort", "514"}}));
  ASSERT_TRUE(agent.load());
  const auto destinations = agent.settings->getDestinations();
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[0].network.host, "10.0.0.10");
  EXPECT_EQ(destinations[1].network.host, "collector.example");
  EXPECT_EQ(destinations[1].network.port, 514);
}

// Of nine numbered hosts and two file outputs only destinations 5 and 7 and file output 2 survive.
// The rejected entries lie between them on purpose: the walk must go on after an empty or invalid
// entry and not end there.
TEST(AgentSettingsSchema, DestinationWalkDropsInvalidHostsAndPortsAndRepairsValues) {
  test::LogCapture log;
  WindowsAgent agent(makeTree({
      {"Network", "Destination1Host", "a.example"},
      {"Network", "Destination1Port", "0"},
      {"Network", "Destination2Host", ""},
      {"Network", "Destination3Host", "bad host!"},
      {"Network", "Destination4Host", "c1.example,c2.example"},
      {"Network", "Destination5Host", "10.0.0.9"},
      {"Network", "Destination5Format", "9"},
      {"Network", "Destination6Host", "b.example"},
      {"Network", "Destination6Port", "70000"},
      {"Network", "Destination7Host", "d.example"},
      {"Network", "Destination8Host", "e.example"},
      {"Network", "Destination8SocketType", "TCP"},
      {"Network", "Destination9Host", "f.example"},
      {"Network", "Destination9SocketType", "4"},
      {"Network", "FileOutput1FileName", ""},
      {"Network", "FileOutput2FileName", "C:\\out.log"},
  }));
  ASSERT_TRUE(agent.load());
  const auto destinations = agent.settings->getDestinations();
  // The survivors keep their numeric order, with the file output behind the hosts. Index 0 is
  // therefore destination 5, index 1 is destination 7 and index 2 is file output 2.
  ASSERT_EQ(destinations.size(), 3u);
  EXPECT_EQ(destinations[0].network.host, "10.0.0.9");
  // The format 9 is repaired to 0 and the destination stays. An invalid host, port or socket type
  // costs the whole destination instead, since a guess there would send the events elsewhere.
  EXPECT_EQ(destinations[0].format.type, 0);
  // A missing port is the default one.
  EXPECT_EQ(destinations[1].network.host, "d.example");
  EXPECT_EQ(destinations[1].network.port, 6161);
  // The tree holds no port for destination 7. The default filled in is credited to the source that
  // supplied the host.
  EXPECT_EQ(agent.settings->getKeySource("Network", "Destination7Port"), "LR");
  EXPECT_EQ(destinations[2].file.path, "C:\\out.log");
  // Neither a redirect to the local host nor a list cut to its first entry, nor a guessed port.
  EXPECT_TRUE(log.contains("Network.Destination3Host"));
  EXPECT_TRUE(log.contains("destination 3 is left out"));
  EXPECT_TRUE(log.contains("destination 4 is left out"));
  EXPECT_TRUE(log.contains("Network.Destination1Port : "));
  EXPECT_TRUE(log.contains("destination 1 is left out, the value \"0\""));
  EXPECT_TRUE(log.contains("destination 6 is left out, the value \"70000\""));
  // Ports 0 and 70000 must not be replaced by the default. The port 6161 of destination 7 was
  // missing, not wrong, and so causes no such message.
  EXPECT_FALSE(log.contains("reverting to default 6161"));
  // A socket type that is no protocol code is no guess at UDP either.
  EXPECT_TRUE(log.contains("Network.Destination8SocketType : "));
  EXPECT_TRUE(log.contains("(the socket type is 0 UDP, 1 TCP, 2 TLS or 3 TLS_AUTH); destination 8 is left out, the value "
                           "\"TCP\""));
  EXPECT_TRUE(log.contains("destination 9 is left out, the value \"4\""));
  EXPECT_FALSE(log.contains("reverting to default 0 instead of the value \"TCP\""));
  for (const auto& destination : destinations) {
    EXPECT_NE(destination.network.host, "127.0.0.1");
    EXPECT_NE(destination.network.host, "c1.example");
    EXPECT_NE(destination.network.host, "a.example");
    EXPECT_NE(destination.network.host, "b.example");
    EXPECT_NE(destination.network.host, "e.example");
    EXPECT_NE(destination.network.host, "f.example");
  }
}

// The import is lenient: failing values do not stop it and it still returns true, but each of them
// leaves a record with a code and a time.
TEST(AgentSettingsSchema, ImportRecordsFailedValuesAsConfigurationErrors) {
  WindowsAgent agent;
  ASSERT_TRUE(agent.load());
  PTreeSource document(makeTree({{"Network", "SyslogPriority", "5"},
                                 {"Network", "CheckTime", "5"},
                                 {"Config", "FileSize", "0"},
                                 {"Network", "Destination1Host", "bad host!"}}),
                       "document");
  ASSERT_TRUE(agent.settings->importFrom(document, false, true));
  const auto errors = agent.settings->getConfigErrors();
  std::vector<std::uint32_t> codes;
  for (const auto& error : errors) {
    codes.push_back(error.code);
    // The time has the form 2001-02-03T04:05:06. As regex_match covers the whole text, a fraction
    // of a second or a time zone would fail.
    EXPECT_TRUE(std::regex_match(error.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << error.time;
  }
  // The counts are exact. CheckTime 5 and the host "bad host!" give code 2 and FileSize 0 gives
  // code 1, so a value recorded twice would fail as well.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2u), 2) << "CheckTime and the destination host";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1u), 1) << "FileSize";
}

// A configuration received by remote management is imported through a store of its own and
// saved into its source: the source then holds what was received and nothing of the defaults,
// which would otherwise outrank the local key's values.
TEST(AgentSettingsSchema, AnImportedDocumentIsSavedWithoutTheDefaults) {
  // The settings object is handed a pointer to this host, so the host is declared first and
  // outlives it, and its adapter is in place before the settings are built.
  test::FakeSystem system;
  system.adapters = {{test::ADAPTER_A, false, {"10.0.0.5"}}};
  WindowsAgentConfiguration fresh(&system);
  PTreeSource remote({}, "Remote", 1);
  fresh.addSource(1, &remote, SOURCE_REMOTE, SCHEMA_CURRENT);
  // The expected paths are built with makeSettingsPath because they are compared as text with the
  // paths that forEachLeaf reports for the stored tree.
  const std::set<std::string> received = {
      makeSettingsPath("Network", "SyslogPriority"), makeSettingsPath("Network", "Destination1Host"),
      makeSettingsPath("Network", "Destination1Port"), makeSettingsPath("Config", "HeartBeat")};
  PTreeSource document(makeTree({{"Network", "SyslogPriority", "5"},
                                 {"Network", "Destination1Host", "c1.example"},
                                 {"Network", "Destination1Port", "514"},
                                 {"Config", "HeartBeat", "5"}}),
                       "document", 0);
  // Nothing is loaded before this import. That is the case under test, as a load would make the
  // next save write the defaults too.
  ASSERT_TRUE(fresh.importFrom(document, false, true));
  ASSERT_TRUE(fresh.save());
  std::set<std::string> stored;
  // Collects the path of every value now in the source, so that the two loops below can check both
  // directions: nothing received is lost, and nothing foreign is added.
  forEachLeaf(remote.tree(), [&stored](const std::string& path, const std::string&) { stored.insert(path); });
  for (const auto& path : received) EXPECT_TRUE(stored.contains(path)) << path;
  // Besides them only what completes the received destination.
  const std::string destination = makeSettingsPath("Network", "Destination1");
  for (const auto& path : stored) {
    // Any key that begins with the destination's own prefix is allowed, for example a format or
    // socket type that the import filled in for the received host.
    EXPECT_TRUE(received.contains(path) || path.rfind(destination, 0) == 0) << path << " was not received";
  }
  EXPECT_EQ(test::treeValue(remote.tree(), "Config", "HeartBeat"), "5");
  // WebPort has a default of 6161 but was not received, so it serves as the sample of a default
  // that must stay out of the source.
  EXPECT_EQ(test::treeValue(remote.tree(), SECTION_REMOTE, KEY_WEB_PORT), "<missing>");

  // An ordinary save still writes the defaults: the source shows every setting once.
  ASSERT_TRUE(fresh.load());
  ASSERT_TRUE(fresh.save());
  EXPECT_NE(test::treeValue(remote.tree(), SECTION_REMOTE, KEY_WEB_PORT), "<missing>");
}

// With the second argument set, importFrom throws a ValidationException at a failing value, where
// the lenient import records it and goes on.
TEST(AgentSettingsSchema, StrictImportStopsAtAnInvalidDestinationHost) {
  // The index in the second message counts from zero: "c1.example" fills the positions 0 to 9, so
  // the comma stands at 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Cannot Be Empty."},
      {"c1.example,c2.example", "Invalid character in segment at index 10"},
  };
  for (const auto& [host, message] : cases) {
    // Each case gets an agent of its own, so an import that was broken off halfway cannot
    // influence the next one.
    WindowsAgent agent;
    ASSERT_TRUE(agent.load());
    PTreeSource document(makeTree({{"Network", "Destination1Host", host}}), "document");
    try {
      agent.settings->importFrom(document, true, false);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test through the framework.
      ADD_FAILURE() << host;
    } catch (const ValidationException& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(AgentSettingsSchema, LocalValuesOfAnUnknownLayoutAreCheckedNotDropped) {
  test::LogCapture log;
  // The tree has neither a SyslogPriority nor a destination, which the other trees of these tests
  // use, and its layout is expected not to be recognised.
  WindowsAgent agent(makeTree({{"Config", "Installed", "1"},
                               {"Config", "Clientname", "kept"},
                               {"Network", "CheckTime", "700"},
                               {"Network", "NotifyMsgLimitFrequency", "99"}}));
  // A policy key whose layout is unknown contributes nothing.
  agent.agp.write(makeTree({{"Network", "CheckTime", "900"}}));
  ASSERT_TRUE(agent.load());
  EXPECT_TRUE(log.contains("Unable to identify Schema"));
  // The local 700 wins although the policy source offers 900, because the policy source
  // contributes nothing here.
  EXPECT_EQ(agent.settings->getDWORD("Network", "CheckTime"), 700u);
  // Unrecognised does not mean unchecked: 99 fails its check and becomes 60, while the valid
  // values beside it stay.
  EXPECT_EQ(agent.settings->getDWORD("Network", "NotifyMsgLimitFrequency"), 60u);
  // The local source must still hold its own values after the save, or a layout that was not
  // recognised once would cost the host its settings.
  ASSERT_TRUE(agent.settings->save());
  EXPECT_EQ(test::treeValue(agent.lr.tree(), "Config", "Clientname"), "kept");
  EXPECT_EQ(test::treeValue(agent.lr.tree(), "Network", "CheckTime"), "700");
}

// A secret that fails its check is reported by its name alone: neither a log line nor the message
// a strict import raises shows the value.
TEST(AgentSettingsSchema, FailingSecretsAreNeverShown) {
  const std::string marker = "s3cr3t-Marker";
  // Each value is built around the same marker, so one search finds a leak of any of them, even
  // when a message shows only a part of the value.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"Config.AgentKey", "zz " + marker},
      {"Network.Destination1TLSAuthKey", marker + " has spaces"},
      {"VDQ.VDQ1AuthKey", marker + " x"},
      {"Remote.AccessKeyAuth", marker},
      {"KeyMaterial.LegacyConsoleKey", marker},
      {"KeyMaterial.DerivationConstant", marker},
      {"KeyMaterial.DefaultIV", marker},
  };
  // The companions make sure the secrets are looked at: destination 1 with socket type 3, which is
  // TLS_AUTH, for its key, the console's address for VDQ1AuthKey, and AccessKey 1, without which
  // AccessKeyAuth is not checked.
  boost::property_tree::ptree local = makeTree({{"Network", "SyslogPriority", "5"},
                                               {"Network", "Destination1Host", "one.example"},
                                               {"Network", "Destination1SocketType", "3"},
                                               {"VDQ", "VDQ1IP", "console.example"},
                                               {"Remote", "AccessKey", "1"}});
  // The property tree splits the path at its dot, so "Config.AgentKey" lands as the key AgentKey
  // in the section Config.
  for (const auto& [path, value] : secrets) local.put(path, value);
  test::LogCapture log;
  WindowsAgent agent(local);
  ASSERT_TRUE(agent.load());
  for (const auto& [path, value] : secrets) {
    boost::property_tree::ptree tree;
    tree.put(path, value);
    PTreeSource strict(tree, "document");
    try {
      // One secret at a time, since a strict import ends at the first failure and would hide the
      // messages of the rest. An import that throws nothing is accepted too: only the text of a
      // message matters here.
      agent.settings->importFrom(strict, true, false);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).find(marker), std::string::npos) << path << ": " << error.what();
    }
  }
  // Read at the end, so the records cover the load as well as all the strict imports.
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find(marker), std::string::npos) << record.message;
  }
}

TEST(AgentSettingsSchema, TheTableServesFormsAndTheReference) {
  const SettingRules rules = allWindowsSettingRules();
  const SettingRule* port = findSettingRule(rules, "Remote", "WebPort");
  ASSERT_NE(port, nullptr);
  // The rule's check is built with an empty context, apart from any settings object, the way a
  // form would use it on a single input.
  auto validator = port->check.make(CheckContext{});
  // Zero lies just below the lower limit, so the message must name the limits 1 and 65535 exactly
  // as the table gives them.
  validator->setValue("0");
  try {
    validator->validate();
    ADD_FAILURE();
  } catch (const ValidationException& error) {
    EXPECT_EQ(std::string(error.what()), "Number not in bounds. The valid range is:1 <=  x  <= 65535");
  }
  // A lookup without a layout does not find DestPort. It is found only when the older layout is
  // asked for by name.
  EXPECT_EQ(findSettingRule(rules, "Network", "DestPort"), nullptr);
  EXPECT_NE(findSettingRule(rules, "Network", "DestPort", SCHEMA_LEGACY), nullptr);
  const std::string reference = describeSettingRules(rules);
  // A row holds the path, the default, the accepted values and the layout, where "all" stands for
  // a rule that is not tied to one layout. The texts are compared literally, so a change of the
  // wording has to be made here too.
  EXPECT_NE(reference.find("| Network.CacheSize | 500000 | a number 1 to 500000 | 5000 |"), std::string::npos);
  EXPECT_NE(reference.find("| Config.EnableUSB | 0 | 0 or 1 | all |"), std::string::npos);
}

}  // namespace
}  // namespace Velun
