// What the Windows settings add: their keys after a load, the older cache sizes, the source rules
// of the status and objective sections, the event source identifier read from the registry, the
// status key, the module configurations they drive, copies and the two Windows helpers.
#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "agent_settings_test_support.h"
#include "settings/store/settings_layer.h"
#include "settings/agent/windows_utilities.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/sim/host/host_control.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

// Resets the simulated host before each test, so registry values written by one test are not there
// for the next.
class WindowsAgentConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }
};

// These values are worked out after the sources are merged, so they override what was loaded.
// Audit 0 switches off AuditAll and AdvancedAudit, CacheSizeM 20 gives a CacheSize of 20 * 64 =
// 1280, and the SyslogPriority of 5 is replaced by 8.
TEST_F(WindowsAgentConfigurationTest, ValuesDerivedAfterEveryLoad) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                               {"Config", "Audit", "0"},
                               {"Config", "AuditAll", "1"},
                               {"Config", "AdvancedAudit", "1"},
                               {"Network", "CacheSizeM", "20"},
                               {"Objective", "Objective1", "3\tLogon events\t4624"}}));
  ASSERT_TRUE(agent.load());
  EXPECT_EQ(agent.settings->getDWORD("Config", "AuditAll"), 0u);
  EXPECT_EQ(agent.settings->getDWORD("Config", "AdvancedAudit"), 0u);
  EXPECT_EQ(agent.settings->getDWORD("Network", "CacheSize"), 1280u);
  EXPECT_EQ(agent.settings->getDWORD("Network", "SyslogPriority"), 8u);
  // Parsed with the fixed priority: the same text after a save and another load.
  const std::string objective = "3,4,4,4,8,8,0,0,0,0\tLogon events\t4624";
  EXPECT_EQ(agent.settings->getString("Objective", "Objective1"), objective);
  ASSERT_TRUE(agent.settings->save());
  // The second load starts from the expanded text. It must come out unchanged, or the objective
  // would drift with every save.
  ASSERT_TRUE(agent.load());
  EXPECT_EQ(agent.settings->getString("Objective", "Objective1"), objective);
  EXPECT_EQ(agent.settings->getDWORD("Network", "SyslogPriority"), 8u);
}

TEST_F(WindowsAgentConfigurationTest, OlderCacheSizeBecomesTheEventLogCacheSize) {
  // An older size of 20 is carried over to the event log cache, while 2000 is not and gives 5. In
  // both cases CacheSizeM itself ends at 10.
  for (const auto& [older, eventLog] : {std::pair{"20", 20u}, std::pair{"2000", 5u}}) {
    WindowsAgent agent(makeTree({{"Network", "Destination", "collector.example"}, {"Network", "CacheSizeM", older}}));
    ASSERT_TRUE(agent.load());
    EXPECT_EQ(agent.settings->getDWORD("Network", "CacheSizeEventLog"), eventLog) << older;
    EXPECT_EQ(agent.settings->getDWORD("Network", "CacheSizeM"), 10u);
  }
}

// A key that a higher layer does not hold keeps the value of a lower one, although the agent's
// schema and the Windows additions both check it in every layer.
TEST_F(WindowsAgentConfigurationTest, ALayerWithoutAValueNeverHidesALowerOnesValue) {
  // Three shapes of the higher layer, none with a WebPort: recognisable by its SyslogPriority, the
  // same with one more value, and one with that other value alone.
  for (const auto& remote : {makeTree({{"Network", "SyslogPriority", "5"}}),
                             makeTree({{"Network", "SyslogPriority", "5"}, {"Config", "HeartBeat", "5"}}),
                             makeTree({{"Config", "HeartBeat", "5"}})}) {
    WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"Remote", "WebPort", "38262"}}));
    agent.remote.write(remote);
    ASSERT_TRUE(agent.load());
    // WebPort has a default of 6161. If checking the remote layer wrote that default into it, the
    // local 38262 would be hidden.
    EXPECT_EQ(agent.settings->getDWORD("Remote", "WebPort"), 38262u);
    // The source is checked as well as the value, since a copy of the value in a higher layer
    // would give the right number from the wrong place.
    EXPECT_EQ(agent.settings->getKeySource("Remote", "WebPort"), SOURCE_LR);
  }
}

