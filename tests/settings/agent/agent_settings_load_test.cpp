// The Windows agent's settings loaded from the simulated registry: the older layout and its
// upgrade, policy sources supplying whole families, the destination list and its keys, the
// identity header.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "agent_settings_test_support.h"
#include "constants/eventlog_names.h"
#include "constants/security_constants.h"
#include "platform/common/aes256_cipher.h"
#include "settings/agent/agent_json_config_formatter.h"
#include "settings/store/buffer_source.h"
#include "settings/store/registry_source.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/host_control.h"

namespace Velun {
namespace {

namespace pt = boost::property_tree;
using test::makeTree;
using test::treeValue;
using test::WindowsAgent;

// The sections are subkeys of this key: Network settings are values under LOCAL_KEY + "\\Network".
// Tests that open the registry directly rely on that.
const std::string LOCAL_KEY = "SOFTWARE\\Kovarent\\AuditService";
const std::string SGP_KEY = "SOFTWARE\\Policies\\Kovarent\\Super Group Policy\\5.0.0.0";

// The agent over the simulated registry's local and policy keys.
class RegistryAgentTest : public ::testing::Test {
 protected:
  // The host is reset first, then given a single fixed address, so that loads do not have to wait
  // for one. The policy source stands before the local one, and its values win over the local
  // values in the tests below.
  void SetUp() override {
    test::resetSimHost();
    system.adapters = {{test::ADAPTER_A, false, {"10.0.0.5"}}};
    settings = std::make_unique<WindowsAgentConfiguration>(&system);
    settings->addSource(2, &sgp, SOURCE_SGP, 0);
    settings->addSource(4, &local, SOURCE_LR, 0);
  }
  // writePolicy switches host control off itself; this covers a write that ended in an exception,
  // so the right does not reach the next test.
  void TearDown() override { win::sim::setHostControl(false); }
  // Policy keys are written as the host's administrator would.
  static bool writePolicy(const pt::ptree& tree) {
    // Host control is on for this one write, so the agent's own loads and saves still run without
    // it. A separate source does the writing, since the fixture's sgp is opened with mode 0.
    win::sim::setHostControl(true);
    const bool written = RegistrySource(SGP_KEY).write(tree);
    win::sim::setHostControl(false);
    return written;
  }
  // A new source reads the registry itself, so the result shows what a save has really stored and
  // not what the settings hold in memory.
  pt::ptree stored() {
    pt::ptree tree;
    RegistrySource(LOCAL_KEY).read(tree, READ_ALL);
    return tree;
  }

