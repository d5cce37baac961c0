// The frame inside the test process: what each control turns into, and how a start that cannot
// reach a service manager ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "frame_double.h"
#include "service_events.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/devices.h"
#include "win/error.h"
#include "win/eventlog.h"

namespace Velun::test {
namespace {

// Calls the frame's control handlers and start functions directly, with no service manager behind
// them, and checks what comes out. FrameDouble records the operations called on it, while the
// tests read the events from the simulated host and the status and running flag from the service.
// The service instance and the USB cache belong to the process: StartDispatcher sets the instance
// even when it fails, and both are gone once the service is destroyed. Tests that need a running
// service set the status and the flag themselves.
class FrameControlTest : public ::testing::Test {
 protected:
  void SetUp() override { resetSimHost(); }
  WindowsAgentConfiguration settings;
};

TEST_F(FrameControlTest, EachControlCallsItsOperationsAndReportsItsEvent) {
  constexpr win::DWORD UNSUPPORTED = win::ERROR_CALL_NOT_IMPLEMENTED;
  // One control sent to one of the two handlers, with everything it should leave behind. The plain
  // handler returns nothing, so the answer is compared only in extended rows.
  struct Case {
    bool extended;
    win::DWORD control;
    std::vector<std::string> calls;
    std::vector<win::DWORD> events;
    win::DWORD answer;  // of HandlerEx
    bool running;       // the running flag afterwards
    win::DWORD state;
  };
  // Stop and shutdown clear the flag, report 108 and skip OnSignal; the other controls leave the
  // service running. Control 200 shows the difference between the handlers: nobody takes it, so
  // both report 106, but only HandlerEx can also answer that the request is unsupported.
  const std::vector<Case> cases = {
      {false, 1, {"OnStop"}, {108}, 0, false, win::SERVICE_STOP_PENDING},
      {false, 2, {"OnSignal", "OnPause"}, {}, 0, true, win::SERVICE_RUNNING},
      {false, 3, {"OnSignal", "OnContinue"}, {}, 0, true, win::SERVICE_RUNNING},
      {false, 4, {"OnInterrogate", "OnSignal"}, {}, 0, true, win::SERVICE_RUNNING},
      {false, 5, {"OnShutdown"}, {108}, 0, false, win::SERVICE_STOP_PENDING},
      {false, 6, {"OnSignal"}, {106}, 0, true, win::SERVICE_RUNNING},
      {false, 11, {"OnSignal"}, {106}, 0, true, win::SERVICE_RUNNING},
      {false, 128, {"OnSignal", "OnUserControl 128"}, {}, 0, true, win::SERVICE_RUNNING},
      {false, 200, {"OnSignal", "OnUserControl 200"}, {106}, 0, true, win::SERVICE_RUNNING},
      {true, 1, {"OnStop"}, {108}, 0, false, win::SERVICE_STOP_PENDING},
      {true, 4, {"OnInterrogate", "OnSignal"}, {}, 0, true, win::SERVICE_RUNNING},
      {true, 5, {"OnShutdown"}, {108}, 0, false, win::SERVICE_STOP_PENDING},
      // Device notices were not asked for (USB monitoring off): an unsupported request.
      {true, 11, {"OnSignal"}, {106}, UNSUPPORTED, true, win::SERVICE_RUNNING},
      {true, 6, {"OnSignal"}, {106}, UNSUPPORTED, true, win::SERVICE_RUNNING},
      {true, 128, {"OnSignal", "OnUserControl 128"}, {}, 0, true, win::SERVICE_RUNNING},
      {true, 200, {"OnSignal", "OnUserControl 200"}, {106}, UNSUPPORTED, true, win::SERVICE_RUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.extended ? "HandlerEx " : "Handler ") + std::to_string(c.control));
    // Clears the events of the round before, since serviceEventIds() is compared as a whole.
    resetSimHost();
    LogCapture log;
    FrameDouble service(settings);
    // The double accepts user control 128 only, which is why 128 leaves no event and 200 leaves
    // 106.
    service.takenControl = 128;
    // Status and flag are set as after a successful start; from the initial stopped state, the
    // change made by a stop would not show.
    service.SetStatus(win::SERVICE_RUNNING);
    service.setRunning(true);
    if (c.extended) {
      EXPECT_EQ(c.answer, service.onControlEx(c.control, 0, nullptr));
      EXPECT_TRUE(log.contains("CNTService::HandlerEx(" + std::to_string(c.control) + ",0, -, -)"));
      // The two handlers write this line differently, "(0," here and "( 0," in the plain one, so
      // each branch looks for its own text.
      EXPECT_TRUE(log.contains("Updating status (0,"));
    } else {
      service.onControl(c.control);
      EXPECT_TRUE(log.contains("CNTService::Handler(" + std::to_string(c.control) + ")"));
      EXPECT_TRUE(log.contains("Updating status ( 0,"));
    }
    // The vectors are compared with their order, so OnSignal before OnPause is part of the
    // expectation.
    EXPECT_EQ(c.calls, service.calls());
    EXPECT_EQ(c.events, serviceEventIds());
    EXPECT_EQ(c.running, service.isRunning());
    EXPECT_EQ(c.state, service.status().dwCurrentState);
  }
}

TEST_F(FrameControlTest, TheStaticHandlersReachTheServiceOfTheProcess) {
  FrameDouble service(settings);
  // Before the service is handed to the dispatcher no handler finds it.
  EXPECT_EQ(win::ERROR_CALL_NOT_IMPLEMENTED, CNTService::HandlerEx(4, 0, nullptr, nullptr));
  EXPECT_TRUE(service.calls().empty());
  // There is no manager to connect to, so the call fails, but it has made the service known to the
  // static handlers by then.
  EXPECT_FALSE(service.StartDispatcher());
  EXPECT_EQ(&service, CNTService::instance());
  CNTService::Handler(4);
  EXPECT_EQ(win::ERROR_SUCCESS, CNTService::HandlerEx(4, 0, nullptr, nullptr));
  // Two handlers with two calls each make four entries; the early HandlerEx call added none.
  EXPECT_EQ((std::vector<std::string>{"OnInterrogate", "OnSignal", "OnInterrogate", "OnSignal"}), service.calls());
}

TEST_F(FrameControlTest, AStartOutsideTheManagerEndsWithAnErrorCode) {
  LogCapture log;
  FrameDouble service(settings);
  EXPECT_FALSE(service.StartDispatcher());
  EXPECT_EQ(win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, service.status().dwWin32ExitCode);
  // The exit code keeps the low byte of the error: 1063 is 0x427, which leaves 0x27, or 39.
  EXPECT_EQ(static_cast<int>(win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF), service.exitCode());
  const auto fatal = log.matching("Failed to start service:");
  // Asserted, not merely expected, because the next lines index the first element.
  ASSERT_EQ(1u, fatal.size());
  EXPECT_EQ(Severity::fatal, fatal[0].severity);
  // The system's text for 1063, without the line end of its message table.
  EXPECT_EQ("Failed to start service:The service process could not connect to the service controller.",
            fatal[0].message);
  // The connection fails before OnInit, so no operation of the service has run.
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(FrameControlTest, AHandlerThatCannotBeRegisteredFailsTheStartBeforeTheAgentInitialises) {
  FrameDouble service(settings);
  // No dispatcher runs this service: registering its handler fails.
  EXPECT_FALSE(service.Initialize());
  EXPECT_TRUE(service.calls().empty());
  EXPECT_EQ(std::vector<win::DWORD>{103}, serviceEventIds());
  const win::SERVICE_STATUS status = service.status();
  // This code tells a reader of the status to look in the service-specific field, where the frame
  // puts 103, the same number as its event.
  EXPECT_EQ(win::ERROR_SERVICE_SPECIFIC_ERROR, status.dwWin32ExitCode);
  EXPECT_EQ(103u, status.dwServiceSpecificExitCode);
  EXPECT_NE(0, service.exitCode());
  // The service's events are written through its own source, without texts.
  const auto events = serviceEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(win::EVENTLOG_ERROR_TYPE, events[0].type);
  EXPECT_TRUE(events[0].strings.empty());
}

TEST_F(FrameControlTest, TheFrameStartsStoppedWithItsNameAndItsUsbCache) {
  // Seven characters over the 63 that the frame keeps of a name.
  const std::string longName(70, 'N');
  {
    FrameDouble service(settings, longName.c_str());
    EXPECT_EQ(longName.substr(0, 63), service.serviceName());
    const win::SERVICE_STATUS status = service.status();
    EXPECT_EQ(win::SERVICE_WIN32_OWN_PROCESS, status.dwServiceType);
    EXPECT_EQ(win::SERVICE_STOPPED, status.dwCurrentState);
    EXPECT_EQ(win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN, status.dwControlsAccepted);
    EXPECT_EQ(0, service.exitCode());
    ASSERT_NE(nullptr, CNTService::usbMessageCache());
    EXPECT_EQ(CNTService::USB_CACHE_SLOTS, CNTService::usbMessageCache()->capacity());
  }
  EXPECT_EQ(nullptr, CNTService::usbMessageCache());
  EXPECT_EQ(nullptr, CNTService::instance());
}

TEST_F(FrameControlTest, TheDefaultLoopEndsWhenTheRunningFlagIsCleared) {
  FrameDouble service(settings);
  // Set before the loop starts; with the flag still clear, Run could return at once and the next
  // check would fail.
  service.setRunning(true);
  // The future is declared after the service, so it goes first, and its destructor waits for the
  // thread. The loop therefore cannot outlive the service it runs on.
  auto loop = std::async(std::launch::async, [&service] { service.Run(); });
  EXPECT_EQ(std::future_status::timeout, loop.wait_for(std::chrono::milliseconds(20)));
  // The stop control clears the flag; the loop does not sleep out its poll.
  service.onControl(win::SERVICE_CONTROL_STOP);
  // Leaves ample time on a slow machine but still fails if the loop misses the cleared flag.
  EXPECT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(2)));
}

TEST_F(FrameControlTest, StatusReportsCountCheckpointsOnlyWhilePending) {
  FrameDouble service(settings);
  service.SetStatus(win::SERVICE_START_PENDING, 30000);
  // A second pending report without a hint raises the checkpoint from 1 to 2 and keeps the 30000
  // given before.
  service.SetStatus(win::SERVICE_START_PENDING);
  win::SERVICE_STATUS status = service.status();
  EXPECT_EQ(2u, status.dwCheckPoint);
  EXPECT_EQ(30000u, status.dwWaitHint);
  // Leaving the pending state sets both numbers back to 0.
  service.SetStatus(win::SERVICE_RUNNING);
  status = service.status();
  EXPECT_EQ(0u, status.dwCheckPoint);
  EXPECT_EQ(0u, status.dwWaitHint);
}

}  // namespace
}  // namespace Velun::test