// The console's token for the agent is a secret like the keys: masked in the listing of a load
// and in every dump of the settings, at every level.
TEST_F(WindowsAgentConfigurationTest, TheConsoleTokenIsMaskedInEveryListing) {
  const std::string token = "console-token-5e1c";
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"State", "VDEXToken", token}}));
  // The capture starts before the load because the listing is written during it.
  test::LogCapture log;
  ASSERT_TRUE(agent.load());
  // Masking concerns listings only: the getter still returns the real token.
  ASSERT_EQ(agent.settings->getVDQToken(), token);
  // Must hold before the search below means anything. Without a listing in the log, the token
  // would be absent from it in any case.
  ASSERT_TRUE(log.contains("Loaded Settings:"));
  EXPECT_TRUE(log.contains("State.VDEXToken  = \"****\""));
  const std::string dump = agent.settings->dumpTree(makeTree({{"State", "VDEXToken", token}}));
  EXPECT_NE(dump.find("\"****\""), std::string::npos) << dump;
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
  EXPECT_EQ(dump.find(token), std::string::npos) << dump;
  // The free function is checked by itself, since it prints a tree without a settings object and
  // has to mask the token too.
  EXPECT_EQ(ptreeToString(makeTree({{"State", "VDEXToken", token}}), 0).find(token), std::string::npos);
}

// The Windows settings with their protected hooks in reach.
class ProbedConfiguration : public WindowsAgentConfiguration {
 public:
  using WindowsAgentConfiguration::acceptSourceValue;
  using WindowsAgentConfiguration::WindowsAgentConfiguration;
};

// Asks the hook directly instead of loading. The entries carry nothing but a name, so the answers
// rest on the section, the key and the name of the source.
TEST_F(WindowsAgentConfigurationTest, StatusValuesComeOnlyFromTheLocalKey) {
  test::FakeSystem system;
  ProbedConfiguration settings(&system);
  SettingsSourceEntry remote;
  remote.name = SOURCE_REMOTE;
  SettingsSourceEntry local;
  local.name = SOURCE_LR;
  EXPECT_FALSE(settings.acceptSourceValue("Status", "Security", remote));
  EXPECT_TRUE(settings.acceptSourceValue("Status", "Security", local));
  // Single keys outside the Status section follow the same rule: a token, an address or a cache
  // size of this host must not come from the remote source.
  EXPECT_FALSE(settings.acceptSourceValue("State", "VDEXToken", remote));
  EXPECT_FALSE(settings.acceptSourceValue("Config", "HostIP", remote));
  EXPECT_FALSE(settings.acceptSourceValue("Network", "CacheSize", remote));
}

// Once a policy has supplied an objective, the local objectives after it in name order are left
// out; one before it stays.
TEST_F(WindowsAgentConfigurationTest, PolicyObjectivesLeaveOutTheLocalOnesAfterThem) {
  // The local source holds objectives 1 and 3 and the policy holds 2, so the policy's objective
  // falls between them in name order.
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                               {"Objective", "Objective1", "1,4,4,4,3,3,0,0,0,0\tlocal one"},
                               {"Objective", "Objective3", "1,4,4,4,3,3,0,0,0,0\tlocal three"}}));
  agent.agp.write(makeTree({{"Network", "SyslogPriority", "5"},
                            {"Objective", "Objective2", "2,4,4,4,5,5,0,0,0,0\tpolicy two"}}));
  ASSERT_TRUE(agent.load());
  // The flag tells that a local objective was left out, here Objective3.
  EXPECT_TRUE(agent.settings->hasIgnoredLocalAuditPolicies());
  EXPECT_EQ(agent.settings->getKeySource("Objective", "Objective1"), "LR");
  EXPECT_FALSE(agent.settings->hasKey("Objective", "Objective3"));
  EXPECT_EQ(agent.settings->getKeySource("Objective", "Objective2"), "AGP");
  ASSERT_TRUE(agent.settings->save());
  // The save leaves the surviving local objective in its own source with its text unchanged.
  EXPECT_EQ(test::treeValue(agent.lr.tree(), "Objective", "Objective1"), "1,4,4,4,3,3,0,0,0,0\tlocal one");
}