  // The settings keep using the system and both sources, so these are declared first and outlive
  // them: members are destroyed in reverse order.
  test::FakeSystem system;
  RegistrySource sgp{SGP_KEY, 0};
  RegistrySource local{LOCAL_KEY};
  std::unique_ptr<WindowsAgentConfiguration> settings;
};

// The local key of an agent of the older single-destination layout.
pt::ptree olderLocalKey() {
  // Unlike the other local trees in this file, this one has no SyslogPriority. The destination
  // list has an empty name between two commas, and the objectives are numbered from 0; both are
  // put right by the load.
  return makeTree({
      {"Config", "Delimiter", "|"},
      {"Config", "FileExport", "1"},
      {"Config", "AgentLog", "1"},
      {"Network", "Destination", "collector1.example,,collector2.example"},
      {"Network", "DestPort", "6163"},
      {"Network", "SocketType", "1"},
      {"Network", "Syslog", "1"},
      {"Network", "SyslogAlt", "0"},
      {"Network", "SyslogDest", "134"},
      {"Network", "SyslogDynamicCritic", "0"},
      {"Network", "SyslogHeaderFormat", "2"},
      {"Network", "RateLimit", "0"},
      {"Network", "CacheSizeM", "20"},
      {"Remote", "EnableCookies", "1"},
      {"Remote", "WebPortChange", "0"},
      {"Remote", "WebHttps", "1"},
      {"Objective", "Objective0", "3\tLogon\t4624"},
      {"Objective", "Objective1", "2,4,4,4,8,6\tLogoff\t4634"},
  });
}

TEST_F(RegistryAgentTest, OlderLayoutLoadsAsTheCurrentOneAndSavesInIt) {
  ASSERT_TRUE(RegistrySource(LOCAL_KEY).write(olderLocalKey()));
  ASSERT_TRUE(settings->load());

  const auto destinations = settings->getDestinations();
  // The two names in the comma list give two network destinations, the empty one between them is
  // skipped, and FileExport adds a file output as the third.
  ASSERT_EQ(destinations.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(destinations[i].network.host, i == 0 ? "collector1.example" : "collector2.example");
    EXPECT_EQ(destinations[i].network.port, 6163);
    EXPECT_EQ(destinations[i].network.protocol, NetworkConfiguration::TCP);
    EXPECT_EQ(destinations[i].format.type, OutputFormat::SYSLOG_5424);
    EXPECT_EQ(destinations[i].format.getDelimiter(), "|");
    // The older SyslogDest joins facility and severity in one number: 134 is 16 * 8 + 6, so the
    // facility is 16.
    EXPECT_EQ(destinations[i].format.syslogFacility, 16);
  }
  // One base name: daily rotation puts the date in once.
  EXPECT_EQ(destinations[2].file.path, "C:\\Windows\\system32\\LogFiles\\Velun\\Velun.log");
  EXPECT_TRUE(destinations[2].file.rotateDaily);
  // The older values are translated, not copied: AgentLog 1 becomes 3 here, and the RateLimit of 0
  // becomes 1000000 below.
  EXPECT_EQ(settings->getDWORD("Config", "AgentLog"), 3u);
  EXPECT_EQ(settings->getDWORD("Network", "RateLimit"), 1000000u);
  // The older CacheSizeM of 20 moves to this key. CacheSizeM then starts at 10, and CacheSize is
  // that amount in events: 10 MiB in pieces of 16 KiB is 640.
  EXPECT_EQ(settings->getDWORD("Network", "CacheSizeEventLog"), 20u);
  EXPECT_EQ(settings->getDWORD("Network", "CacheSizeM"), 10u);
  EXPECT_EQ(settings->getDWORD("Network", "CacheSize"), 640u);
  // Objective0 becomes Objective1 and its single criticality 3 grows to ten values. The next one
  // already had six values and just gets four zeros added.
  EXPECT_EQ(settings->getString("Objective", "Objective1"), "3,4,4,4,8,8,0,0,0,0\tLogon\t4624");
  EXPECT_EQ(settings->getString("Objective", "Objective2"), "2,4,4,4,8,6,0,0,0,0\tLogoff\t4634");

  ASSERT_TRUE(settings->save());
  const pt::ptree saved = stored();
  // The older names must be gone from the registry after the save. If they stayed beside the
  // current ones, the key would hold both layouts at once.
  for (const auto& [section, key] : std::vector<SectionKey>{{"Network", "Destination"},
                                                            {"Network", "DestPort"},
                                                            {"Network", "SocketType"},
                                                            {"Network", "SyslogDest"},
                                                            {"Config", "FileExport"},
                                                            {"Remote", "EnableCookies"},
                                                            {"Remote", "WebHttps"},
                                                            {"Objective", "Objective0"}}) {
    EXPECT_EQ(treeValue(saved, section, key), "<missing>") << section << "." << key;
  }
  EXPECT_EQ(treeValue(saved, "Network", "Destination2Host"), "collector2.example");
  EXPECT_EQ(treeValue(saved, "Network", "FileOutput1Format"), "0");
  EXPECT_EQ(treeValue(saved, "Network", "SyslogFacility"), "16");

  // The saved key is of the current layout and loads to the same list.
  auto again = std::make_unique<WindowsAgentConfiguration>(&system);
  // A second configuration reads the same local key with nothing in memory from the first, so an
  // equal list can have come from the saved values alone.
  again->addSource(4, &local, SOURCE_LR, 0);
  ASSERT_TRUE(again->load());
  const auto reloaded = again->getDestinations();
  ASSERT_EQ(reloaded.size(), destinations.size());
  // The two lists are compared by their descriptions, so a difference that describe does not
  // mention would pass here.
  for (std::size_t i = 0; i < reloaded.size(); ++i) EXPECT_EQ(reloaded[i].describe(), destinations[i].describe());
}

// The local key of an installed agent whose agent key and one token-authentication key are
// stored as the registry spells them.
pt::ptree installedLocalKey(const std::string& agentKeyName, const std::string& agentKey) {
  // The token key is encrypted with a key derived from the agent key. It can be read just when the
  // load finds that same agent key, which makes it a probe for a lost or replaced one.
  return makeTree({
      {"Config", agentKeyName, agentKey},
      {"Config", "Installed", "1"},
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination1SocketType", "3"},
      {"Network", "Destination1TLSAuthKey",
       AES256CipherAuth("secretOfOne1", AES256DeriveSettingsKey(agentKey), false).serialize()},
  });
}

// The registry keeps names without regard to case: a value spelled otherwise is the setting.
TEST_F(RegistryAgentTest, ValuesSpelledInAnotherCaseAreTheSettingsAndKeepTheirSpelling) {
  const std::string agentKey(64, 'C');
  ASSERT_TRUE(RegistrySource(LOCAL_KEY).write(installedLocalKey("agentkey", agentKey)));
  // The first round reads the key as written above, and the second reads what the first one saved.
  // A save that added or renamed a value would show in the second round.
  for (int start = 0; start < 2; ++start) {
    auto agent = std::make_unique<WindowsAgentConfiguration>(&system);
    agent->addSource(4, &local, SOURCE_LR, 0);
    ASSERT_TRUE(agent->load());
    EXPECT_EQ(agent->getString("Config", "AgentKey"), agentKey) << "start " << start;
    ASSERT_EQ(agent->getDestinations().size(), 1u);
    // This is the real proof that the stored agent key was used: had the load drawn a new one, the
    // token key could not be decrypted.
    EXPECT_EQ(agent->getDestinations()[0].network.authKey, "secretOfOne1") << "start " << start;
    ASSERT_TRUE(agent->save());
  }
  // One value, under the name it was stored with.
  const pt::ptree saved = stored();
  EXPECT_EQ(treeValue(saved, "Config", "agentkey"), agentKey);
  win::UniqueHkey config;
  // The key is opened directly to list the names of its values, because a lookup by name without
  // regard to case could not tell one spelling from the other.
  ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, (LOCAL_KEY + "\\Config").c_str(), 0, win::KEY_READ,
                               config.put()),
            win::ERROR_SUCCESS);
  std::vector<std::string> names;
  ASSERT_TRUE(WinRegistry(win::HKEY_LOCAL_MACHINE, LOCAL_KEY).getValueNames(config.get(), names));
  EXPECT_EQ(std::count(names.begin(), names.end(), "agentkey"), 1) << "the stored spelling stays";
  EXPECT_EQ(std::count(names.begin(), names.end(), "AgentKey"), 0);
}

// A document that names the agent key (or any setting) a second time under another spelling is
// not imported: the registry would take the second name for the first and lose every secret.
TEST_F(RegistryAgentTest, ImportOfAliasedNamesLeavesTheStoredSecretsReadable) {
  const std::string agentKey(64, 'D');
  ASSERT_TRUE(RegistrySource(LOCAL_KEY).write(installedLocalKey("AgentKey", agentKey)));
  ASSERT_TRUE(settings->load());
  // The document starts as a genuine export of these settings, so the added name is the one thing
  // in it that can cause a refusal.
  AgentJSONConfigFormatter formatter(*settings);
  BufferSource exported(formatter);
  ASSERT_TRUE(settings->exportTo(exported));
  const std::string document = exported.str();
  const auto config = document.find("\"Config\": {");
  ASSERT_NE(config, std::string::npos);
  for (const std::string alias : {R"("agentkey": "0000",)", R"("AgentKey\u0000": "0000",)", R"("AGENTKEY ": "0",)"}) {
    std::string text = document;
    // The text searched for, "Config": { with its quotes, is 11 characters long, so the alias
    // lands straight after the opening brace.
    text.insert(config + 11, alias);
    BufferSource incoming(formatter);
    incoming.setText(text);
    if (alias.find("AGENTKEY ") == std::string::npos) {
      EXPECT_FALSE(settings->importFrom(incoming, false, true)) << alias;
    } else {
      // A trailing space makes another name: imported, and the agent key is not touched.
      EXPECT_TRUE(settings->importFrom(incoming, false, true)) << alias;
    }
    // The save follows refused and accepted imports alike, so anything that a refused document had
    // left behind would reach the registry here.
    ASSERT_TRUE(settings->save());
    auto again = std::make_unique<WindowsAgentConfiguration>(&system);
    again->addSource(4, &local, SOURCE_LR, 0);
    ASSERT_TRUE(again->load());
    // A fresh configuration has to decrypt the token key from the registry, which works just as
    // long as the agent key there is still the one from the start.
    EXPECT_EQ(again->getDestinations()[0].network.authKey, "secretOfOne1") << alias;
    EXPECT_NE(treeValue(stored(), "Config", "AgentKey"), "0000") << alias;
  }
}

