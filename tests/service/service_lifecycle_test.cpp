// Starting and stopping the components: the order of the steps, one agent log sink at a time,
// the levels of the command line, the disk cache path, and settings that must survive a failed
// load or an edit made while the agent runs.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../support/sim_setup.h"
#include "constants/settings_names.h"
#include "service_fixture.h"
#include "../support/sample_event.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/faults.h"

namespace Velun {
namespace {

using test::LogCapture;

// The messages of the capture that belong to the steps, in the order they were logged.
std::vector<std::string> steps(const LogCapture& log) {
  static const std::vector<std::string> marks = {
      "Service start request received", "Loading Settings From", "Setting logging level to", "module.",
      "webconsole.setup", "remote.", "Service started", "Service stop request received", "Service stopped ",
      "Service shutdown", "WebServer Shutdown request received"};
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    for (const auto& mark : marks) {
      if (record.message.rfind(mark, 0) != 0) continue;
      // One entry per step, however many records it logs.
      const std::string step = mark.back() == '.' ? record.message : mark;
      if (out.empty() || out.back() != step) out.push_back(step);
      break;
    }
  }
  return out;
}

class LifecycleTest : public test::ServiceTest {};

TEST_F(LifecycleTest, StartAndStopRunTheirStepsInOrder) {
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 9u);
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  LogCapture log;
  service.startService();
  EXPECT_TRUE(service.getDestinationManager().isRunning());
  service.stopService();
  EXPECT_FALSE(service.getDestinationManager().isRunning());
  EXPECT_EQ(steps(log), (std::vector<std::string>{
                            "Service start request received", "Loading Settings From", "Setting logging level to",
                            "module.start", "webconsole.setup", "remote.start", "Service started",
                            "Service stop request received", "module.pause", "module.stop", "Service stopped ",
                            "remote.stop"}));
  // The destination manager stops between "Service stopped " and the remote worker.
  const auto records = log.records();
  const auto stopped = std::find_if(records.begin(), records.end(),
                                    [](const auto& r) { return r.message == "Service stopped "; });
  const auto remote = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.message == "remote.stop"; });
  ASSERT_NE(stopped, records.end());
  ASSERT_NE(remote, records.end());
  EXPECT_LT(stopped - records.begin(), remote - records.begin());
}

// The console set up at a start (on loopback: no password is set) stays through a stop, is set up
// afresh at the next start, and goes at the shutdown, after the remote worker and before the
// queues are saved.
TEST_F(LifecycleTest, TheWebConsoleOutlivesAStopAndEndsAtTheShutdown) {
  enableWebConsole();
  ASSERT_TRUE(key.write());
  auto& service = makeService(nullptr, true);
  service.startService();
  ASSERT_TRUE(service.webServerRunning());
  const auto first = service.webSite();
  ASSERT_NE(first, nullptr);
  service.stopService();
  EXPECT_TRUE(service.webServerRunning()) << "a stop keeps the console";
  EXPECT_EQ(service.webSite(), first);

  service.startService();
  EXPECT_TRUE(service.webServerRunning());
  EXPECT_NE(service.webSite(), first) << "each start sets up a fresh site";
  LogCapture log;
  service.shutdownService();
  EXPECT_FALSE(service.webServerRunning());
  EXPECT_EQ(service.webSite(), nullptr);
  const auto shutdown = steps(log);
  const auto at = std::find(shutdown.begin(), shutdown.end(), "WebServer Shutdown request received");
  ASSERT_NE(at, shutdown.end()) << "the web server stops at shutdown";
  ASSERT_NE(at, shutdown.begin());
  ASSERT_NE(at + 1, shutdown.end());
  EXPECT_EQ(*(at - 1), "remote.stop");
  EXPECT_EQ(*(at + 1), "Service shutdown");
}

TEST_F(LifecycleTest, EachStartAttachesOneLogSinkAndEachStopReleasesIt) {
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  for (int cycle = 0; cycle < 2; ++cycle) {
    service.startService();
    EXPECT_TRUE(service.hasLogSink());
    // Exactly one sink feeds the service: a record arrives once in the recent lists.
    const std::string marker = "sink probe " + std::to_string(cycle);
    VELUN_LOG("Test", warning) << marker;
    service.stopService();
    EXPECT_FALSE(service.hasLogSink());
    std::list<AgentLogEntry> records;
    std::list<AgentLogEntry> errors;
    service.getRecentLogMessages(records, errors);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const AgentLogEntry& e) { return e.message == marker; }), 1);
  }
}

