// The service control manager: winsvc. Services are registered in the host (host.db), started by
// the control tool (velun-host service start), and run their ServiceMain under the dispatcher,
// which hands them the controls other processes send.
//
// On the simulated host a program is "started by the service control manager" when velun-host
// service start ran it; StartServiceCtrlDispatcher in any other process fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. While the dispatcher runs, SIGTERM becomes the stop
// control and SIGINT the shutdown control of the service. Controls, device events and the stop
// of velun-host reach the dispatcher through the host's cross-process wake-up.
#pragma once

#include "win/access_rights.h"
#include "win/types.h"
#include "win/unique_resource.h"

namespace win {

struct ServiceControlObject;
using SC_HANDLE = ServiceControlObject*;
struct ServiceStatusObject;
using SERVICE_STATUS_HANDLE = ServiceStatusObject*;

// Access rights of the manager and of services.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;

// Service types, start types and error controls.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls, and the controls a service says it accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x00000006;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0000000B;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

inline constexpr const char* SERVICES_ACTIVE_DATABASEA = "ServicesActive";

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// The configuration QueryServiceConfig gives: the texts lie in the same buffer, after it.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPSTR lpDependencies;  // NUL-separated names, an empty one at the end
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGA = QUERY_SERVICE_CONFIGA*;

// The local machine's manager (machine and database: null, or the active database). Rights
// beyond SC_MANAGER_CONNECT, SC_MANAGER_ENUMERATE_SERVICE and SC_MANAGER_QUERY_LOCK_STATUS
// are for administrators: ERROR_ACCESS_DENIED otherwise.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);

// Registers a service (needs SC_MANAGER_CREATE_SERVICE). Names compare without regard to case;
// ERROR_SERVICE_EXISTS for a taken name, ERROR_DUPLICATE_SERVICE_NAME for a display name that
// is another's, ERROR_SERVICE_MARKED_FOR_DELETE while a service of that name awaits deletion,
// ERROR_INVALID_PARAMETER for a type other than the two Win32 types or a start or error
// control out of range, ERROR_INVALID_NAME for a name with "/" or "\". No account means
// LocalSystem.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown service, ERROR_SERVICE_MARKED_FOR_DELETE for one
// deleted while it runs, ERROR_ACCESS_DENIED for rights that change it asked by an account
// that is not an administrator.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// The size-query convention: with a buffer too small, ERROR_INSUFFICIENT_BUFFER and the bytes
// needed (at most 8 KB).
BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufferSize, LPDWORD bytesNeeded);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Removes a stopped service at once; a running one is marked and goes when it stops.
// ERROR_SERVICE_MARKED_FOR_DELETE when it was marked before.
BOOL DeleteService(SC_HANDLE service);
// Starts a stopped service (needs SERVICE_START): its program (the binary path, a Windows path
// with arguments) runs in a session of its own, in C:\Windows\system32, its output appended to
// services\NAME.log under the host root; the call returns once the program's dispatcher has
// connected. ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE;
// ERROR_FILE_NOT_FOUND for a missing program; ERROR_PROCESS_ABORTED when it ended before
// connecting, ERROR_SERVICE_REQUEST_TIMEOUT when it did not connect within 30 seconds.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// Sends a control and waits until the service's handler has taken it (at most 30 seconds:
// ERROR_SERVICE_REQUEST_TIMEOUT); the status afterwards. ERROR_SERVICE_NOT_ACTIVE when the
// service does not run, ERROR_INVALID_SERVICE_CONTROL for a stop, pause or continue it does not
// accept, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops. User controls are 128-255
// and need SERVICE_USER_DEFINED_CONTROL.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Owns a manager or service handle and closes it when it goes.
struct CloseServiceHandleRelease {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using UniqueServiceHandle = UniqueResource<SC_HANDLE, CloseServiceHandleRelease>;

// Connects the process to the manager and runs the service's ServiceMain on a thread of its own;
// this thread then hands the service its controls (to its handler, on this thread) until the
// service reports SERVICE_STOPPED and its ServiceMain returns. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as a service,
// ERROR_INVALID_PARAMETER for an empty table, ERROR_SERVICE_ALREADY_RUNNING when called twice.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable);

// Registers the handler of the service run by the dispatcher; the handle reports its status.
// ERROR_SERVICE_NOT_IN_EXE for a name the process does not run, ERROR_INVALID_PARAMETER
// without a handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);

// Reports the service's status to the manager (kept in the host; velun-host service status shows
// it). ERROR_INVALID_HANDLE for a handle that is no status handle, ERROR_INVALID_DATA for a state
// outside 1-7. Reporting SERVICE_STOPPED ends the service for the manager; a service marked for
// deletion goes then.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);

}  // namespace win
