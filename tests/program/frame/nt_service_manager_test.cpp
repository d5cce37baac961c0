// The frame under the simulated service manager: a program on it installs itself with "-i", is
// started, controlled and stopped with velun-host, and removes itself with "-u"; each a process of
// its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/sim_host.h"
#include "frame_double.h"
#include "service_events.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/message.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/service_control.h"
#include "win/sim/services/service_store.h"

namespace Velun::test {
namespace {

// Runs the service as real processes: velun-host plays the administrator's tool, and the helper
// program installs, runs and removes itself. The processes and the test share only the simulated
// host, so the tests follow the service through its stored record, its log and its events. Since
// it runs on its own, they poll with a time limit before they compare. A service must be installed
// before it can be started, and a log is complete only once its "exit" line is there.
ProcessResult hostTool(std::vector<std::string> args) {
  args.insert(args.begin(), VELUN_HOST_PROGRAM);
  return runProcess(args);
}

// Puts the helper's path in front of the arguments and takes the log lines out of the standard
// output. The exit code and the error output are passed on as they came.
ProcessResult helper(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VELUN_FRAME_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = runProcess(argv);
  result.out = withoutLogLines(result.out);
  return result;
}

class FrameManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSimHost();
    // A mode file left by another test would change how OnInit behaves. Removing a file that is
    // not there is no error.
    std::filesystem::remove(win::toNativePath("C:\\frame-helper.txt"));
    std::filesystem::remove(win::toNativePath("C:\\frame-helper.go"));
    // The tests compare the whole log, so lines from an earlier service must not be in it.
    std::filesystem::remove(serviceLog());
  }
  void TearDown() override {
    // A helper left running by a failed test goes with the test.
    if (const auto service = win::sim::findService("VELUN"); service && service->pid != 0) {
      ::kill(static_cast<pid_t>(service->pid), SIGKILL);
    }
  }

