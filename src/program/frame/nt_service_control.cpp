// The control handlers: each control the manager sends becomes calls of the service's virtual
// operations and a status report.
#include <exception>

#include "base/logging.h"
#include "program/frame/nt_service.h"
#include "win/devices.h"
#include "win/error.h"
#include "win/eventlog.h"

void CNTService::Handler(win::DWORD control) {
  CNTService* service = instance();
  if (service == nullptr) return;
  try {
    service->onControl(control);
  } catch (const std::exception& e) {
    // The handler runs on the dispatcher's thread: an escaping error would end the process.
    VELUN_LOG("Service", error) << "CNTService::Handler(" << control << ") failed: " << e.what();
  }
}

win::DWORD CNTService::HandlerEx(win::DWORD control, win::DWORD eventType, win::LPVOID eventData, win::LPVOID) {
  CNTService* service = instance();
  if (service == nullptr) return win::ERROR_CALL_NOT_IMPLEMENTED;
  try {
    return service->onControlEx(control, eventType, eventData);
  } catch (const std::exception& e) {
    VELUN_LOG("Service", error) << "CNTService::HandlerEx(" << control << ") failed: " << e.what();
    return win::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

win::BOOL CNTService::onControl(win::DWORD control) {
  VELUN_LOG("Service", trace) << "CNTService::Handler(" << control << ")";
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      handleStop(false);
      break;
    case win::SERVICE_CONTROL_PAUSE:
    case win::SERVICE_CONTROL_CONTINUE:
    case win::SERVICE_CONTROL_INTERROGATE:
      handleSignal("Handler", control);
      break;
    case win::SERVICE_CONTROL_SHUTDOWN:
      VELUN_LOG("Service", debug) << "CNTService::Handler - Calling Shutdown";
      handleStop(true);
      break;
    default:
      handleUnknown("Handler", control);
      break;
  }
  VELUN_LOG("Service", info) << "Updating status ( " << static_cast<const void*>(statusHandle()) << ","
                             << status().dwCurrentState;
  return reportCurrentStatus();
}

win::DWORD CNTService::onControlEx(win::DWORD control, win::DWORD eventType, win::LPVOID eventData) {
  VELUN_LOG("Service", trace) << "CNTService::HandlerEx(" << control << "," << eventType << ", -, -)";
  win::DWORD result = win::ERROR_SUCCESS;
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      VELUN_LOG("Service", trace) << "CNTService::HandlerEx - Calling Stop";
      UnregisterDeviceNotifications();
      handleStop(false);
      break;
    case win::SERVICE_CONTROL_PAUSE:
    case win::SERVICE_CONTROL_CONTINUE:
    case win::SERVICE_CONTROL_INTERROGATE:
      handleSignal("HandlerEx", control);
      break;
    case win::SERVICE_CONTROL_SHUTDOWN:
      VELUN_LOG("Service", trace) << "CNTService::HandlerEx - Calling Shutdown";
      UnregisterDeviceNotifications();
      handleStop(true);
      break;
    case win::SERVICE_CONTROL_DEVICEEVENT:
      // Device notices are asked for only while USB monitoring is on; otherwise the code is as
      // foreign as any other.
      if (!usbEnabled_.load()) {
        handleUnknown("HandlerEx", control);
        result = win::ERROR_CALL_NOT_IMPLEMENTED;
        break;
      }
      VELUN_LOG("Service", trace) << "CNTService::HandlerEx - DEVICEEVENT";
      reportCurrentStatus();
      if (const auto* header = static_cast<const win::DEV_BROADCAST_HDR*>(eventData); header != nullptr) {
        switch (header->dbch_devicetype) {
          case win::DBT_DEVTYP_OEM:
            VELUN_LOG("Service", trace) << "DBT_DEVTYP_OEM";
            break;
          case win::DBT_DEVTYP_VOLUME:
            VELUN_LOG("Service", trace) << "DBT_DEVTYP_VOLUME";
            break;
          case win::DBT_DEVTYP_PORT:
            VELUN_LOG("Service", trace) << "DBT_DEVTYP_PORT";
            break;
          case win::DBT_DEVTYP_HANDLE:
            VELUN_LOG("Service", trace) << "DBT_DEVTYP_HANDLE";
            break;
          case win::DBT_DEVTYP_DEVICEINTERFACE:
            OnDeviceInterfaceEvent(header, eventType);
            break;
          default:
            break;
        }
      }
      break;
    default:
      if (!handleUnknown("HandlerEx", control)) result = win::ERROR_CALL_NOT_IMPLEMENTED;
      break;
  }
  VELUN_LOG("Service", info) << "Updating status (" << static_cast<const void*>(statusHandle()) << ","
                             << status().dwCurrentState;
  reportCurrentStatus();
  return result;
}

void CNTService::handleSignal(const char* handler, win::DWORD control) {
  const char* name = control == win::SERVICE_CONTROL_PAUSE      ? "Pause"
                     : control == win::SERVICE_CONTROL_CONTINUE ? "Continue"
                                                                : "Interrogate";
  VELUN_LOG("Service", debug) << "CNTService::" << handler << " - Calling ::OnSignal with " << name << " signal";
  if (control == win::SERVICE_CONTROL_INTERROGATE) {
    // Interrogate answers first and signals after; pause and continue signal first.
    OnInterrogate();
    OnSignal();
  } else {
    OnSignal();
    if (control == win::SERVICE_CONTROL_PAUSE) {
      OnPause();
    } else {
      OnContinue();
    }
  }
}

void CNTService::handleStop(bool shutdown) {
  // The stop-pending report goes out before the agent holds this thread until its loop has
  // reached a safe point.
  SetStatus(win::SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
  if (shutdown) {
    OnShutdown();
  } else {
    OnStop();
  }
  setRunning(false);
  ReportServiceEvent(win::EVENTLOG_INFORMATION_TYPE, EVENT_STOPPED);
  if (shutdown) setRunning(false);
}

bool CNTService::handleUnknown(const char* handler, win::DWORD control) {
  VELUN_LOG("Service", debug) << "CNTService::" << handler << " - Calling ::OnSignal with a signal code(" << control
                              << ")";
  OnSignal();
  // User controls (128-255) are the agent's own; a system control the frame does not know, or a
  // user control nobody took, is an unsupported request.
  const bool handled = control >= 128 && OnUserControl(control);
  if (!handled) ReportServiceEvent(win::EVENTLOG_ERROR_TYPE, EVENT_BADREQUEST);
  return handled;
}

void CNTService::UnregisterDeviceNotifications() {
  win::LPVOID* handles = deviceNotifications_.get();
  if (handles == nullptr) return;
  for (std::size_t i = 0; i < deviceNotificationCount_; ++i) {
    if (handles[i] == nullptr) continue;
    if (!win::UnregisterDeviceNotification(handles[i])) {
      VELUN_LOG("Service", warning) << "UnregisterDeviceNotification failed: " << win::GetLastError();
    }
    // Unregistered once: a shutdown after a stop must not hand the same handle back.
    handles[i] = nullptr;
  }
}