// A name that differs from the schema's only in case is checked like the schema's own.
TEST_F(RegistryAgentTest, ImportedNamesTakeTheSchemasSpellingAndItsChecks) {
  ASSERT_TRUE(RegistrySource(LOCAL_KEY).write(installedLocalKey("AgentKey", std::string(64, 'E'))));
  ASSERT_TRUE(settings->load());
  AgentJSONConfigFormatter formatter(*settings);
  BufferSource incoming(formatter);
  // One value is out of range and the other is acceptable, both in a spelling that differs from
  // the schema's, so the test sees a refusal and an acceptance from the same document.
  incoming.setText(R"({"APIVersion": "2", "Configuration": {"network": {"checktime": "5"}, "CONFIG": {"heartbeat": "7"}}})");
  // An out-of-range value does not refuse the whole document. The import succeeds, the bad value
  // is recorded as an error, and the good one is taken.
  ASSERT_TRUE(settings->importFrom(incoming, false, true));
  const auto errors = settings->getConfigErrors();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const ConfigError& e) { return e.code == 2; }))
      << "the out-of-range CheckTime is recorded";
  ASSERT_TRUE(settings->save());
  ASSERT_TRUE(settings->load());
  // The refused 5 has not replaced the interval, which is still 600 after a save and a new load.
  // The accepted heartbeat below is found under the schema's spelling.
  EXPECT_EQ(settings->getDWORD("Network", "CheckTime"), 600u);
  EXPECT_EQ(settings->getDWORD("Config", "HeartBeat"), 7u);
  // Neither spelling carries the refused value into the registry.
  const pt::ptree saved = stored();
  EXPECT_NE(treeValue(saved, "Network", "checktime"), "5");
  EXPECT_NE(treeValue(saved, "Network", "CheckTime"), "5");
}

// Registry values of odd sizes: a number of any size but four bytes is no number; it is left out,
// said so, and the next save stores the value in effect in its place.
TEST_F(RegistryAgentTest, NumberOfTheWrongSizeIsLeftOutAndKept) {
  ASSERT_TRUE(RegistrySource(LOCAL_KEY).write(installedLocalKey("AgentKey", std::string(64, 'F'))));
  win::UniqueHkey network;
  // The key is opened directly because the test needs a malformed value, which has to be set with
  // its size given by hand.
  ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, (LOCAL_KEY + "\\Network").c_str(), 0, win::KEY_ALL_ACCESS,
                               network.put()),
            win::ERROR_SUCCESS);
  const unsigned char twoBytes[] = {0x58, 0x02};  // 600 in two bytes
  // The size passed is 2 although the type says REG_DWORD. The registry call stores the bytes as
  // given, so the load meets a number that is too short.
  ASSERT_EQ(win::RegSetValueExA(network.get(), "CheckTime", 0, win::REG_DWORD, twoBytes, sizeof twoBytes),
            win::ERROR_SUCCESS);
  test::LogCapture log;
  ASSERT_TRUE(settings->load());
  EXPECT_TRUE(log.contains("is a REG_DWORD of 2 bytes, not a number"));
  // The two bytes also spell 600, so this number alone would not tell whether they were used. The
  // log message above is what shows that the value was left out.
  EXPECT_EQ(settings->getDWORD("Network", "CheckTime"), 600u) << "the default";
  ASSERT_TRUE(settings->save());
  std::string bytes;
  ASSERT_TRUE(WinRegistry(win::HKEY_LOCAL_MACHINE, LOCAL_KEY + "\\Network").getRaw(network.get(), "CheckTime", bytes));
  // The length is given because the text holds zero bytes, at which a plain C string would end. In
  // little-endian order 58 02 00 00 is 0x58 + 2 * 256 = 600.
  EXPECT_EQ(bytes, std::string("\x58\x02\0\0", 4)) << "a whole number again";
}

// Once the super group policy has supplied a destination key, the local keys that follow it are
// left out: the policy's destination stands alone, the local file output stays.
TEST_F(RegistryAgentTest, SuperGroupPolicyDestinationsLeaveTheLaterLocalOnesOut) {
  pt::ptree localKey = makeTree({{"Network", "SyslogPriority", "5"}});
  for (int n = 1; n <= 3; ++n) {
    // The dot in the path separates section from key, so this adds Destination1Host to
    // Destination3Host to the Network section made above.
    localKey.put("Network.Destination" + std::to_string(n) + "Host", "local" + std::to_string(n) + ".example");
  }
  localKey.put("Network.FileOutput1FileName", "C:\\local.log");
  ASSERT_TRUE(RegistrySource(LOCAL_KEY).write(localKey));
  ASSERT_TRUE(writePolicy(makeTree({{"Network", "Destination1Host", "policy.example"},
                                   {"Network", "Destination1Port", "6514"}})));
  ASSERT_TRUE(settings->load());
  const auto destinations = settings->getDestinations();
  // One network destination from the policy and one file output from the local key. The two
  // families are judged apart: a policy that names a destination does not push out the local file
  // output.
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[0].network.host, "policy.example");
  EXPECT_EQ(destinations[0].network.port, 6514);
  EXPECT_EQ(destinations[1].file.path, "C:\\local.log");
  // The flags tell a caller that local entries were passed over. They are kept for each family, so
  // the file flag stays off.
  EXPECT_TRUE(settings->hasIgnoredLocalNetworkDestinations());
  EXPECT_FALSE(settings->hasIgnoredLocalFileDestinations());
  // The local keys are missing from the merged settings themselves, not just from the list, so a
  // direct lookup does not find them either.
  EXPECT_FALSE(settings->hasKey("Network", "Destination2Host"));
  EXPECT_FALSE(settings->hasKey("Network", "Destination3Host"));

  // A save writes no destination of the policy's family, and leaves the local ones in place.
  settings->setDestinations(destinations);
  // The list handed back starts with the policy's destination. Writing it out would overwrite
  // local1.example, so the values in the registry are compared with those from the start.
  ASSERT_TRUE(settings->save());
  const pt::ptree saved = stored();
  EXPECT_EQ(treeValue(saved, "Network", "Destination3Host"), "local3.example");
  EXPECT_EQ(treeValue(saved, "Network", "Destination1Host"), "local1.example");
}

