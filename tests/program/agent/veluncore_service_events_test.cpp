// Delivered events (reading positions and the latest-event buffers), configurations received
// from the management console, and the one-time import of the older agent's settings.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agent_service_fixture.h"
#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/readers/windows_agent_event.h"
#include "fim/file_event.h"
#include "events/queues/event_cache.h"
#include "events/rendering/heartbeat_event.h"
#include "events/queues/queue.h"
#include "platform/common/version.h"
#include "platform/win_registry.h"
#include "remote/zorv_handler.h"
#include "../../support/log_capture.h"
#include "settings/store/key_material.h"
#include "settings/store/registry_source.h"
#include "win/error.h"
#include "win/sim/host/faults.h"
#include "../../support/log_capture.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
namespace pt = boost::property_tree;

const std::string REMOTE_KEY = "SOFTWARE\\Kovarent\\AuditService-Remote";
const std::string OLDER_KEY = "SOFTWARE\\Kovarent\\Lumbra";

std::shared_ptr<WindowsAgentEvent> recordWithPosition(const std::string& bookmark) {
  auto event = std::make_shared<WindowsAgentEvent>();
  WindowsAgentEvent::Fields fields;
  fields.eventId = 4624;
  fields.logName = "Security";
  fields.message = "An account was successfully logged on.";
  event->setFields(fields);
  event->setWideNames(u"LOG_TYPE_SECURITY", std::u16string(bookmark.begin(), bookmark.end()));
  return event;
}

pt::ptree readKey(const std::string& path) {
  pt::ptree tree;
  RegistrySource(path).read(tree, READ_ALL);
  return tree;
}

class VeluncoreEventsTest : public test::AgentServiceTest {};

// The position of a record moves only once every network destination that took it has it: one
// destination delivering is not enough.
TEST_F(VeluncoreEventsTest, ARecordsPositionIsSavedOnceEveryDestinationDeliveredIt) {
  key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
  key.set(SECTION_NETWORK, "Destination1Port", 9u);
  key.set(SECTION_NETWORK, "Destination2Host", "127.0.0.1");
  key.set(SECTION_NETWORK, "Destination2Port", 10u);
  ASSERT_TRUE(key.write());
  auto record = recordWithPosition("bookmark-7");
  // The service thread goes on passing until TearDown stops it, after this body has returned:
  // the pass callback owns what it touches rather than pointing into this frame.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  reader->onPass = [record, sent](const auto& send) {
    if (!sent->exchange(true)) send(record);
  };
  destinations->setStartAvailable(false);
  auto& service = makeService();
  startRun();
  auto first = destinations->waitFor("UDP:127.0.0.1:9", 10s);
  auto second = destinations->waitFor("UDP:127.0.0.1:10", 10s);
  ASSERT_TRUE(first && second);
  first->setAvailable(true);
  ASSERT_TRUE(first->waitForLines(1, 10s));
  // The first destination has it; the second owes it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(settings->getStatusString("LOG_TYPE_SECURITY"), "");
  second->setAvailable(true);
  ASSERT_TRUE(second->waitForLines(1, 10s));
  ASSERT_TRUE(test::waitUntil([&] { return settings->getStatusString("LOG_TYPE_SECURITY") == "bookmark-7"; }));
  // The buffer entry follows the save on the destination manager's thread.
  std::vector<std::shared_ptr<WindowsAgentEvent>> latest;
  ASSERT_TRUE(test::waitUntil([&] {
    latest = readEventBuffer<WindowsAgentEvent>(service.getEventBuffers(), TEXT_MODULE_EVENTLOG);
    return !latest.empty();
  }));
  ASSERT_EQ(latest.size(), 1u) << "one record, one entry, however many destinations";
  EXPECT_EQ(latest.front(), record);
}

