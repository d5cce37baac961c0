// A service program on the host, installed through the service calls, started, controlled,
// given device notices and stopped through velun-host and signals: each a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "host_tool.h"
#include "../support/sim_host.h"
#include "win/devices.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/service_control.h"
#include "win/sim/host/host_db.h"
#include "win/sim/services/service_store.h"

// Inside namespace win, so the file can share a unity batch without a using-directive.
namespace win {
namespace {
using Velun::test::ProcessResult;
using Velun::test::hostTool;

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Velun::test::resetSimHost();
    log_ = Velun::test::simHostRoot() / "helper.log";
    std::filesystem::remove(log_);
  }

  void TearDown() override {
    // A helper left running by a failed test goes with the test.
    if (const auto service = sim::findService("HELPER"); service && service->pid != 0) {
      ::kill(static_cast<pid_t>(service->pid), SIGKILL);
    }
  }

  // Installs the helper as service HELPER.
  void install() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager);
    const std::string command = "\"" + toWindowsPath(VELUN_SERVICE_HELPER) + "\" \"" + log_.string() + "\"";
    SC_HANDLE service = CreateServiceA(manager, "HELPER", "Test helper", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, "",
                                       nullptr, nullptr);
    ASSERT_NE(nullptr, service) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The helper writes its lines from its own process: wait for the count, on the host's wake-up
  // where there is one and a short look otherwise, bounded.
  std::vector<std::string> waitForLines(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines = logLines();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = logLines();
    }
    return lines;
  }

  // The helper writes its last line before its process ends; the host finds the service stopped
  // only when it sees that end.
  bool waitForState(DWORD wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state() != wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state() == wanted;
  }

  DWORD state() const {
    const auto service = sim::findService("HELPER");
    return service ? service->state : 0;
  }

  // Until the program has gone to sleep waiting for a change of the services (more waiters than
  // `before`, counted before the program began) or has ended; true when it waits. A program that
  // fails to connect ends at once, so only a broken program reaches the bound.
  static bool waitsForTheServices(pid_t pid, std::uint32_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (sim::servicesDb().waiting(sim::kServicesFacility) > before) return true;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Runs the helper as the service would run, but started by this process instead of the manager.
  pid_t startHelperByHand() const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(sim::kServiceNameVariable, "HELPER", 1);
      ::execl(VELUN_SERVICE_HELPER, VELUN_SERVICE_HELPER, log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  std::filesystem::path log_;
};

TEST_F(ServiceCommandsTest, StartsControlsAndStopsAService) {
  install();
  const ProcessResult started = hostTool({"service", "start", "HELPER"});
  ASSERT_EQ(0, started.exitCode) << started.out << started.err;
  EXPECT_EQ(SERVICE_RUNNING, state());
  EXPECT_EQ(std::vector<std::string>{"running"}, waitForLines(1));
  EXPECT_NE(0, hostTool({"service", "start", "HELPER"}).exitCode);  // already running

  // A user control through the tool and one through the calls reach the handler.
  ASSERT_EQ(0, hostTool({"service", "control", "130", "HELPER"}).exitCode);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "helper", SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, service);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, 200, &status));
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(ERROR_INVALID_SERVICE_CONTROL, GetLastError());
  EXPECT_FALSE(ControlService(service, 7, &status));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // Deleted while it runs, it stays until it stops; stopped, it is gone.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  EXPECT_EQ(nullptr, OpenServiceA(manager, "HELPER", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  const std::string shown = hostTool({"service", "status", "HELPER"}).out;
  EXPECT_EQ(0u, shown.rfind("HELPER\tRUNNING\tpid ", 0)) << shown;
  EXPECT_NE(std::string::npos, shown.find("\tmarked for deletion\n")) << shown;
  const ProcessResult stopped = hostTool({"service", "stop", "HELPER"});
  EXPECT_EQ(0, stopped.exitCode) << stopped.out << stopped.err;
  EXPECT_EQ((std::vector<std::string>{"running", "control 130", "control 200", "control 1", "dispatcher returned"}),
            waitForLines(5));
  EXPECT_FALSE(sim::findService("HELPER"));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ServiceCommandsTest, SignalsBecomeStopAndShutdown) {
  install();
  const struct {
    int signal;
    const char* control;
  } cases[] = {{SIGTERM, "control 1"}, {SIGINT, "control 5"}};
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    const ProcessResult started = hostTool({"service", "start", "HELPER"});
    ASSERT_EQ(0, started.exitCode) << started.out << started.err;
    ASSERT_EQ(std::vector<std::string>{"running"}, waitForLines(1));
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(sim::findService("HELPER")->pid), c.signal));
    EXPECT_EQ((std::vector<std::string>{"running", c.control, "dispatcher returned"}), waitForLines(3));
    ASSERT_TRUE(waitForState(SERVICE_STOPPED));
  }
  // A service whose process dies is found stopped, with the error Windows reports for it.
  ASSERT_EQ(0, hostTool({"service", "start", "HELPER"}).exitCode);
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(sim::findService("HELPER")->pid), SIGKILL));
  EXPECT_TRUE(waitForState(SERVICE_STOPPED));
  EXPECT_EQ(ERROR_PROCESS_ABORTED, sim::findService("HELPER")->exitCode);
}