// The other layers merge key by key: each key comes from the first layer that holds it. A policy
// that names destination 1 supplies that destination's keys (its defaults included); the other
// destinations stay the local key's.
TEST(AgentSettingsDestinations, PolicyKeysMergeOneByOneWithTheLocalDestinations) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                               {"Network", "Destination1Host", "local1.example"},
                               {"Network", "Destination1Port", "514"},
                               {"Network", "Destination1SocketType", "1"},
                               {"Network", "Destination1Format", "7"},
                               {"Network", "Destination2Host", "local2.example"},
                               {"Network", "Destination3Host", "local3.example"}}));
  // The policy gives a host and a port and nothing else for destination 1, while the local key
  // also sets the socket type and the format. The checks below show whose values fill the gaps.
  agent.agp.write(makeTree({{"Network", "SyslogPriority", "5"},
                            {"Network", "Destination1Host", "policy1.example"},
                            {"Network", "Destination1Port", "6514"}}));
  ASSERT_TRUE(agent.load());
  const auto list = agent.settings->getDestinations();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].network.host, "policy1.example");
  EXPECT_EQ(list[0].network.port, 6514);
  // The local key says SocketType 1 and Format 7. The result is UDP and VELUN, the defaults,
  // because the policy's destination is not completed with local values.
  EXPECT_EQ(list[0].network.protocol, NetworkConfiguration::UDP);
  EXPECT_EQ(list[0].format.type, OutputFormat::VELUN);
  EXPECT_EQ(list[1].network.host, "local2.example");
  EXPECT_EQ(list[2].network.host, "local3.example");
  // The policy source never wrote this key, yet it counts as the key's origin: the defaults of a
  // destination belong to the layer that named it.
  EXPECT_EQ(agent.settings->getKeySource("Network", "Destination1SocketType"), "AGP");
  EXPECT_EQ(agent.settings->getKeySource("Network", "Destination2Host"), "LR");
  EXPECT_EQ(agent.settings->getKeySource("Network", "Destination3Host"), "LR");
  // The local keys of destination 1 were passed over, and that is enough to set the flag although
  // destinations 2 and 3 are still in use.
  EXPECT_TRUE(agent.settings->hasIgnoredLocalNetworkDestinations());
}

TEST(AgentSettingsDestinations, ListInConfigurationOrderWithGapsSteppedOver) {
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "RateLimit", "500"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination2Host", ""},
      {"Network", "Destination3Host", "three.example"},
      {"Network", "Destination3SocketType", "2"},
      {"Network", "Destination3Format", "7"},
      {"Network", "FileOutput1FileName", "C:\\out\\events.log"},
      {"Network", "FileOutput1Delimiter", ","},
      {"Config", "UseUTC", "1"},
      {"Config", "FileSize", "100"},
  }));
  ASSERT_TRUE(agent.load());
  const auto list = agent.settings->getDestinations();
  // Two network destinations and one file output: the empty host of number 2 makes it a gap, not
  // the end of the family.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].network.host, "one.example");
  EXPECT_EQ(list[1].network.host, "three.example");
  EXPECT_EQ(list[1].network.verificationMode, NetworkConfiguration::ANY) << "the default";
  EXPECT_EQ(list[1].format.type, OutputFormat::JSON);
  EXPECT_EQ(list[1].format.deviceProduct, TEXT_PRODUCT_TITLE);
  EXPECT_EQ(list[1].format.deviceVersion, "5.8.1");
  EXPECT_TRUE(list[1].rateLimits.enabled);
  EXPECT_EQ(list[1].rateLimits.limit, 500u);
  EXPECT_EQ(list[2].kind, DestinationConfiguration::FILE_OUTPUT);
  // The file output carries the limit of 500 like the others but does not apply it; rate limiting
  // is switched on for network destinations.
  EXPECT_FALSE(list[2].rateLimits.enabled);
  EXPECT_EQ(list[2].rateLimits.limit, 500u);
  EXPECT_TRUE(list[2].file.useUTCDate);
  EXPECT_EQ(list[2].file.maxSizeMiB, 100);
  EXPECT_EQ(list[2].format.getDelimiter(), ",");
  // A JSON output switches the event XML on.
  EXPECT_TRUE(agent.settings->isEventXMLEnabled());

  // Nothing is renumbered: a tool that addresses destination 3 still reaches it.
  ASSERT_TRUE(agent.settings->save());
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination2Host"), "");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination3Host"), "three.example");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination3Format"), "7");
}

// A number nobody uses is a gap, not the end of the family: the entries after it are read and
// keep their numbers, and an unusable one before them is left out with its reason.
TEST(AgentSettingsDestinations, EntriesAfterAMissingOrUnusableNumberAreReadUnderTheirOwn) {
  // The capture starts before the agent is created, so the messages of the load cannot be missed.
  test::LogCapture log;
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination2Host", "collector one.example"},
      {"Network", "Destination3Host", "three.example"},
      {"Network", "Destination5Host", "five.example"},
      {"Network", "Destination5SocketType", "3"},
      {"Network", "Destination5TLSAuthKey", "bad#key-1234"},
      {"Network", "Destination6Host", "six.example"},
      {"Network", "FileOutput2FileName", ""},
      {"Network", "FileOutput4FileName", "C:\\out\\events.log"},
  }));
  ASSERT_TRUE(agent.load());
  const auto list = agent.settings->getDestinations();
  // Numbers 1 and 4 are absent, 2 has a space in its host, 5 has a token key that cannot be used,
  // and file output 2 has no name. What remains is 3, 6 and file output 4, in that order.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].network.host, "three.example");
  EXPECT_EQ(list[1].network.host, "six.example");
  EXPECT_EQ(list[2].file.path, "C:\\out\\events.log");
  EXPECT_TRUE(log.contains("Network.Destination2Host : "));
  EXPECT_TRUE(log.contains("destination 2 is left out, the value \"collector one.example\""));
  EXPECT_TRUE(log.contains("file output 2 is left out"));
  const auto key = log.matching("Network.Destination5TLSAuthKey : ");
  // One message for the bad key, so the next check of its text covers what was said about it. A
  // refused host is quoted in the log, but a refused key is not.
  ASSERT_EQ(key.size(), 1u);
  EXPECT_NE(key[0].message.find("destination 5 is left out"), std::string::npos) << key[0].message;
  EXPECT_EQ(key[0].message.find("bad#key-1234"), std::string::npos) << "a refused key is never shown: " << key[0].message;

  // A change of the list through the console keeps every number, the left-out ones included.
  auto changed = list;
  changed[0].network.port = 6170;
  // The copy still carries number 6, which belongs to the entry it was copied from. It is stored
  // as 7, so a number already taken by an earlier entry is not used twice.
  DestinationConfiguration added = list[1];
  added.network.host = "seven.example";
  changed.push_back(added);
  agent.settings->setDestinations(changed);
  // The keys of the entries left out are not in the list that was set, so the save has to leave
  // them alone instead of treating them as removed.
  ASSERT_TRUE(agent.settings->saveChanges());
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination2Host"), "collector one.example");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination3Host"), "three.example");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination3Port"), "6170");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination5TLSAuthKey"), "bad#key-1234");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination6Host"), "six.example");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination7Host"), "seven.example");
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "FileOutput4FileName"), "C:\\out\\events.log");
  EXPECT_TRUE(agent.settings->takeDestinationRenumbering().empty()) << "an edit moves no entry";
}