TEST_F(VeluncoreEventsTest, ADeliveredEventEntersTheBufferOfItsKindOnly) {
  auto& service = makeService();
  ASSERT_TRUE(service.OnInit());
  const auto record = recordWithPosition("b-1");
  const auto heartBeat = std::make_shared<HeartBeatEvent>("10.0.0.5", "HeartBeat", "Windows", "5.8.1", "Mark");
  // Reported twice (two destinations one after the other): saved twice, kept once.
  service.onQueueEvent(nullptr, record, Queue::SENT);
  service.onQueueEvent(nullptr, record, Queue::SENT);
  service.onQueueEvent(nullptr, heartBeat, Queue::SENT);
  // Not sent yet: nothing moves.
  service.onQueueEvent(nullptr, recordWithPosition("b-2"), Queue::RATE_LIMITED);
  EXPECT_EQ(reader->bookmarkSaves.load(), 2);
  EXPECT_EQ(settings->getStatusString("LOG_TYPE_SECURITY"), "b-1");
  const auto& buffers = service.getEventBuffers();
  EXPECT_EQ(readEventBuffer<WindowsAgentEvent>(buffers, TEXT_MODULE_EVENTLOG).size(), 1u);
  EXPECT_TRUE(readEventBuffer<FIM::FileEvent>(buffers, TEXT_MODULE_FIM).empty());
  // Without its buffer a record still moves its position.
  service.getEventBuffers().erase(TEXT_MODULE_EVENTLOG);
  service.onQueueEvent(nullptr, recordWithPosition("b-3"), Queue::SENT);
  // Saves of one log are spaced out: this one waits for the reader's next flush.
  service.getCore()->FlushBookmarks(true);
  EXPECT_EQ(settings->getStatusString("LOG_TYPE_SECURITY"), "b-3");
  service.shutdownService();
}

// The latest-event buffer lets its oldest event go on the destination's thread: the event goes
// back to the queue's producers to release, like the queue's own delivered events, so that the
// memory a reader made is freed on the reader's thread.
TEST_F(VeluncoreEventsTest, AnEventTheLatestBufferLetsGoIsLeftToTheProducersToRelease) {
  auto& service = makeService();
  ASSERT_TRUE(service.OnInit());
  auto* buffer = findEventBuffer<WindowsAgentEvent>(service.getEventBuffers(), TEXT_MODULE_EVENTLOG);
  ASSERT_NE(buffer, nullptr);
  ASSERT_GT(buffer->capacity(), 0u);
  DestinationConfiguration destination;
  const auto queue = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 8, destination);
  std::weak_ptr<WindowsAgentEvent> oldest;
  for (std::size_t i = 0; i <= buffer->capacity(); ++i) {
    const auto record = recordWithPosition("c-" + std::to_string(i));
    if (i == 0) oldest = record;
    service.onQueueEvent(queue, record, Queue::SENT);
  }
  EXPECT_EQ(readEventBuffer<WindowsAgentEvent>(service.getEventBuffers(), TEXT_MODULE_EVENTLOG).size(),
            buffer->capacity());
  EXPECT_FALSE(oldest.expired()) << "released on the destination's thread";
  service.shutdownService();
}

// Only what was received goes into the remote key: the defaults of the keys the console did not
// send would otherwise outrank every policy and local value.
TEST_F(VeluncoreEventsTest, AReceivedConfigurationWritesOnlyItsOwnKeysIntoTheRemoteKey) {
  auto& service = makeService();
  pt::ptree received;
  received.put("Config.HeartBeat", "5");
  received.put("Network.Destination1Host", "collector.example");
  const auto errors = service.applyRemoteConfiguration(received, Version());
  EXPECT_TRUE(errors.empty());
  const auto stored = readKey(REMOTE_KEY);
  std::vector<std::string> paths;
  for (const auto& [section, keys] : stored) {
    for (const auto& [name, value] : keys) paths.push_back(section + "." + name + "=" + value.data());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"Config.HeartBeat=5", "Network.Destination1Host=collector.example"}));
  // The live settings are not touched.
  EXPECT_EQ(settings->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT), 0u);
}

// The key material is the machine's own. A received configuration cannot bring key material (a
// release key and salt least of all: whoever sends configurations could then sign the releases it
// has the agent install). The remote key stores none, and key material found there all the same
// is not taken.
TEST_F(VeluncoreEventsTest, AReceivedConfigurationCannotSetTheKeyMaterial) {
  auto& service = makeService();
  const std::string foreignKey = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQc=\n-----END PUBLIC KEY-----\n";
  const std::string foreignSalt = "12345678901234567890123456789";
  pt::ptree received;
  received.put("Config.HeartBeat", "5");
  received.put("KeyMaterial.ReleasePublicKey", foreignKey);
  received.put("KeyMaterial.ReleaseSalt", foreignSalt);
  service.applyRemoteConfiguration(received, Version());
  const auto stored = readKey(REMOTE_KEY);
  EXPECT_TRUE(stored.get_child_optional("Config.HeartBeat"));
  EXPECT_FALSE(stored.get_child_optional("KeyMaterial")) << "the remote key holds key material";

  pt::ptree written = stored;
  written.put("KeyMaterial.DerivationConstant", std::string(64, '1'));
  RegistrySource remoteKey(REMOTE_KEY, 1);
  ASSERT_TRUE(remoteKey.write(written));
  WindowsAgentConfiguration layered(&system);
  layered.addSource(1, &remoteKey, SOURCE_REMOTE, 5000);
  layered.addSource(4, &local, SOURCE_LR, 0);
  ASSERT_TRUE(layered.load());
  EXPECT_EQ(layered.getDWORD(SECTION_CONFIG, KEY_HEART_BEAT), 5u);
  EXPECT_EQ(layered.getKeyMaterial(KeyMaterial::DerivationConstant),
            *keyMaterialSetting(KeyMaterial::DerivationConstant).builtIn);
}