TEST_F(LifecycleTest, CommandLineLevelsTakeThePlaceOfTheAgentLogSetting) {
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 9u);
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  service.setLogLevels("Main:debug");
  LogCapture log(true);
  for (int cycle = 0; cycle < 2; ++cycle) {
    log.clear();
    service.startService();
    EXPECT_TRUE(log.contains("Setting logging level to Main:1"));
    EXPECT_FALSE(log.contains("Setting logging level to 0")) << "AgentLog 9 must not be applied";
    service.stopService();
  }
}

// Saves: once after the first start (the defaults reach the local key), then only what the store
// changed, so an administrator's edit made while the agent runs is kept.
TEST_F(LifecycleTest, SavesWriteDefaultsOnceAndNeverReplaceAnEditMadeMeanwhile) {
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 2u);
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  service.startService();
  EXPECT_EQ(key.value(SECTION_CONFIG, KEY_HEART_BEAT), settings->getString(SECTION_CONFIG, KEY_HEART_BEAT))
      << "the first start writes the defaults";
  // An administrator edits the key while the agent runs, and the console changes another value.
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 3u);
  ASSERT_TRUE(key.write());
  settings->setDWORD(SECTION_CONFIG, KEY_CHECKSUM, 1);
  service.stopService();
  EXPECT_EQ(key.value(SECTION_CONFIG, KEY_AGENT_LOG), "3") << "the stale value replaced the edit";
  EXPECT_EQ(key.value(SECTION_CONFIG, KEY_CHECKSUM), "1") << "the store's own change is saved";

  // A second start without a shutdown saves nothing, so the next edit survives it too.
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 1u);
  ASSERT_TRUE(key.write());
  service.startService();
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 0u);
  ASSERT_TRUE(key.write());
  service.stopService();
  EXPECT_EQ(key.value(SECTION_CONFIG, KEY_AGENT_LOG), "0");
}

// A local value that fails its check is replaced by its default for the run, with a WARNING that
// names the key, the value and the default (once per load); the local key keeps the value as the
// operator wrote it through every save, until the store itself changes it.
TEST_F(LifecycleTest, ARefusedLocalValueIsReportedAndStaysAsTheOperatorWroteIt) {
  key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
  key.set(SECTION_NETWORK, "Destination1Format", 70000u);
  // A socket type that is no protocol code leaves its destination out, and the key keeps it too.
  key.set(SECTION_NETWORK, "Destination2Host", "127.0.0.1");
  key.set(SECTION_NETWORK, "Destination2SocketType", "TCP");
  key.set(SECTION_NETWORK, KEY_CHECK_TIME, 5u);
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  const auto reported = [](const LogCapture& log, const std::string& path, const std::string& text) {
    std::size_t count = 0;
    for (const auto& record : log.matching(path + " : ")) {
      if (record.severity == Severity::warning && record.message.find(text) != std::string::npos) ++count;
    }
    return count;
  };
  {
    LogCapture log;
    service.startService();  // one load, then the first start's whole save
    EXPECT_EQ(reported(log, "Network.Destination1Format", "reverting to default 0 instead of the value \"70000\""), 1u);
    EXPECT_EQ(reported(log, "Network.Destination2SocketType", "destination 2 is left out, the value \"TCP\""), 1u);
  }
  EXPECT_EQ(settings->getDWORD(SECTION_NETWORK, "Destination1Format"), 0u) << "the run uses the default";
  EXPECT_EQ(key.value(SECTION_NETWORK, "Destination1Format"), "70000");
  EXPECT_EQ(key.value(SECTION_NETWORK, "Destination2SocketType"), "TCP");
  EXPECT_EQ(key.value(SECTION_CONFIG, KEY_HEART_BEAT), settings->getString(SECTION_CONFIG, KEY_HEART_BEAT))
      << "the other defaults are written as before";
  settings->setDWORD(SECTION_CONFIG, KEY_CHECKSUM, 1);
  service.shutdownService();
  EXPECT_EQ(key.value(SECTION_NETWORK, "Destination1Format"), "70000");
  service.startService();  // a whole save again
  EXPECT_EQ(key.value(SECTION_NETWORK, "Destination1Format"), "70000");
  EXPECT_EQ(key.value(SECTION_NETWORK, "Destination2SocketType"), "TCP");

  EXPECT_EQ(key.value(SECTION_NETWORK, KEY_CHECK_TIME), "5");

  // A change made through the store replaces it.
  ASSERT_EQ(settings->getDWORD(SECTION_NETWORK, KEY_CHECK_TIME), 600u);
  settings->setDWORD(SECTION_NETWORK, KEY_CHECK_TIME, 900);
  service.stopService();
  EXPECT_EQ(key.value(SECTION_NETWORK, KEY_CHECK_TIME), "900");
  EXPECT_EQ(key.value(SECTION_NETWORK, "Destination1Format"), "70000");
}