  static void writeHostFile(const char* windowsPath, const std::string& text) {
    // The stream is a temporary and closes with the statement, so another process can read the
    // full text right after the call.
    std::ofstream(win::toNativePath(windowsPath)) << text << "\n";
  }
  static std::filesystem::path serviceLog() { return simHostRoot() / "services" / "VELUN.log"; }
  // Reads the log afresh on each call, since the service may still be writing to it. A caller that
  // wants the full list waits for the last line first.
  static std::vector<std::string> serviceLines() {
    std::vector<std::string> lines;
    std::ifstream in(serviceLog());
    std::stringstream text;
    text << in.rdbuf();
    std::istringstream kept(withoutLogLines(text.str()));
    for (std::string line; std::getline(kept, line);) lines.push_back(line);
    return lines;
  }
  // Waits, bounded, until the condition holds over the service's record.
  static bool waitFor(const std::function<bool(const win::sim::ServiceRecord&)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The record is fetched anew in each turn; a service that is not found counts as not ready
      // yet, not as a failure.
      if (const auto record = win::sim::findService("VELUN"); record && condition(*record)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Compares whole lines, so "exit 0" is not taken for the start of another one. A line left by an
  // earlier run would match at once, so the log has to be removed before a second start.
  static bool waitForLine(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& seen : serviceLines()) {
        if (seen == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(FrameManagerTest, InstallsRunsThroughItsStatesAndRemovesItself) {
  const ProcessResult installed = helper({"-i"});
  // "-i" settles the command line, so the helper does not start the dispatcher and goes straight
  // to printing its exit code.
  EXPECT_EQ("VELUN installed\nexit 0\n", installed.out);
  ASSERT_EQ(0, installed.exitCode) << installed.err;

  // The registration: the program's path quoted, started automatically as the local system. The
  // host reports the program in its install folder, where it links the program's file.
  const auto record = win::sim::findService("VELUN");
  ASSERT_TRUE(record);
  const std::string program =
      "C:\\Program Files\\Velun\\" + std::filesystem::path(VELUN_FRAME_HELPER).filename().string();
  // canonical resolves the link in the install folder, so both sides name the same real file.
  EXPECT_EQ(std::filesystem::canonical(win::toNativePath(program)), std::filesystem::canonical(VELUN_FRAME_HELPER));
  // The quotes belong to the registered path because "Program Files" contains a space.
  EXPECT_EQ("\"" + program + "\"", record->binaryPath);
  EXPECT_EQ(win::SERVICE_WIN32_OWN_PROCESS, record->type);
  EXPECT_EQ(win::SERVICE_AUTO_START, record->start);
  EXPECT_EQ(win::SERVICE_ERROR_NORMAL, record->errorControl);
  EXPECT_EQ("LocalSystem", record->account);
  // Its event source: the program is its own message file.
  win::UniqueHkey source;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE,
                                                   "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VELUN",
                                                   0, win::KEY_READ, source.put()));
  char file[600] = {};
  win::DWORD size = sizeof(file);
  win::DWORD type = 0;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegQueryValueExA(source.get(), "EventMessageFile", nullptr, &type,
                                                      reinterpret_cast<win::BYTE*>(file), &size));
  EXPECT_EQ(win::REG_EXPAND_SZ, type);
  EXPECT_EQ(program, std::string(file));
  // The returned size includes the terminating null.
  EXPECT_EQ(program.size() + 1, size);
  win::DWORD types = 0;
  // The query before has overwritten size with the length of the string, so it must be set again
  // to the room in types.
  size = sizeof(types);
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegQueryValueExA(source.get(), "TypesSupported", nullptr, &type,
                                                      reinterpret_cast<win::BYTE*>(&types), &size));
  // The sum of the error (1), warning (2) and information (4) event types.
  EXPECT_EQ(7u, types);
  EXPECT_EQ((std::vector<ServiceEventRecord>{{100, win::EVENTLOG_INFORMATION_TYPE, {"VELUN"}}}), serviceEvents());
  // A reader renders the event through the message file the source names.
  win::HMODULE messages = win::LoadLibraryExA(file, nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, messages);
  // With the argument array flag, FormatMessageA takes pointer-sized values in place of a va_list.
  // The message number 100 is the number of the event written by the installation.
  std::uintptr_t inserts[] = {reinterpret_cast<std::uintptr_t>("VELUN")};
  char text[256] = {};
  EXPECT_GT(win::FormatMessageA(win::FORMAT_MESSAGE_FROM_HMODULE | win::FORMAT_MESSAGE_ARGUMENT_ARRAY, messages, 100, 0,
                                text, sizeof(text), inserts),
            0u);
  EXPECT_EQ("The VELUN service was installed.\r\n", std::string(text));
  win::FreeLibrary(messages);

  // Start: the manager hears of the start, with a wait hint, before the agent initialises.
  writeHostFile("C:\\frame-helper.txt", "waits");
  // The tool waits until the service runs.
  auto start = std::async(std::launch::async, [] { return hostTool({"service", "start", "VELUN"}); });
  ASSERT_TRUE(waitForLine("OnInit"));
  const auto pending = win::sim::findService("VELUN");
  EXPECT_EQ(win::SERVICE_START_PENDING, pending->state);
  EXPECT_EQ(30000u, pending->waitHint);
  // One pending report has been made so far, so the checkpoint stands at 1.
  EXPECT_EQ(1u, pending->checkPoint);
  // The helper only checks that the file exists; its content does not matter.
  writeHostFile("C:\\frame-helper.go", "");
  ASSERT_EQ(0, start.get().exitCode);
  ASSERT_TRUE(waitFor([](const auto& r) { return r.state == win::SERVICE_RUNNING; }));
  // Waits for the two numbers separately from the state instead of reading them once.
  EXPECT_TRUE(waitFor([](const auto& r) { return r.waitHint == 0 && r.checkPoint == 0; }));

  // Controls: interrogate, a user control nobody takes, stop.
  EXPECT_EQ(0, hostTool({"service", "control", "4", "VELUN"}).exitCode);
  EXPECT_EQ(0, hostTool({"service", "control", "200", "VELUN"}).exitCode);
  EXPECT_EQ(0, hostTool({"service", "stop", "VELUN"}).exitCode);
  // The helper prints this line last, so the log can be compared in full afterwards.
  ASSERT_TRUE(waitForLine("exit 0"));
  // Control 4 gives OnInterrogate and OnSignal, and control 200 gives OnSignal and the user
  // control. The stop adds OnStop and the count of the USB cache, which is empty because
  // monitoring is off.
  EXPECT_EQ((std::vector<std::string>{"OnInit", "setUSBEnabled 0", "Run", "OnInterrogate", "OnSignal", "OnSignal",
                                      "OnUserControl 200", "OnStop", "usb notices 0", "exit 0"}),
            serviceLines());
  ASSERT_TRUE(waitFor([](const auto& r) { return r.state == win::SERVICE_STOPPED; }));
  EXPECT_EQ(0u, win::sim::findService("VELUN")->exitCode);
  // 100 comes from the installation, 106 from control 200 that nobody took, and 108 from the stop.
  EXPECT_EQ((std::vector<win::DWORD>{100, 105, 106, 108}), serviceEventIds());

  // Removal, and a second removal that finds nothing.
  const ProcessResult removed = helper({"-u"});
  EXPECT_EQ("VELUN removed.\nexit 0\n", removed.out);
  EXPECT_EQ(0, removed.exitCode);
  EXPECT_FALSE(win::sim::findService("VELUN"));
  // Only the newest event is compared, as those of the run before it are still in the list.
  EXPECT_EQ((std::vector<ServiceEventRecord>{{101, win::EVENTLOG_INFORMATION_TYPE, {"VELUN"}}}),
            std::vector<ServiceEventRecord>{serviceEvents().back()});
  const ProcessResult again = helper({"-u"});
  // The low byte of error 1060, which is 0x424, leaves 0x24: the line reads "exit 36".
  EXPECT_EQ("VELUN is not installed\nexit " + std::to_string(win::ERROR_SERVICE_DOES_NOT_EXIST & 0xFF) + "\n",
            again.out);
  EXPECT_NE(0, again.exitCode);
}

TEST_F(FrameManagerTest, AFailedInitialisationStopsTheServiceWithItsOwnCode) {
  ASSERT_EQ(0, helper({"-i"}).exitCode);
  writeHostFile("C:\\frame-helper.txt", "fails");
  // The tool's own result is not checked here; the log, the record and the events show how the
  // start ended.
  hostTool({"service", "start", "VELUN"});
  // 1066 is 0x42A, and its low byte 0x2A gives the 42 in the log below.
  ASSERT_TRUE(waitForLine("exit " + std::to_string(win::ERROR_SERVICE_SPECIFIC_ERROR & 0xFF)));
  ASSERT_TRUE(waitFor([](const auto& r) { return r.state == win::SERVICE_STOPPED; }));
  const auto record = win::sim::findService("VELUN");
  EXPECT_EQ(win::ERROR_SERVICE_SPECIFIC_ERROR, record->exitCode);
  // The same number as the event: the general code points to this field, and this field names the
  // failed step.
  EXPECT_EQ(104u, record->specificExitCode);
  // After the failed OnInit neither the USB setting, nor Run, nor OnStop is reached.
  EXPECT_EQ((std::vector<std::string>{"OnInit", "exit 42"}), serviceLines());
  EXPECT_EQ((std::vector<win::DWORD>{100, 104}), serviceEventIds());
}

TEST_F(FrameManagerTest, WithUsbMonitoringDeviceNoticesReachTheServicesCache) {
  ASSERT_EQ(0, helper({"-i"}).exitCode);
  win::UniqueHkey config;
  // Written before the start because the service loads its settings in OnInit.
  ASSERT_EQ(win::ERROR_SUCCESS,
            win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovarent\\AuditService\\Config", 0, nullptr, 0,
                                 win::KEY_ALL_ACCESS, nullptr, config.put(), nullptr));
  const win::DWORD on = 1;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExA(config.get(), "EnableUSB", 0, win::REG_DWORD,
                                                    reinterpret_cast<const win::BYTE*>(&on), sizeof(on)));
  ASSERT_EQ(0, hostTool({"service", "start", "VELUN"}).exitCode);
  ASSERT_TRUE(waitFor([](const auto& r) { return r.state == win::SERVICE_RUNNING; }));
  ASSERT_EQ(0, hostTool({"usb", "plug", "0781:5567", "Stick01"}).exitCode);
  ASSERT_EQ(0, hostTool({"usb", "unplug", "0781:5567", "Stick01"}).exitCode);
  ASSERT_EQ(0, hostTool({"service", "stop", "VELUN"}).exitCode);
  ASSERT_TRUE(waitForLine("exit 0"));
  // The plug and the unplug leave one notice each, and nothing in the helper takes them out of the
  // cache before the stop counts them.
  EXPECT_EQ((std::vector<std::string>{"OnInit", "setUSBEnabled 1", "Run", "OnStop", "usb notices 2", "exit 0"}),
            serviceLines());
  // Device notices are no unsupported requests.
  EXPECT_EQ((std::vector<win::DWORD>{100, 105, 108}), serviceEventIds());
}