// The console client's apply, called as its configuration pull calls it.
class ApplyingClient : public ZorvHandler {
 public:
  using ZorvHandler::ZorvHandler;
  using ZorvHandler::applyConfiguration;
};

// A configuration that cannot be imported failed as a whole: the console hears code 16, which
// the settings keep too, and the remote key keeps what it held.
TEST_F(VeluncoreEventsTest, AConfigurationThatCannotBeImportedFailsAndLeavesTheRemoteKeyAlone) {
  auto& service = makeService();
  ApplyingClient client(service, *settings);
  pt::ptree first;
  first.put("Config.HeartBeat", "5");
  ASSERT_TRUE(client.applyConfiguration(Version(), first).applied);
  // A section name that could stand for another one is refused as a whole.
  pt::ptree refused;
  refused.put_child(pt::ptree::path_type("Con\x01" "fig/HeartBeat", '/'), pt::ptree("9"));
  test::LogCapture log;
  const ConfigApplyResult result = client.applyConfiguration(Version(), refused);
  EXPECT_FALSE(result.applied);
  ASSERT_FALSE(result.errors.empty());
  EXPECT_EQ(result.errors.back().code, ConfigError::OTHER);
  const auto recorded = settings->getConfigErrors();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back().code, ConfigError::OTHER);
  EXPECT_TRUE(log.contains("Failed to update configuration."));
  EXPECT_FALSE(log.contains("The received configuration is not valid"));
  EXPECT_FALSE(log.contains("Some of the received configuration settings could not be applied"));
  EXPECT_EQ(readKey(REMOTE_KEY).get<std::string>("Config.HeartBeat", ""), "5");
}

// The integrity and log directives a configuration carries are checked as a start checks them:
// the valid ones are stored in the remote key; one the module refuses (in its form, or in what
// the start's parse reads, such as a schedule that cannot run) is not, and the console's
// acknowledgement names it and why.
TEST_F(VeluncoreEventsTest, AReceivedDirectiveTheModuleRefusesIsNotStoredAndTheConsoleHearsOfIt) {
  auto& service = makeService();
  ApplyingClient client(service, *settings);
  const std::string valid = "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=@hourly,dirfilter=\"C:\\ok\","
                            "filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=0000000a-0000-4000-8000-000000000001";
  std::string unreadableSchedule = valid;
  unreadableSchedule.replace(unreadableSchedule.find("@hourly"), 7, "CRON(99 * * * *)");
  unreadableSchedule.back() = '2';
  const std::string watch = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"C:\\logs\""
                            "filefilter=\"*.log\"features=0state=1uuid=u1";
  std::string refusedWatch = watch;
  refusedWatch.replace(refusedWatch.find("watchval=\"1\""), 12, "watchval=\"abc\"");
  const struct {
    const char* path;
    std::string value;
    const char* reason;  // the start of the reason the acknowledgement carries
  } refused[] = {
      {"FIM.FIM2", "type=7,alg=1,no directive", "type=7 is neither a file (0) nor a registry (1) directive"},
      {"FIM.FIM3", unreadableSchedule, "the schedule CRON(99 * * * *) is not valid"},
      {"Log.Log2", refusedWatch, "watchval \"abc\": "},
  };
  pt::ptree received;
  received.put("FIM.FIM1", valid);
  received.put("Log.Log1", watch);
  for (const auto& r : refused) received.put(r.path, r.value);
  test::LogCapture log;
  const ConfigApplyResult result = client.applyConfiguration(Version(), received);
  EXPECT_FALSE(result.applied);
  ASSERT_EQ(result.errors.size(), std::size(refused));
  const auto stored = readKey(REMOTE_KEY);
  EXPECT_EQ(stored.get<std::string>("FIM.FIM1", ""), valid);
  EXPECT_EQ(stored.get<std::string>("Log.Log1", ""), watch);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    const auto named = std::find_if(result.errors.begin(), result.errors.end(),
                                    [&](const ConfigError& error) { return error.key == r.path; });
    ASSERT_NE(named, result.errors.end());
    EXPECT_EQ(named->reason.rfind(r.reason, 0), 0u) << named->reason;
    EXPECT_EQ(stored.get<std::string>(r.path, "<missing>"), "<missing>");
  }
  EXPECT_EQ(log.matching("Log.Log2 : watchval \"abc\": ").size(), 1u);
  EXPECT_EQ(log.matching("(FIM3: the schedule CRON(99 * * * *) is not valid").size(), 1u);
  // A configuration whose directives are all valid is applied.
  pt::ptree mended;
  mended.put("FIM.FIM1", valid);
  EXPECT_TRUE(client.applyConfiguration(Version(), mended).applied);
}

