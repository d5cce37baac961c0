// The agent service's construction, its start-up and its main loop: what the constructor leaves
// behind, why a start is refused, how stop, restart and reset requests reach the loop, and what
// each pass hands the reader.
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent_service_fixture.h"
#include "constants/settings_names.h"
#include "eventlog/readers/windows_agent_event.h"
#include "fim/file_event.h"
#include "fim/registry_event.h"
#include "logaudit/log_event.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/synch.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// True if a captured record's message equals the given text exactly. A prefix or fragment does not
// match, so callers pass the complete line.
bool logged(const LogCapture& log, const std::string& message) {
  for (const auto& record : log.records()) {
    if (record.message == message) return true;
  }
  return false;
}

class VeluncoreLoopTest : public test::AgentServiceTest {};

TEST_F(VeluncoreLoopTest, ConstructionRegistersTheModulesAndTheLatestEventBuffers) {
  auto& service = makeService();
  const auto& buffers = service.getEventBuffers();
  std::vector<std::string> names;
  for (const auto& [name, buffer] : buffers) names.push_back(name);
  // The comparison is order-sensitive, so it pins both the set of names and the alphabetical order
  // in which the container yields them.
  EXPECT_EQ(names, (std::vector<std::string>{"EventLog", "FIM", "LogAudit", "RIM"}));
  // A missing buffer counts as capacity 0, so it fails the comparison with 20 instead of being
  // dereferenced.
  const auto capacity = [&](auto* buffer) { return buffer == nullptr ? 0 : buffer->capacity(); };
  EXPECT_EQ(capacity(findEventBuffer<WindowsAgentEvent>(buffers, "EventLog")), 20u);
  EXPECT_EQ(capacity(findEventBuffer<FIM::FileEvent>(buffers, "FIM")), 20u);
  EXPECT_EQ(capacity(findEventBuffer<FIM::RegistryEvent>(buffers, "RIM")), 20u);
  EXPECT_EQ(capacity(findEventBuffer<LogAudit::Event>(buffers, "LogAudit")), 20u);
  ASSERT_NE(CNTService::usbMessageCache(), nullptr);
  EXPECT_EQ(CNTService::usbMessageCache()->capacity(), 100u);

  std::vector<std::string> modules;
  for (const auto& [name, module] : service.getModules().getModules()) {
    modules.push_back(name);
    // The module is itself the lock that guards its fields. It is held for one iteration, just
    // long enough to read loaded.
    std::lock_guard lock(*module);
    EXPECT_FALSE(module->loaded) << name;
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"FIM", "LogAudit", "RIM"}));
  EXPECT_FALSE(service.coreExists());
  EXPECT_FALSE(service.coreAvailable());
}

TEST_F(VeluncoreLoopTest, OnInitRefusesWhenAnotherAgentRunsOrNoReaderCanBeMade) {
  const std::string anotherInstance =
      "FATAL ERROR: I cannot create the Velun Agent 'Mutex' lock. This probably means that you already have another "
      "instance of the Velun Agent running.\nPlease stop the other incarnation of the Velun Agent (eg: net stop velun) "
      "before continuing.";
  // One start per case. The answer field is checked twice: as the result of OnInit and as whether
  // a core exists afterwards, so a refused start must leave no core behind.
  struct Case {
    const char* name;
    bool otherInstance;
    bool readerFails;
    bool answer;
    std::string line;
  } cases[] = {
      {"starts", false, false, true, "VELUN Initialisation complete"},
      {"another instance holds the lock", true, false, false, anotherInstance},
      {"the reader cannot be made", false, true, false, "Velun Agent was unable to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::UniqueHandle other;
    // The mutex is created without being owned, so it is the existence of the name that makes
    // OnInit refuse, not a held lock. The handle closes at the end of the iteration, which frees
    // the name for the next case.
    if (c.otherInstance) other.reset(win::CreateMutexA(nullptr, win::FALSE, CVeluncoreService::INSTANCE_MUTEX_NAME));
    auto& service = makeService(c.readerFails);
    LogCapture log;
    EXPECT_EQ(service.OnInit(), c.answer);
    EXPECT_TRUE(logged(log, c.line));
    EXPECT_EQ(service.coreExists(), c.answer);
    // Called after the refused starts too, so shutdownService has to cope with a service that has
    // no core.
    service.shutdownService();
    // The local reference hides the fixture's member, hence this->. The reference dangles from
    // here on, and the next iteration makes a new service.
    this->service.reset();
  }
}

TEST_F(VeluncoreLoopTest, TheAgentsMutexesAreNotInherited) {
  auto& service = makeService();
  ASSERT_TRUE(service.OnInit());
  for (const char* name : {CVeluncoreService::INSTANCE_MUTEX_NAME, CVeluncoreService::USB_MUTEX_NAME}) {
    // Opening the agent's mutex by name finds it: the agent made it.
    win::UniqueHandle same(win::CreateMutexA(nullptr, win::FALSE, name));
    // Creating a mutex whose name exists still succeeds and returns a handle. Only the last error
    // tells the two cases apart, so it is read before another call can change it.
    EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS) << name;
  }
  for (const win::HANDLE handle : CVeluncoreServiceTestAccess::mutexes(service)) {
    // The inherit bit starts out set, so a call that left the flags untouched would fail the check
    // below rather than pass it.
    win::DWORD flags = 0xFF;
    ASSERT_TRUE(win::GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & win::HANDLE_FLAG_INHERIT, 0u);
  }
  service.shutdownService();
}