// Removing an entry on the console writes the family back from 1 without a gap, in its order:
// an entry the load left out moves with the others as the local key holds it, and the queues
// (and the cache files kept for the entries left out) learn where each entry went.
TEST(AgentSettingsDestinations, ARemovalWritesTheFamilyBackWithoutAGap) {
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination2Host", "bad host!"},
      {"Network", "Destination2Port", "5514"},
      {"Network", "Destination3Host", "three.example"},
      {"Network", "Destination3Port", "6163"},
      {"Network", "Destination5Host", "five.example"},
      {"Network", "Destination5Format", "7"},
      {"Network", "FileOutput1FileName", "C:\\one.log"},
      {"Network", "FileOutput2FileName", ""},
      {"Network", "FileOutput2Format", "4"},
      {"Network", "FileOutput3FileName", "C:\\three.log"},
  }));
  ASSERT_TRUE(agent.load());
  auto list = agent.settings->getDestinations();
  // Network numbers 1, 3 and 5 come first, then file outputs 1 and 3, so file output 1 is at index
  // 3. The erase calls below depend on this order.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1].number, 3u);
  EXPECT_EQ(list[2].number, 5u);
  EXPECT_EQ(list[4].number, 3u);
  // The console removes destination 1 and file output 1, and adds a destination.
  DestinationConfiguration added = list[0];
  // Number 0 marks a new entry. With the number of its model, 1, the added destination would look
  // like the one that is being removed.
  added.number = 0;
  added.network.host = "six.example";
  // The higher index goes first, so that removing the entry at 0 does not shift it.
  list.erase(list.begin() + 3);
  list.erase(list.begin());
  // After the two removals the list holds network 3, network 5 and file output 3. Index 2 puts the
  // new destination behind the other network ones and before the file.
  list.insert(list.begin() + 2, added);
  agent.settings->setDestinations(list);
  ASSERT_TRUE(agent.settings->saveChanges());
  const auto& lr = agent.lr.tree();
  // The unusable destination 2 becomes 1 with its port, 3 becomes 2, 5 becomes 3 and the new one
  // is 4. File output 2 becomes 1 and keeps its format. The numbers above must be empty, or the
  // next load would read entries twice.
  const std::pair<const char*, const char*> expected[] = {
      {"Destination1Host", "bad host!"},     {"Destination1Port", "5514"},        {"Destination2Host", "three.example"},
      {"Destination2Port", "6163"},          {"Destination3Host", "five.example"}, {"Destination3Format", "7"},
      {"Destination4Host", "six.example"},   {"Destination5Host", "<missing>"},   {"Destination5Format", "<missing>"},
      {"FileOutput1FileName", ""},           {"FileOutput1Format", "4"},          {"FileOutput2FileName", "C:\\three.log"},
      {"FileOutput3FileName", "<missing>"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(treeValue(lr, "Network", key), value) << key;
  // The result maps kind and old number to the new number, with 0 for an entry that was removed.
  // The added destination had no old number and so does not appear. Taking the map empties it, so
  // each move is handed out once.
  const DestinationRenumbering moves = agent.settings->takeDestinationRenumbering();
  // The entries left out move too: what the disk cache keeps for them follows them.
  const DestinationRenumbering want = {{{DestinationConfiguration::NETWORK, 1}, 0},
                                       {{DestinationConfiguration::NETWORK, 2}, 1},
                                       {{DestinationConfiguration::NETWORK, 3}, 2},
                                       {{DestinationConfiguration::NETWORK, 5}, 3},
                                       {{DestinationConfiguration::FILE_OUTPUT, 1}, 0},
                                       {{DestinationConfiguration::FILE_OUTPUT, 2}, 1},
                                       {{DestinationConfiguration::FILE_OUTPUT, 3}, 2}};
  EXPECT_EQ(moves, want);
  EXPECT_TRUE(agent.settings->takeDestinationRenumbering().empty()) << "taken once";

  test::LogCapture log;
  ASSERT_TRUE(agent.load());
  EXPECT_TRUE(log.contains("destination 1 is left out, the value \"bad host!\""));
  EXPECT_TRUE(log.contains("file output 1 is left out"));
  const auto reloaded = agent.settings->getDestinations();
  // Three network destinations and one file output are usable. Number 1 is now the one with the
  // bad host, so the first usable destination has number 2.
  ASSERT_EQ(reloaded.size(), 4u);
  EXPECT_EQ(reloaded[0].network.host, "three.example");
  EXPECT_EQ(reloaded[0].number, 2u);
  EXPECT_EQ(reloaded[2].network.host, "six.example");
  EXPECT_EQ(reloaded[3].file.path, "C:\\three.log");
}

// Two removals before a save: an entry the load left out moves with the others at each of them,
// its keys and its place in the order kept, and the queues (and its cache file) learn where it
// went in all.
TEST(AgentSettingsDestinations, AnEntryLeftOutMovesWithTheOthersAtEveryRemovalBeforeASave) {
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination2Host", "two.example"},
      {"Network", "Destination3Host", "bad host!"},
      {"Network", "Destination3Port", "5514"},
      {"Network", "Destination4Host", "four.example"},
      {"Network", "Destination5Host", "five.example"},
      {"Network", "Destination5Port", "5555"},
  }));
  ASSERT_TRUE(agent.load());
  // The console removes its first row twice.
  for (int removal = 0; removal < 2; ++removal) {
    // The list is fetched again each time, as the first removal has changed the numbers. In that
    // round 2 to 5 become 1 to 4; the second removes "two" and moves the rest down once more.
    auto list = agent.settings->getDestinations();
    list.erase(list.begin());
    agent.settings->setDestinations(list);
  }
  // Both removals go out in a single save, so the keys and the reported moves must be the sum of
  // the two steps and not just the last one.
  ASSERT_TRUE(agent.settings->saveChanges());
  const std::pair<const char*, const char*> expected[] = {
      {"Destination1Host", "bad host!"},    {"Destination1Port", "5514"},      {"Destination2Host", "four.example"},
      {"Destination3Host", "five.example"}, {"Destination3Port", "5555"},      {"Destination4Host", "<missing>"},
      {"Destination5Host", "<missing>"},    {"Destination5Port", "<missing>"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(treeValue(agent.lr.tree(), "Network", key), value) << key;
  const DestinationRenumbering want = {{{DestinationConfiguration::NETWORK, 1}, 0},
                                       {{DestinationConfiguration::NETWORK, 2}, 0},
                                       {{DestinationConfiguration::NETWORK, 3}, 1},
                                       {{DestinationConfiguration::NETWORK, 4}, 2},
                                       {{DestinationConfiguration::NETWORK, 5}, 3}};
  // The moves lead from the numbers before the first removal straight to the final ones.
  // Destination 5 went by way of 4 to 3, and destination 2 went by way of 1 to 0, which means
  // removed.
  EXPECT_EQ(agent.settings->takeDestinationRenumbering(), want);
  EXPECT_TRUE(agent.settings->takeDestinationRenumbering().empty()) << "taken once";
  test::LogCapture log;
  ASSERT_TRUE(agent.load());
  EXPECT_TRUE(log.contains("destination 1 is left out, the value \"bad host!\""));
  EXPECT_EQ(agent.settings->getDestinations().size(), 2u);
}

TEST(AgentSettingsDestinations, UnchangedKeysKeepTheirCipherText) {
  // Both token keys are given in clear, so the first save is what turns them into their stored
  // form.
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination1SocketType", "3"},
      {"Network", "Destination1TLSAuthKey", "firstKey1"},
      {"Network", "Destination2Host", "two.example"},
      {"Network", "Destination2SocketType", "3"},
      {"Network", "Destination2TLSAuthKey", "secondKey2"},
  }));
  ASSERT_TRUE(agent.load());
  auto list = agent.settings->getDestinations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].network.authKey, "firstKey1");
  EXPECT_TRUE(list[0].network.unavailableReason.empty());
  ASSERT_TRUE(agent.settings->save());
  // The stored texts are remembered for comparison. Equal text later on means that the key was
  // left as it was stored, not merely that it still decrypts.
  const std::string first = treeValue(agent.lr.tree(), "Network", "Destination1TLSAuthKey");
  const std::string second = treeValue(agent.lr.tree(), "Network", "Destination2TLSAuthKey");
  EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(first));

  // An untouched load and save comes first, to show that saving by itself does not rewrite the
  // keys.
  ASSERT_TRUE(agent.load());
  ASSERT_TRUE(agent.settings->save());
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination1TLSAuthKey"), first);
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination2TLSAuthKey"), second);

  list = agent.settings->getDestinations();
  // Just the second key changes. The first text must stay the same although the whole list is set
  // again.
  list[1].network.authKey = "changedKey3";
  agent.settings->setDestinations(list);
  ASSERT_TRUE(agent.settings->save());
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination1TLSAuthKey"), first);
  EXPECT_NE(treeValue(agent.lr.tree(), "Network", "Destination2TLSAuthKey"), second);
  ASSERT_TRUE(agent.load());
  // The new text must also be readable: it is decrypted by a fresh load and not taken from the
  // list in memory.
  EXPECT_EQ(agent.settings->getDestinations()[1].network.authKey, "changedKey3");
}