// The manager records the process it started once its start has returned; a program quicker
// than that to reach its dispatcher (a busy machine) still connects instead of failing.
TEST_F(ServiceCommandsTest, AProgramQuickerThanItsManagerStillConnects) {
  install();
  const pid_t pid = startHelperByHand();
  ASSERT_GE(pid, 0);
  // The manager's start in progress, the process recorded only a while after it began.
  sim::recordServiceProcess("HELPER", 0, 0, SERVICE_START_PENDING);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim::recordServiceProcess("HELPER", pid, 0, SERVICE_START_PENDING);
  EXPECT_EQ(std::vector<std::string>{"running"}, waitForLines(1));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ((std::vector<std::string>{"running", "control 1", "dispatcher returned"}), logLines());
}

// The same through the manager's own start: its program is held back from being recorded until it
// waits for that record (or has given up), so it always finds the start pending and never the
// service stopped.
TEST_F(ServiceCommandsTest, AProgramStartedByTheManagerWaitsForItsProcessToBeRecorded) {
  install();
  const std::uint32_t before = sim::servicesDb().waiting(sim::kServicesFacility);
  bool waited = false;
  sim::setProgramStartedHook([&](std::int64_t pid) { waited = waitsForTheServices(static_cast<pid_t>(pid), before); });
  const std::shared_ptr<void> unhook(nullptr, [](void*) { sim::setProgramStartedHook({}); });
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "HELPER", SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, service);
  const BOOL started = StartServiceA(service, 0, nullptr);
  const DWORD error = GetLastError();
  EXPECT_TRUE(started) << "error " << error;
  EXPECT_TRUE(waited) << "the program gave up before its process was recorded";
  EXPECT_EQ(std::vector<std::string>{"running"}, waitForLines(1));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (started) {
    EXPECT_EQ(0, hostTool({"service", "stop", "HELPER"}).exitCode);
  }
}

// A program the manager is not starting (started by hand, the service stopped) fails to connect
// at once, instead of waiting the manager's whole window for a record that nobody makes.
TEST_F(ServiceCommandsTest, AProgramStartedByHandFailsAtOnce) {
  install();
  const std::uint32_t before = sim::servicesDb().waiting(sim::kServicesFacility);
  const pid_t pid = startHelperByHand();
  ASSERT_GE(pid, 0);
  const bool waits = waitsForTheServices(pid, before);
  if (waits) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_FALSE(waits) << "the program waits for a manager that is not starting it";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(std::vector<std::string>{"dispatcher error " + std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)},
            logLines());
  EXPECT_EQ(SERVICE_STOPPED, state());
}