// A stop that arrives while the components start waits until the reader is open, then ends the
// loop: the reader is closed, the components stop and the shutdown deletes the reader.
TEST_F(VeluncoreLoopTest, AStopDuringStartUpWaitsForTheOpenReaderThenEndsTheRun) {
  auto& service = makeService();
  // Set before the run starts; otherwise the reader could be open before the stop arrives.
  reader->holdOpen = true;
  LogCapture log;
  startRun();
  ASSERT_TRUE(test::waitUntil([&] { return reader->openEntered.load(); }));
  std::atomic<bool> stopped{false};
  // OnStop is expected to block until the open returns, and this thread is the one that releases
  // the open. Called directly here, it would deadlock the test.
  std::thread stopper([&] {
    service.OnStop();
    stopped = true;
  });
  // The pause errs in one direction only: a slow machine may hide a stop that returns too early,
  // but cannot make a correctly waiting one fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "the stop went through before the reader was open";
  reader->releaseOpen();
  stopper.join();
  // Waiting on the flag before the join turns a run that does not end into a failed assertion,
  // where a bare join would hang.
  ASSERT_TRUE(test::waitUntil([&] { return runEnded.load(); }));
  runner.join();
  // The test shares ownership of this log, so its counters can still be read after the service has
  // deleted its reader. One open and one close show that the stop caused no reopening.
  EXPECT_EQ(reader->opens.load(), 1);
  EXPECT_EQ(reader->closes.load(), 1);
  EXPECT_TRUE(service.exitRequested());
  EXPECT_FALSE(service.coreExists());
  EXPECT_TRUE(logged(log, "VELUN Stop request received"));
  EXPECT_TRUE(logged(log, "Service shutdown"));
  EXPECT_FALSE(service.getDestinationManager().isRunning());
}

TEST_F(VeluncoreLoopTest, AShutdownEndsTheRunAsAStopDoes) {
  auto& service = makeService();
  LogCapture log;
  startRun();
  // Waiting for more than two passes puts the shutdown in the middle of the loop, unlike the stop
  // during start-up above.
  ASSERT_TRUE(test::waitUntil([&] { return reader->passes.load() > 2; }));
  service.OnShutdown();
  runner.join();
  EXPECT_EQ(reader->closes.load(), 1);
  EXPECT_FALSE(service.coreExists());
  EXPECT_TRUE(logged(log, "VELUN Shutdown request received"));
}