TEST(AgentSettingsDestinations, UnusableTokenKeysMakeTheDestinationUnavailable) {
  const std::string undecryptable(160, 'A');
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination1SocketType", "3"},
      {"Network", "Destination1TLSAuthKey", undecryptable},
      {"Network", "Destination2Host", "two.example"},
      {"Network", "Destination2SocketType", "3"},
  }));
  test::LogCapture log;
  ASSERT_TRUE(agent.load());
  const auto list = agent.settings->getDestinations();
  // Both destinations stay in the list with a reason attached, whereas an unusable clear key such
  // as the one tested above takes its destination out of the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].network.authKey.empty());
  EXPECT_FALSE(list[0].network.unavailableReason.empty());
  EXPECT_TRUE(log.contains("AgentSettings - Invalid Auth key: Network"));
  // Not set: the placeholder, which no connection may use.
  EXPECT_EQ(list[1].network.authKey, TEXT_TLS_AUTH_KEY_PLACEHOLDER);
  EXPECT_FALSE(list[1].network.unavailableReason.empty());
  // The argument is the destination's number, counted from 1. Number 1 has a key that cannot be
  // read, which is a different state from having none.
  EXPECT_TRUE(agent.settings->isDestinationAuthKeyPlaceholder(2));
  EXPECT_FALSE(agent.settings->isDestinationAuthKeyPlaceholder(1));
  // The unreadable text is kept, not taken for a key given in clear.
  ASSERT_TRUE(agent.settings->save());
  // Saving must not replace the text with an empty key or encrypt it anew, so that it is still
  // there in its stored form. The next check makes sure that it was not logged either.
  EXPECT_EQ(treeValue(agent.lr.tree(), "Network", "Destination1TLSAuthKey"), undecryptable);
  EXPECT_FALSE(log.contains(undecryptable));
}