// A value written into the simulated registry as an administrator would.
void setRegistryText(const std::string& path, const std::string& name, const std::u16string& text,
                     win::HKEY root = win::HKEY_LOCAL_MACHINE) {
  // The handle closes itself when the helper returns, also when an assertion leaves it early. Such
  // an assertion ends only this helper and not the calling test.
  win::UniqueHkey key;
  ASSERT_EQ(win::ERROR_SUCCESS,
            win::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  // The data of a REG_SZ value includes its terminating NUL and its size is given in bytes.
  // "user-7" is 6 characters plus the NUL, so 7 units of 2 bytes make 14.
  const std::u16string data = text + u'\0';
  ASSERT_EQ(win::ERROR_SUCCESS,
            win::RegSetValueExW(key.get(), utf8ToWide(name).c_str(), 0, win::REG_SZ,
                                reinterpret_cast<const win::BYTE*>(data.data()),
                                static_cast<win::DWORD>(data.size() * sizeof(char16_t))));
}

// Writes values below several roots, then lets an agent resolve one path per case and compares the
// value, the sanitised flag and the error text.
TEST_F(WindowsAgentConfigurationTest, EventSourceIdentifierFromARegistryValue) {
  // The spaces and the '#' are each replaced by an underscore, so this text comes back as
  // "web_server__1" and is marked as sanitised.
  setRegistryText("SOFTWARE\\Vendor", "Identifier", u"web server #1");
  // Written as the host's administrator would: the policy keys are not the agent's to write.
  win::sim::setHostControl(true);
  setRegistryText("Software\\Vendor", "Identifier", u"user-7", win::HKEY_CURRENT_USER);
  // The agent's own keys: a name and secrets.
  setRegistryText("SOFTWARE\\Kovarent\\AuditService\\Config", "Clientname", u"shop-7");
  // This secret lies in the same key as the Clientname above, which may be read. The refusal thus
  // has to depend on the value's name and not on the key alone.
  setRegistryText("SOFTWARE\\Kovarent\\AuditService\\Config", "AgentKey", std::u16string(64, u'A'));
  setRegistryText("SOFTWARE\\Policies\\Kovarent\\AuditService\\5.0.0.0\\Network", "Destination1TLSAuthKey",
                  u"0123456789ABCDEF");
  setRegistryText("SOFTWARE\\WOW6432Node\\Kovarent\\AuditService\\Config", "AgentKey", std::u16string(64, u'B'));
  // Switched off again before the cases run, so that the agent reads with its ordinary rights.
  win::sim::setHostControl(false);
  const char* ownSecret = "The agent's own secret values are not read.";
  // The member errorEnd is compared with the end of the error text only, as the text may begin
  // with other words. An empty one accepts any text. The refused paths include one in lower case,
  // because registry names ignore case, and the copies below WOW6432Node and Policies.
  const struct {
    const char* path;
    const char* value;
    bool sanitised;
    const char* errorEnd;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Identifier", "web_server__1", true, ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing\\Identifier", "", false, "Windows registry path not found."},
      {" \r\n ", "", false, ""},
      // Any root is read; a path that names none is looked up below HKEY_LOCAL_MACHINE.
      {"HKEY_CURRENT_USER\\Software\\Vendor\\Identifier", "user-7", false, ""},
      {"HKEY_USERS\\Missing\\Identifier", "", false, "Windows registry path not found."},
      {"HKCU\\Software\\Vendor\\Identifier", "", false, "Windows registry path not found."},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\AuditService\\Config\\Clientname", "shop-7", false, ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\AuditService\\Config\\AgentKey", "", false, ownSecret},
      {"HKEY_LOCAL_MACHINE\\software\\kovarent\\auditservice\\config\\agentkey", "", false, ownSecret},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Kovarent\\AuditService\\Config\\AgentKey", "", false, ownSecret},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kovarent\\AuditService\\5.0.0.0\\Network\\Destination1TLSAuthKey", "",
       false, ownSecret},
  };
  for (const auto& c : cases) {
    // Type 2 selects the registry path as the kind of identifier, see REGISTRY_PATH below.
    WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"Config", "EventSourceIdType", "2"}}));
    ASSERT_TRUE(agent.load());
    // The console's setter bypasses the schema: the record's own check still applies.
    agent.settings->setEventSourceId(c.path);
    const EventSourceIdSettings record = agent.settings->getEventSourceIdSettings();
    EXPECT_EQ(record.type, EventSourceIdSettings::REGISTRY_PATH);
    EXPECT_EQ(record.value, c.value) << c.path;
    EXPECT_EQ(record.sanitised, c.sanitised) << c.path;
    const std::string error = record.errorText;
    // The length is tested first. With a shorter error text the subtraction would wrap around and
    // compare would throw out_of_range.
    EXPECT_TRUE(error.size() >= std::strlen(c.errorEnd) &&
                error.compare(error.size() - std::strlen(c.errorEnd), std::string::npos, c.errorEnd) == 0)
        << c.path << ": " << error;
    std::string value;
    // Returns true for an unresolved path as well. The caller then gets an empty value, and the
    // reason is only in the record's error text.
    EXPECT_TRUE(agent.settings->getEventSourceId(value));
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(WindowsAgentConfigurationTest, InvalidEventSourceTypeClearsTheIdentifier) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"Config", "EventSourceIdText", "shop-7"}}));
  ASSERT_TRUE(agent.load());
  // Type 1 takes the identifier from EventSourceIdText.
  agent.settings->setEventSourceIdType(1);
  std::string value;
  EXPECT_TRUE(agent.settings->getEventSourceId(value));
  EXPECT_EQ(value, "shop-7");
  test::LogCapture log;
  agent.settings->setEventSourceIdType(7);
  EXPECT_TRUE(log.contains("Invalid Event Source ID Type. Clearing event source Id"));
  // The variable still holds "shop-7" from the call above, so the empty text afterwards shows that
  // the getter overwrites it even when it returns false.
  EXPECT_FALSE(agent.settings->getEventSourceId(value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(eventSourceIdTypeNames().at(2), "Registry Path");
}

TEST_F(WindowsAgentConfigurationTest, StatusKeyHoldsReadingPositions) {
  // The status values are written and read before any load, so they do not depend on the merged
  // settings.
  WindowsAgent agent;
  EXPECT_TRUE(agent.settings->setStatusString("Security", "<BookmarkList/>"));
  EXPECT_TRUE(agent.settings->setStatusDword("Application", 42));
  EXPECT_EQ(agent.settings->getStatusString("Security"), "<BookmarkList/>");
  EXPECT_EQ(agent.settings->getStatusDword("Application"), 42u);
  EXPECT_EQ(agent.settings->getStatusDword("Missing"), 0u);
  // A value read as the wrong type gives the empty text or 0, the same as a missing one, and does
  // not throw.
  EXPECT_EQ(agent.settings->getStatusString("Application"), "");
  EXPECT_EQ(agent.settings->getStatusDword("Security"), 0u);
  // Saves never touch the status key.
  ASSERT_TRUE(agent.load());
  ASSERT_TRUE(agent.settings->save());
  EXPECT_EQ(agent.settings->getStatusString("Security"), "<BookmarkList/>");
}

// A module that records how the settings drive it and refuses one key.
class RecordingModule : public AgentModule::Configuration {
 public:
  void clear(const Lock&) override { calls.push_back("clear"); }
  void load(const Settings::Lock& lock, const ModuleLock&) override {
    calls.push_back("load");
    // Notes whether the caller holds the store's lock while the module loads. The test checks it
    // afterwards.
    storeLocked = lock.owns_lock();
  }
  void reload(const Settings::Lock&, const ModuleLock&) override { calls.push_back("reload"); }
  std::uint32_t getVersion() const override { return 5000; }
  bool onSettingChanged(const ModuleLock&, const std::string& section, const std::string&,
                        const std::string&) override {
    // Returning false refuses a setting. Only those of LogAudit are refused, so Filter shows the
    // accepted case.
    return section != "LogAudit";
  }
  void validate(std::uint32_t, SettingsLayer& layer) override {
    // Both sections are accepted here. That LogAudit is gone after a load is then due to
    // onSettingChanged alone.
    calls.push_back("validate");
    layer.acceptSection("LogAudit");
    layer.acceptSection("Filter");
  }
  void upgrade(std::uint32_t, SettingsLayer&) override { calls.push_back("upgrade"); }
  std::shared_ptr<AgentModule::Configuration> clone() const override {
    // The copy starts with an empty list of calls, so the calls recorded by the original stay its
    // own.
    auto copy = std::make_shared<RecordingModule>();
    copy->cloned = true;
    return copy;
  }

  std::vector<std::string> calls;
  bool storeLocked = false;
  bool cloned = false;
};

TEST_F(WindowsAgentConfigurationTest, ModuleConfigurationsTakePartInLoadSaveAndCopies) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                               {"LogAudit", "Log1", "refused"},
                               {"Filter", "Filter1", "taken"}}));
  auto module = std::make_shared<RecordingModule>();
  // Registered before the load, since the load is what offers the module its settings.
  agent.settings->addModuleConfiguration("LogAudit", module);
  ASSERT_TRUE(agent.load());
  // The three empty policy sources have no layout to check, but are still offered for upgrade.
  EXPECT_EQ(module->calls,
            (std::vector<std::string>{"clear", "upgrade", "upgrade", "upgrade", "validate", "upgrade", "load"}));
  EXPECT_TRUE(module->storeLocked);
  // The only key of the section was refused, so the section itself does not exist in the loaded
  // settings.
  EXPECT_FALSE(agent.settings->hasSection("LogAudit"));
  EXPECT_EQ(agent.settings->getString("Filter", "Filter1"), "taken");
  ASSERT_TRUE(agent.settings->save());
  // A save ends by telling the modules to reload, so that they follow the settings as saved.
  EXPECT_EQ(module->calls.back(), "reload");

  const std::unique_ptr<Settings> copy = agent.settings->clone();
  // The copy is handed out as the base type. The cast checks that it is still the Windows
  // configuration and not a copy of its base part.
  ASSERT_NE(dynamic_cast<WindowsAgentConfiguration*>(copy.get()), nullptr);
  EXPECT_TRUE(copy->compare(*agent.settings));
  // A change to the copy must not reach the original, so the two may share no values.
  copy->setString("Config", "Clientname", "changed");
  EXPECT_FALSE(copy->compare(*agent.settings));
  EXPECT_EQ(agent.settings->getString("Config", "Clientname"), "");
}