// A received configuration is checked as a start checks it, and what it cannot set is named to
// the console and in the log, and not stored: the agent's own key (the secrets of the run are
// sealed under it), a console password that is no password record, a destination's value
// without its host, a value that fails its check (not even as the default put in its place,
// which would outrank the local value). What is valid beside them is stored.
TEST_F(VeluncoreEventsTest, WhatAReceivedConfigurationCannotSetIsNamedAndNotStored) {
  auto& service = makeService();
  ApplyingClient client(service, *settings);
  const std::string foreignAgentKey(64, 'A');
  const struct {
    const char* path;
    std::string value;
    const char* reason;  // the start of the reason the acknowledgement and the log give
  } refused[] = {
      {"Config.AgentKey", foreignAgentKey, "a received configuration never sets the agent's own key"},
      {"Remote.AccessKeyAuth", "a password in clear", "PasswordAuthStringValidator::validate: Invalid password auth string"},
      {"Network.Destination1Port", "6514",
       "a destination's value is taken only beside its Host, Network.Destination1Host, in the same configuration"},
      {"Network.CheckTime", "5", "Number not in bounds"},
  };
  pt::ptree received;
  received.put("Config.HeartBeat", "5");
  for (const auto& r : refused) received.put(r.path, r.value);
  test::LogCapture log;
  const ConfigApplyResult result = client.applyConfiguration(Version(), received);
  EXPECT_FALSE(result.applied);
  EXPECT_TRUE(result.stored);
  EXPECT_EQ(result.errors.size(), std::size(refused));
  const auto stored = readKey(REMOTE_KEY);
  EXPECT_EQ(stored.get<std::string>("Config.HeartBeat", ""), "5");
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    const auto named = std::find_if(result.errors.begin(), result.errors.end(),
                                    [&](const ConfigError& error) { return error.key == r.path; });
    EXPECT_NE(named, result.errors.end()) << "not named";
    if (named != result.errors.end()) {
      EXPECT_EQ(named->reason.rfind(r.reason, 0), 0u) << named->reason;
    }
    EXPECT_EQ(stored.get<std::string>(r.path, "<missing>"), "<missing>");
    EXPECT_GE(log.matching(r.path).size(), 1u);
  }
  // Neither secret is shown, to the console or in the log.
  for (const std::string& secret : {foreignAgentKey, std::string("a password in clear")}) {
    for (const auto& error : result.errors) EXPECT_EQ(error.reason.find(secret), std::string::npos) << error.reason;
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }
}

class LumbraImportTest : public test::AgentServiceTest {
 protected:
  void olderAgentHas(const std::string& section, const std::string& name, const std::string& value) {
    pt::ptree tree = readKey(OLDER_KEY);
    tree.put(pt::ptree::path_type(section + "/" + name, '/'), value);
    ASSERT_TRUE(RegistrySource(OLDER_KEY).write(tree));
  }
  // The service with the settings loaded, as the main loop has them at its check.
  CVeluncoreService& loaded(const std::string& program = "C:\\Program Files\\Velun\\velun.exe") {
    EXPECT_TRUE(key.write());
    auto& s = makeService();
    CVeluncoreServiceTestAccess::setProgramPath(s, program);
    EXPECT_TRUE(settings->load());
    return s;
  }
  std::string local(const std::string& section, const std::string& name) { return key.value(section, name); }
};