TEST(AgentSettingsDestinations, KeysOfOlderAgentsAndKeysInClearBecomeStoredForms) {
  // This text is encrypted with the fixed older key, not with one derived from an agent key, so it
  // stands for what an older agent has stored.
  const std::string legacy = AES256EncryptString("olderKey1", TEXT_TLS_AUTH_LEGACY_KEY, TEXT_TLS_AUTH_LEGACY_IV);
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination1SocketType", "3"},
      {"Network", "Destination1TLSAuthKey", legacy},
      {"VDQ", "VDQ1IP", "console.example"},
      {"VDQ", "VDQ1AuthKey", "consoleKey1"},
  }));
  ASSERT_TRUE(agent.load());
  EXPECT_EQ(agent.settings->getDestinations()[0].network.authKey, "olderKey1");
  EXPECT_EQ(agent.settings->getDecryptedAuthKey(), "consoleKey1");
  // The console key was given in clear, and it is already encrypted in the settings after the
  // load, before any save.
  const std::string console = agent.settings->getString("VDQ", "VDQ1AuthKey");
  EXPECT_TRUE(AES256CipherAuth(console, agent.settings->getEncryptionKey(), true).isValid());
  const auto servers = agent.settings->getVDQServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].consoleKey, "consoleKey1");
  // Without a setting a console server is verified strictly, while a destination's default in the
  // tests above is ANY.
  EXPECT_EQ(servers[0].verificationMode, NetworkConfiguration::STRICT);
  // An unchanged console server keeps its stored text.
  ASSERT_TRUE(agent.settings->save());
  // The text is compared across a second load and save, as for the destinations: an unchanged key
  // is not encrypted again under a new text.
  const std::string saved = treeValue(agent.lr.tree(), "VDQ", "VDQ1AuthKey");
  ASSERT_TRUE(agent.load());
  ASSERT_TRUE(agent.settings->save());
  EXPECT_EQ(treeValue(agent.lr.tree(), "VDQ", "VDQ1AuthKey"), saved);
}

TEST(AgentSettingsDestinations, PolicyKeysInTheOlderFormDecryptWithTheOlderKey) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}}));
  // The key comes from the policy source while the local tree has no destination. It was encrypted
  // with the fixed older key, so it can be read whatever agent key this agent has.
  agent.sgp.write(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination1SocketType", "3"},
      {"Network", "Destination1TLSAuthKey", AES256EncryptString("policyKey1", TEXT_TLS_AUTH_LEGACY_KEY, "")},
  }));
  ASSERT_TRUE(agent.load());
  const auto list = agent.settings->getDestinations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].network.authKey, "policyKey1");
  EXPECT_TRUE(list[0].network.unavailableReason.empty());
}

TEST(AgentSettingsDestinations, ConsoleKeyPlaceholderWhenNobodySetOne) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"VDQ", "VDQ1IP", "console.example"}}));
  ASSERT_TRUE(agent.load());
  // With no key set the getter returns the placeholder and not an empty text, so callers have to
  // ask isConsoleAuthKeyPlaceholder before they use it.
  EXPECT_EQ(agent.settings->getDecryptedAuthKey(), TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER);
  EXPECT_TRUE(agent.settings->isConsoleAuthKeyPlaceholder());
  // at() throws on an empty list, so a missing server fails the test instead of reading past the
  // end.
  EXPECT_FALSE(agent.settings->getVDQServers().at(0).unavailableReason.empty());
  EXPECT_TRUE(isPlaceholderPassphrase(TEXT_TLS_AUTH_KEY_PLACEHOLDER));
  // The lengths pin the two placeholder texts, so that an accidental edit of either constant is
  // noticed.
  EXPECT_EQ(TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER.size(), 32u);
  EXPECT_EQ(TEXT_TLS_AUTH_KEY_PLACEHOLDER.size(), 36u);
}

TEST(AgentSettingsDestinations, FirstStartDrawsAnAgentKeyOfItsOwn) {
  const std::string copied(64, 'B');
  // The console key below is encrypted under the copied agent key. This makes the replacement of
  // that key a real test, since the old one is needed to read what is stored.
  const std::string cipherKey = AES256DeriveSettingsKey(copied);
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Config", "AgentKey", copied},
      {"Config", "Installed", "0"},
      {"VDQ", "VDQ1IP", "console.example"},
      {"VDQ", "VDQ1AuthKey", AES256CipherAuth("consoleKey1", cipherKey, false).serialize()},
  }));
  ASSERT_TRUE(agent.load());
  // Installed was 0, so the load does not keep the agent key it finds but draws another, and then
  // marks the agent as installed.
  EXPECT_NE(agent.settings->getString("Config", "AgentKey"), copied);
  EXPECT_EQ(agent.settings->getDWORD("Config", "Installed"), 1u);
  // The load has to read the console key with the copied agent key before the new one takes over.
  // In the other order the stored text could no longer be decrypted.
  EXPECT_EQ(agent.settings->getDecryptedAuthKey(), "consoleKey1");
}