// A restart, a reset found by the check and an abandoned USB mutex each stop and start the
// components and reopen the reader without ending the run.
TEST_F(VeluncoreLoopTest, RestartsReopenTheReaderWithoutEndingTheRun) {
  struct Case {
    const char* name;
    std::function<void(test::AgentServiceTest&)> trigger;
    const char* line;
  } cases[] = {
      {"restartCore", [](test::AgentServiceTest& t) { t.service->restartCore(); }, nullptr},
      {"settings changed in the registry",
       [](test::AgentServiceTest& t) {
         // The running service is not told about this write. It has to notice the change through
         // its own periodic check.
         t.key.set(SECTION_CONFIG, KEY_CLIENT_NAME, "renamed");
         // A failed assertion here leaves only the lambda. The case then goes on and fails in the
         // wait for the second open.
         ASSERT_TRUE(t.key.write());
       },
       "Agent Internal Reset"},
      {"abandoned USB mutex",
       [](test::AgentServiceTest&) {
         // Joined before the trigger returns, so the owning thread is certain to be gone and the
         // mutex abandoned when the loop next waits on it.
         std::thread([] {
           // Owned by a thread that ends without releasing it.
           const win::HANDLE usb = win::CreateMutexA(nullptr, win::FALSE, CVeluncoreService::USB_MUTEX_NAME);
           win::WaitForSingleObject(usb, win::INFINITE);
           // Closing a handle does not release ownership. The agent's own handle keeps the mutex
           // alive, so the thread's end leaves it abandoned.
           win::CloseHandle(usb);
         }).join();
       },
       "Found abandoned mutex, releasing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case starts the counters at zero. It has to be in place before
    // makeService, which hands it to the new service.
    reader = std::make_shared<test::ReaderLog>();
    runEnded = false;
    // The reset check's ten minutes become 60 ms.
    timing::setScale(0.0001);
    // The abandoned mutex is told at trace.
    key.set(SECTION_CONFIG, KEY_AGENT_LOG, 9u);
    ASSERT_TRUE(key.write());
    auto& service = makeService();
    LogCapture log;
    startRun();
    // The first open is already counted by now, so the second one awaited below comes after the
    // trigger.
    ASSERT_TRUE(test::waitUntil([&] { return reader->passes.load() > 2; }));
    c.trigger(*this);
    ASSERT_TRUE(test::waitUntil([&] { return reader->opens.load() >= 2; }));
    EXPECT_FALSE(runEnded.load());
    EXPECT_FALSE(service.exitRequested());
    EXPECT_GE(reader->closes.load(), 1);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(log, c.line));
    }
    // The run has to end before the service is destroyed, because the runner thread is still
    // inside it.
    stopRun();
    this->service.reset();
  }
}

TEST_F(VeluncoreLoopTest, APassGetsTheUsbNoticesOnlyWhileUsbMonitoringIsOn) {
  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "USB on" : "USB off (the console)");
    reader = std::make_shared<test::ReaderLog>();
    auto& service = makeService();
    ASSERT_TRUE(service.OnInit());
    // USB monitoring is switched between OnInit and Run, which is why this test takes the two
    // steps itself instead of using startRun.
    EXPECT_EQ(service.setUSBEnabled(usb), usb);
    runner = std::thread([this] { this->service->Run(); });
    ASSERT_TRUE(test::waitUntil([&] { return reader->passes.load() > 2; }));
    stopRun();
    // Checked in both directions: with USB off, none of the passes may have carried the cache.
    EXPECT_EQ(reader->passWithUsbCache.load(), usb);
    if (usb) {
      EXPECT_EQ(reader->lastUsbCache.load(), CNTService::usbMessageCache());
    }
    this->service.reset();
  }
}

TEST_F(VeluncoreLoopTest, OnlyUserControl128ReachesTheReader) {
  auto& service = makeService();
  EXPECT_FALSE(service.OnUserControl(128)) << "no reader yet";
  ASSERT_TRUE(service.OnInit());
  EXPECT_TRUE(service.OnUserControl(128));
  EXPECT_FALSE(service.OnUserControl(129));
  EXPECT_EQ(reader->userCommands.load(), 1);
  service.shutdownService();
  EXPECT_FALSE(service.OnUserControl(128)) << "the reader is gone";
  // Still 1: neither the refused 129 nor the 128 sent after the shutdown was passed on.
  EXPECT_EQ(reader->userCommands.load(), 1);
}

TEST(VeluncoreLocalTime, ATimeTheRuntimeCannotConvertIsNoLocalTime) {
  // The year of the largest time does not fit the int that holds it in the broken-down time, so
  // the conversion fails and the result is empty.
  EXPECT_EQ(CVeluncoreService::localSeconds(std::numeric_limits<std::time_t>::max()), std::nullopt);
  // The tests run in Berlin: an hour ahead of UTC in winter, two in summer.
  EXPECT_EQ(CVeluncoreService::localSeconds(0), 3600);
  // This time falls in July, so the offset is two hours: 2 * 3600 = 7200 seconds.
  EXPECT_EQ(CVeluncoreService::localSeconds(1719792000), 1719792000 + 7200);
}

}  // namespace
}  // namespace Velun