// A value stored as another registry type is named by that type and the type expected, never
// by its bytes, and is kept as it is through the saves.
TEST_F(LifecycleTest, AValueOfAnotherRegistryTypeIsNamedByItsTypes) {
  key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
  ASSERT_TRUE(key.write());
  {
    win::UniqueHkey network;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (test::LOCAL_KEY + "\\Network").c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, network.put(), nullptr),
              win::ERROR_SUCCESS);
    const std::uint64_t quad = 5;
    ASSERT_EQ(win::RegSetValueExW(network.get(), u"Destination1Format", 0, win::REG_QWORD,
                                  reinterpret_cast<const win::BYTE*>(&quad), sizeof quad),
              win::ERROR_SUCCESS);
  }
  auto& service = makeService();
  LogCapture log;
  service.startService();
  service.stopService();
  const auto reports = log.matching("Network.Destination1Format : ");
  ASSERT_EQ(reports.size(), 1u) << "once per start";
  EXPECT_EQ(reports[0].severity, Severity::warning);
  EXPECT_NE(reports[0].message.find("reverting to default 0 instead of a REG_QWORD value (a REG_DWORD is expected)"),
            std::string::npos)
      << reports[0].message;
  EXPECT_EQ(reports[0].message.find('\xCE'), std::string::npos);
  EXPECT_EQ(reports[0].message.find("the value"), std::string::npos);
  EXPECT_EQ(settings->getDWORD(SECTION_NETWORK, "Destination1Format"), 0u);
  win::UniqueHkey network;
  ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, (test::LOCAL_KEY + "\\Network").c_str(), 0, win::KEY_READ,
                               network.put()),
            win::ERROR_SUCCESS);
  win::DWORD type = 0;
  ASSERT_EQ(win::RegQueryValueExW(network.get(), u"Destination1Format", nullptr, &type, nullptr, nullptr), win::ERROR_SUCCESS);
  EXPECT_EQ(type, win::REG_QWORD) << "the saves keep the operator's value";
}

// A local key that cannot be read keeps the settings of the last good load and saves nothing.
TEST_F(LifecycleTest, AFailedLoadKeepsThePreviousSettingsAndSavesNothing) {
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 7u);
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  service.startService();
  service.shutdownService();  // the next start would save
  ASSERT_EQ(settings->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT), 7u);

  RegistrySource(test::LOCAL_KEY).write({});  // emptied: a save would fill it with defaults
  LogCapture log;
  // The key opens, but its sections cannot be listed until the fault is cleared.
  win::sim::Fault fault;
  fault.operation = "RegEnumKeyExW";
  fault.error = win::ERROR_ACCESS_DENIED;
  fault.count = 0;
  win::sim::addFault(fault);
  service.startService();
  EXPECT_TRUE(log.contains("AgentService: Failed to load settings:"));
  EXPECT_EQ(settings->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT), 7u) << "the previous settings stay";
  service.stopService();
  win::sim::clearFaults();
  EXPECT_FALSE(log.contains("Failed to save settings")) << "no save may even be tried";
  EXPECT_TRUE(key.stored().empty()) << "nothing may be saved after a failed load";
}

// The schema never lets an empty cache path through a load, but a store change can empty it.
TEST_F(LifecycleTest, WithoutACachePathNoCacheIsSavedAnywhere) {
  key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
  key.set(SECTION_NETWORK, "Destination1Port", 9u);
  ASSERT_TRUE(key.write());
  // A working directory of this test's own: other tests' processes share the usual one.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::string pattern = (std::filesystem::temp_directory_path() / "velun-cwd-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path workingDirectory = pattern;
  std::filesystem::current_path(workingDirectory);
  const auto entries = [] {
    return std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator());
  };
  const auto before = entries();
  auto& service = makeService();
  service.startService();
  settings->setString(SECTION_CONFIG, KEY_CACHE_PATH, "");
  ASSERT_TRUE(service.queueEvent(std::make_shared<test::SampleEvent>("h", test::SampleEvent::Fields{{"a", "1"}}), offering));
  LogCapture log;
  service.shutdownService();
  EXPECT_TRUE(log.contains("No cache path is configured: the queued events are not saved"));
  EXPECT_EQ(entries(), before) << "nothing may be written into the working directory";
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(workingDirectory);
}

TEST_F(LifecycleTest, StoppingTheWebServerWithoutOneChangesNothing) {
  ASSERT_TRUE(key.write());
  auto& service = makeService();
  LogCapture log;
  service.stopWebServer();
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LifecycleTest, DestroyingAServiceThatNeverStartedLogsNothing) {
  ASSERT_TRUE(key.write());
  makeService();
  LogCapture log;
  service.reset();
  EXPECT_FALSE(log.contains("AgentService::~AgentService()"));
  EXPECT_FALSE(log.contains("Service stop request received"));
}

}  // namespace
}  // namespace Velun