// The cipher constants of the token exchange come from the key material settings, whose defaults
// are the built-in values.
TEST(AgentSettingsDestinations, TokenExchangeConstantsAreTheKeyMaterialSettings) {
  const pt::ptree destination = makeTree({{"Network", "SyslogPriority", "5"},
                                          {"Network", "Destination1Host", "one.example"},
                                          {"Network", "Destination1SocketType", "3"}});
  {
    // The inner block ends the first agent before the second is made, so the overrides below meet
    // an agent that has loaded nothing before.
    WindowsAgent agent(destination);
    ASSERT_TRUE(agent.load());
    const auto exchange = agent.settings->getDestinations().at(0).network.tokenExchange;
    EXPECT_EQ(exchange.derivationConstant, TEXT_SILENT_EXPORT_KEY_CONSTANT) << "the silent-install export's constant";
    EXPECT_EQ(exchange.iv, TEXT_AES_DEFAULT_IV);
    EXPECT_EQ(exchange.associatedData, TEXT_AES_ASSOCIATED_DATA);
  }
  // The same destination is used again with the key material added, so any difference in the
  // exchange comes from these settings.
  pt::ptree local = destination;
  local.put("KeyMaterial.SilentExportKey", std::string(64, '1'));
  // The settings store's own constant is not the exchange's.
  local.put("KeyMaterial.DerivationConstant", std::string(64, '2'));
  local.put("KeyMaterial.DefaultIV", "00112233445566778899aabbccddeeff");
  local.put("KeyMaterial.AssociatedData", "OTHER");
  WindowsAgent agent(local);
  ASSERT_TRUE(agent.load());
  const auto exchange = agent.settings->getDestinations().at(0).network.tokenExchange;
  // The ones come from SilentExportKey and the twos from DerivationConstant, so the two values
  // show which setting the exchange has read.
  EXPECT_EQ(exchange.derivationConstant, std::string(64, '1'));
  EXPECT_EQ(exchange.iv, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(exchange.associatedData, "OTHER");
}

// The release verification key and salt are the program's own: under any name's case, from the
// local key, they are ignored with one WARNING each per load and stay in the source as they are;
// the other key material stays overridable.
TEST(AgentSettingsKeyMaterial, TheReleaseKeyAndSaltOfTheLocalKeyAreIgnoredWithAWarning) {
  // One name is in lower case and the other in the usual spelling, and a third, permitted setting
  // stands beside them to show that it still takes effect.
  pt::ptree local = makeTree({{"Network", "SyslogPriority", "5"}});
  local.put("KeyMaterial.releasepublickey", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n");
  local.put("KeyMaterial.ReleaseSalt", "12345678901234567890123456789");
  local.put("KeyMaterial.DerivationConstant", std::string(64, '2'));
  WindowsAgent agent(local);
  test::LogCapture log;
  ASSERT_TRUE(agent.load());
  for (const char* name : {"KeyMaterial.releasepublickey : ", "KeyMaterial.ReleaseSalt : "}) {
    const auto said = log.matching(name);
    // Exactly one message for each name in a load: a second would mean that the same value was
    // reported twice.
    ASSERT_EQ(said.size(), 1u) << name;
    EXPECT_EQ(said[0].severity, Severity::warning);
    EXPECT_NE(said[0].message.find("the release verification key and salt are the program's own"), std::string::npos)
        << said[0].message;
    EXPECT_NE(said[0].message.find("is ignored and kept as it is"), std::string::npos) << said[0].message;
    // The message names the setting but must not repeat its content, so the digits of the salt are
    // searched for.
    EXPECT_EQ(said[0].message.find("1234567890"), std::string::npos) << "the value is not shown";
  }
  EXPECT_FALSE(agent.settings->hasKey("KeyMaterial", "releasepublickey"));
  EXPECT_FALSE(agent.settings->hasKey("KeyMaterial", "ReleaseSalt"));
  // DerivationConstant is in the same section and is still taken from the local key, so the
  // refusal applies to the names and not to the section.
  EXPECT_EQ(agent.settings->getKeyMaterial(KeyMaterial::DerivationConstant), std::string(64, '2'));
  ASSERT_TRUE(agent.settings->save());
  // Ignored does not mean deleted: the save leaves the value in the source although the settings
  // do not know the key.
  EXPECT_EQ(treeValue(agent.lr.tree(), "KeyMaterial", "ReleaseSalt"), "12345678901234567890123456789");
}

TEST(AgentSettingsDestinations, HeartbeatOutputsAndQueueSizes) {
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Network", "Destination1Host", "one.example"},
      {"Network", "Destination2Host", "two.example"},
      {"Network", "Destination3Host", "three.example"},
      {"Network", "FileOutput1FileName", "C:\\out.log"},
      {"Config", "HeartBeat", "0"},
      {"Config", "HeartBeatFileExport", "1"},
      {"Config", "HeartBeatOutputPath", "C:\\Beats"},
  }));
  ASSERT_TRUE(agent.load());
  // With HeartBeat 0 there are no outputs for it unless the caller forces them, as the next line
  // does.
  EXPECT_TRUE(agent.settings->getHeartBeatDestinations(false).empty());
  const auto forced = agent.settings->getHeartBeatDestinations(true);
  // Three network destinations, the file output and the heartbeat's own file, which comes last.
  // The checks with back() rely on that order.
  ASSERT_EQ(forced.size(), 5u);
  EXPECT_EQ(forced.back().file.path, "C:\\Beats\\Windows-heartbeat.log");
  EXPECT_EQ(forced.back().format.type, OutputFormat::VELUN);
  EXPECT_FALSE(forced.back().rateLimits.enabled);
  EXPECT_EQ(forced.back().file.maxSizeMiB, 2048);
  // 10 MB of 16 KiB events, shared by the three network destinations.
  EXPECT_EQ(agent.settings->getCacheSizePerDestination(), 640u / 3);
  // The total is 10 * 1024 / 16 = 640 events. Divided by three it is 213, the remainder being
  // dropped, and the file output does not take part in the division.
  EXPECT_EQ(agent.settings->cacheSizeInEvents(10), 640u);
}

TEST(AgentSettingsIdentity, HeaderCarriesTheAgentsIdentityInOrder) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}}));
  // The second adapter adds a loopback address and a DHCP one, so the list of addresses has
  // something to leave out and something to add.
  agent.system.adapters.push_back({test::ADAPTER_B, true, {"127.0.0.1", "10.1.2.3"}});
  ASSERT_TRUE(agent.load());
  // The token is set after the load and before the header is asked for, so the header must read
  // the current value.
  agent.settings->setVDQToken("token-1");
  pt::ptree header;
  agent.settings->getIdentityHeader(header);
  std::vector<std::string> keys;
  // The names are collected as they stand in the tree, so the comparison covers their order as
  // well as their presence. A new entry in the header has to be added to the expected list at the
  // same place.
  for (const auto& [key, value] : header) keys.push_back(key);
  const std::vector<std::string> expected = {
      "name",          "vendor",         "os",        "type",       "hostname",     "version",
      "agentToken",    "staticName",     "agentID",   "configGroupID", "configGroupName", "masterConfigID",
      "masterConfigVersion", "VDQToken", "buildDate", "ips",        "WebPort",      "AccessKey",
      "Allow",         "features",       "supportedVersions"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(header.get<std::string>("vendor"), "KV");
  EXPECT_EQ(header.get<std::string>("os"), "AGENT_OS_WINDOWS");
  EXPECT_EQ(header.get<std::string>("hostname"), "agent.example.test");
  EXPECT_EQ(header.get<std::string>("agentToken"), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(header.get<std::string>("staticName"), "kv-agent-Windows-");
  EXPECT_EQ(header.get<std::string>("VDQToken"), "token-1");
  EXPECT_EQ(header.get<std::string>("WebPort"), "6161");
  std::vector<std::string> ips;
  for (const auto& [key, value] : header.get_child("ips")) ips.push_back(value.data());
  // The loopback address is left out, and the addresses of both adapters follow in the order of
  // the adapters.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5", "10.1.2.3"}));
  // supportedVersions is a list of ranges, each a pair of lowest and highest version. The first
  // range is checked by its two ends.
  const auto& range = header.get_child("supportedVersions").front().second;
  EXPECT_EQ(range.front().second.data(), "5.8.0");
  EXPECT_EQ(range.back().second.data(), "999.999.999");
  EXPECT_EQ(header.get_child("features").size(), 2u);
  // The date changes from build to build, so its length of ten characters is checked and not its
  // content.
  EXPECT_EQ(header.get<std::string>("buildDate").size(), 10u);
}

}  // namespace
}  // namespace Velun