TEST_F(LumbraImportTest, TheImportRunsOnlyWhenAskedForNotDoneAndTheOlderAgentIsThere) {
  struct Case {
    const char* name;
    unsigned import;
    unsigned complete;
    bool olderKey;
    const char* program;
    bool imports;
  } cases[] = {
      {"asked for", 1, 0, true, "C:\\Program Files\\Velun\\velun.exe", true},
      {"not asked for", 0, 0, true, "C:\\Program Files\\Velun\\velun.exe", false},
      {"done already", 1, 1, true, "C:\\Program Files\\Velun\\velun.exe", false},
      {"no older agent", 1, 0, false, "C:\\Program Files\\Velun\\velun.exe", false},
      {"running as the older agent", 1, 0, true, "C:\\Program Files\\Lumbra\\LUMBRA.EXE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetSimHost();
    key = test::LocalKey();
    key.set(SECTION_CONFIG, KEY_LUMBRA_IMPORT, c.import);
    key.set(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE, c.complete);
    if (c.olderKey) olderAgentHas(SECTION_LOG, "Log1", "older log directive");
    auto& service = loaded(c.program);
    service.checkLumbraImport(0);
    EXPECT_EQ(local(SECTION_LOG, "Log1"), c.imports ? "older log directive" : "<missing>");
    EXPECT_EQ(local(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE), c.imports || c.complete ? "1" : "0");
    service.shutdownService();
    this->service.reset();
  }
}

TEST_F(LumbraImportTest, EverySectionAndTheFlushValueAreImportedThenMarkedDone) {
  key.set(SECTION_CONFIG, KEY_LUMBRA_IMPORT, 1u);
  olderAgentHas(SECTION_LOG, "Log1", "log one");
  olderAgentHas(SECTION_FILTER, "Filter1", "filter one");
  olderAgentHas(SECTION_OBJECTIVE, "Objective1", "objective one");
  olderAgentHas(SECTION_CONFIG, KEY_IIS_LOG_FLUSH, "1");
  auto& service = loaded();
  service.checkLumbraImport(0);
  EXPECT_EQ(local(SECTION_LOG, "Log1"), "log one");
  const auto filters = key.stored().get_child("Filter", pt::ptree());
  std::vector<std::string> values;
  for (const auto& [name, value] : filters) values.push_back(value.data());
  EXPECT_EQ(values, (std::vector<std::string>{"filter one", "objective one"}));
  EXPECT_EQ(local(SECTION_CONFIG, KEY_IIS_LOG_FLUSH), "1");
  EXPECT_EQ(local(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE), "1");
  service.shutdownService();
}

// A step that found data and failed leaves the import open: the next check tries again, and once
// it works the import is marked done.
TEST_F(LumbraImportTest, AFailedStepKeepsTheImportOpenUntilItWorks) {
  key.set(SECTION_CONFIG, KEY_LUMBRA_IMPORT, 1u);
  olderAgentHas(SECTION_FILTER, "Filter1", "filter one");
  auto& service = loaded();
  win::sim::Fault fault;
  fault.operation = "RegCreateKeyExW";
  fault.target = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\AuditService*";
  fault.error = win::ERROR_ACCESS_DENIED;
  fault.count = 0;
  const auto id = win::sim::addFault(fault);
  service.checkLumbraImport(0);
  win::sim::removeFault(id);
  EXPECT_EQ(local(SECTION_FILTER, "Filter1"), "<missing>");
  EXPECT_EQ(local(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE), "<missing>");
  // Within the interval nothing runs; after it the import is done.
  service.checkLumbraImport(3600);
  EXPECT_EQ(local(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE), "<missing>");
  service.checkLumbraImport(0);
  EXPECT_EQ(local(SECTION_FILTER, "Filter1"), "filter one");
  EXPECT_EQ(local(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE), "1");
  service.shutdownService();
}

// A section the older agent keeps without a value has nothing to import: it neither keeps the
// import open nor warns at every check, whether the own section exists or not.
TEST_F(LumbraImportTest, AnEmptyOlderSectionIsNoData) {
  const struct {
    const char* name;
    bool ownFilters;
  } cases[] = {{"no own filters", false}, {"own filters", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetSimHost();
    key = test::LocalKey();
    key.set(SECTION_CONFIG, KEY_LUMBRA_IMPORT, 1u);
    if (c.ownFilters) key.set(SECTION_FILTER, "Filter1", "own filter");
    olderAgentHas(SECTION_LOG, "Log1", "log one");
    ASSERT_TRUE(WinRegistry(win::HKEY_LOCAL_MACHINE, OLDER_KEY).createKey(SECTION_FILTER));
    ASSERT_TRUE(WinRegistry(win::HKEY_LOCAL_MACHINE, OLDER_KEY).createKey(SECTION_OBJECTIVE));
    auto& service = loaded();
    test::LogCapture log;
    service.checkLumbraImport(0);
    EXPECT_EQ(local(SECTION_LOG, "Log1"), "log one");
    EXPECT_EQ(local(SECTION_FILTER, "Filter1"), c.ownFilters ? "own filter" : "<missing>");
    EXPECT_EQ(local(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE), "1");
    EXPECT_EQ(log.matching("could not be imported").size(), 0u);
    service.shutdownService();
    this->service.reset();
  }
}

}  // namespace
}  // namespace Velun