TEST_F(ServiceCommandsTest, DeviceNoticesReachTheServiceOncePerRegistration) {
  install();
  ASSERT_EQ(0, hostTool({"service", "start", "HELPER"}).exitCode);
  ASSERT_EQ(std::vector<std::string>{"running"}, waitForLines(1));
  ASSERT_EQ(0, hostTool({"usb", "plug", "0781:5567", "Stick01"}).exitCode);
  EXPECT_EQ(1, hostTool({"usb", "plug", "0781:5567", "Stick01"}).exitCode);
  ASSERT_EQ(0, hostTool({"usb", "unplug", "0781:5567", "Stick01"}).exitCode);
  const std::string path = "\\\\?\\usb#vid_0781&pid_5567#stick01#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  const std::string arrival = "device " + std::to_string(DBT_DEVICEARRIVAL) + " " + path;
  const std::string removal = "device " + std::to_string(DBT_DEVICEREMOVECOMPLETE) + " " + path;
  EXPECT_EQ((std::vector<std::string>{"running", arrival, arrival, removal, removal}), waitForLines(5));
  ASSERT_EQ(0, hostTool({"service", "stop", "HELPER"}).exitCode);
}

TEST_F(ServiceCommandsTest, FailuresOfTheServiceCallsAreReachable) {
  install();
  // A device registration that fails leaves the service running.
  ASSERT_EQ(0, hostTool({"fault", "add", "RegisterDeviceNotificationW", "--error", "ERROR_NOT_ENOUGH_MEMORY"}).exitCode);
  ASSERT_EQ(0, hostTool({"service", "start", "HELPER"}).exitCode);
  EXPECT_EQ((std::vector<std::string>{"notification error 8", "running"}), waitForLines(2));
  ASSERT_EQ(0, hostTool({"service", "stop", "HELPER"}).exitCode);
  // A dispatcher that cannot connect ends the program before its service runs.
  std::filesystem::remove(log_);
  ASSERT_EQ(0, hostTool({"fault", "add", "StartServiceCtrlDispatcherA", "--error", "ERROR_ACCESS_DENIED"}).exitCode);
  EXPECT_EQ(1, hostTool({"service", "start", "HELPER"}).exitCode);
  EXPECT_EQ(std::vector<std::string>{"dispatcher error 5"}, waitForLines(1));
  EXPECT_EQ(SERVICE_STOPPED, state());
}

TEST_F(ServiceCommandsTest, TheManagerKeepsWhatWasInstalled) {
  install();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceA(manager, "Helper", SERVICE_QUERY_CONFIG);
  ASSERT_NE(nullptr, service);
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigA(service, nullptr, 0, &needed));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigA(service, config, needed, &needed));
  EXPECT_EQ(SERVICE_AUTO_START, config->dwStartType);
  EXPECT_STREQ("LocalSystem", config->lpServiceStartName);
  EXPECT_STREQ("Test helper", config->lpDisplayName);
  EXPECT_EQ('\0', config->lpDependencies[0]);
  CloseServiceHandle(service);

  EXPECT_EQ(nullptr, CreateServiceA(manager, "HELPER", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "C:\\x.exe", nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(ERROR_SERVICE_EXISTS, GetLastError());
  EXPECT_EQ(nullptr, OpenServiceA(manager, "NOSUCH", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  CloseServiceHandle(manager);
  EXPECT_TRUE(::setenv(sim::kServiceNameVariable, "HELPER", 1) == 0);
  char name[] = "HELPER";
  const SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  // This process was not started by the manager.
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, GetLastError());
  ::unsetenv(sim::kServiceNameVariable);

  const ProcessResult listed = hostTool({"service", "list"});
  EXPECT_EQ("HELPER\tSTOPPED\t0\tTest helper\n", listed.out);
  ASSERT_EQ(0, hostTool({"host", "set", "ProcessAccount", "S-1-5-20"}).exitCode);
  EXPECT_EQ(nullptr, OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

}  // namespace
}  // namespace win