TEST_F(FrameManagerTest, SignalsStopTheServiceThroughItsControls) {
  ASSERT_EQ(0, helper({"-i"}).exitCode);
  const struct {
    int signal;
    const char* call;
  } cases[] = {{SIGTERM, "OnStop"}, {SIGINT, "OnShutdown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Otherwise the "exit 0" of the first round would satisfy the wait in the second before its
    // service has ended.
    std::filesystem::remove(serviceLog());
    ASSERT_EQ(0, hostTool({"service", "start", "VELUN"}).exitCode);
    ASSERT_TRUE(waitFor([](const auto& r) { return r.state == win::SERVICE_RUNNING; }));
    // The process id is read from the record in each round, as every start makes a new process.
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(win::sim::findService("VELUN")->pid), c.signal));
    ASSERT_TRUE(waitForLine("exit 0"));
    std::vector<std::string> expected{"OnInit", "setUSBEnabled 0", "Run", c.call};
    // The helper prints the count from its stop hook, and a shutdown does not go through that
    // hook.
    if (c.signal == SIGTERM) expected.push_back("usb notices 0");
    expected.push_back("exit 0");
    EXPECT_EQ(expected, serviceLines());
    // The next round starts the same installed service again, so it must have reached the stopped
    // state first.
    ASSERT_TRUE(waitFor([](const auto& r) { return r.state == win::SERVICE_STOPPED; }));
  }
}

}  // namespace
}  // namespace Velun::test