TEST(WindowsUtilities, SidTextAndVersion) {
  EXPECT_TRUE(IsWindowsVersionAbove4());
  // The second text has an authority that does not fit in 32 bits, which is written in hexadecimal
  // with all twelve digits.
  for (const auto& [text, rendered] :
       {std::pair{"S-1-5-32-544", "S-1-5-32-544"}, std::pair{"S-1-0x010203040506-7", "S-1-0x010203040506-7"}}) {
    win::PSID sid = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA(text, &sid)) << text;
    char buffer[128];
    // The length goes in as the size of the buffer and can come back changed, so it is set anew
    // for each text.
    win::DWORD length = sizeof buffer;
    EXPECT_TRUE(SidToString(sid, buffer, &length));
    EXPECT_STREQ(buffer, rendered);
    // The conversion allocates the SID with LocalAlloc, so the caller has to free it with
    // LocalFree.
    win::LocalFree(sid);
  }
  win::PSID sid = nullptr;
  ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-32-544", &sid));
  char buffer[64];
  // 52 is the smallest length accepted for this SID, although its text needs only 12 characters
  // and a NUL. The function asks for an upper estimate: 51 fails, and the needed 52 is written
  // back.
  win::DWORD length = 52;
  EXPECT_TRUE(SidToString(sid, buffer, &length));
  length = 51;
  EXPECT_FALSE(SidToString(sid, buffer, &length));
  EXPECT_EQ(length, 52u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  win::LocalFree(sid);
}

TEST(WindowsUtilities, EnvironmentTextsExpandWhateverTheirLength) {
  EXPECT_EQ(expandEnvironmentText("%SystemRoot%\\Logs\\"), "C:\\Windows\\Logs\\");
  // Longer than the first buffer: the expansion asks for the size and tries again.
  const std::string longValue(400, 'x');
  ASSERT_TRUE(win::SetEnvironmentVariableA("VELUN_LONG_TEST_VALUE", longValue.c_str()));
  EXPECT_EQ(expandEnvironmentText("C:\\%VELUN_LONG_TEST_VALUE%\\end"), "C:\\" + longValue + "\\end");
  // A null value deletes the variable. This test does not use the fixture that resets the host, so
  // it has to tidy up itself.
  win::SetEnvironmentVariableA("VELUN_LONG_TEST_VALUE", nullptr);
  // An unknown variable stays in the text with its percent signs and is not replaced by nothing.
  EXPECT_EQ(expandEnvironmentText("%NOT_SET_ANYWHERE%"), "%NOT_SET_ANYWHERE%");
}

}  // namespace
}  // namespace Velun
