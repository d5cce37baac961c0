// The classic event log: winbase's event-log calls. Reading a log's records in the
// EVENTLOGRECORD layout, its oldest record and record count, change notices, and the event
// source through which a program writes its own records. The records are those of the event
// channels (win/evt.h): both interfaces read the same store.
#pragma once

#include "win/types.h"

namespace win {

// Errors of the classic calls (winerror).
inline constexpr DWORD ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr DWORD ERROR_EVENTLOG_CANT_START = 1501;
inline constexpr DWORD ERROR_LOG_FILE_FULL = 1502;
inline constexpr DWORD ERROR_EVENTLOG_FILE_CHANGED = 1503;
inline constexpr DWORD RPC_S_UNKNOWN_IF = 1717;

// Read flags.
inline constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
inline constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

// Event types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// The fixed part of a record as ReadEventLogA returns it (56 bytes). It is followed by the source
// name and the computer name (NUL-terminated, narrow in the A form), padding to a 4-byte
// boundary, the user's SID (UserSidLength bytes at UserSidOffset), NumStrings NUL-terminated
// strings (at StringOffset), DataLength bytes of data (at DataOffset), padding to a 4-byte
// boundary and the record's Length once more. Offsets count from the start of the record.
// Times are seconds since 1970-01-01 UTC.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;  // 0x654c664c, "LfLe"
  DWORD RecordNumber;
  DWORD TimeGenerated;
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
};
using PEVENTLOGRECORD = EVENTLOGRECORD*;
static_assert(sizeof(EVENTLOGRECORD) == 56);

inline constexpr DWORD ELF_LOG_SIGNATURE = 0x654c664c;

// Opens a log of the local computer (server null) by its name; a name that is no log opens the
// Application log, as Windows does. Closed with CloseEventLog. Null on failure.
HANDLE OpenEventLogA(LPCSTR serverName, LPCSTR sourceName);
HANDLE OpenEventLogW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL CloseEventLog(HANDLE eventLog);

// Reads records forwards or backwards, from the handle's position (EVENTLOG_SEQUENTIAL_READ) or
// from a record number (EVENTLOG_SEEK_READ), as many whole records as fit in the buffer.
// bytesRead receives the bytes written. Failures: ERROR_INSUFFICIENT_BUFFER when not even the
// next record fits (minBytesNeeded then holds its size); ERROR_HANDLE_EOF when no record is left
// in that direction; ERROR_INVALID_PARAMETER for a record number that the log no longer or not
// yet holds in a seek read, or bad flags; ERROR_EVENTLOG_FILE_CHANGED once the log has been
// cleared since the handle was opened (open it again).
BOOL ReadEventLogA(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, LPVOID buffer, DWORD bytesToRead,
                   DWORD* bytesRead, DWORD* minBytesNeeded);

// The number of the oldest record (for an empty log, the number the next record will get) and the
// number of records: the records are numbered oldest .. oldest + count - 1.
BOOL GetOldestEventLogRecord(HANDLE eventLog, PDWORD oldestRecord);
BOOL GetNumberOfEventLogRecords(HANDLE eventLog, PDWORD numberOfRecords);

// GetEventLogInformation's one level: whether the log is full (a record written now drops its
// oldest one, or fails where the log keeps its records).
inline constexpr DWORD EVENTLOG_FULL_INFO = 0;
struct EVENTLOG_FULL_INFORMATION {
  DWORD dwFull;
};
// Fills the information of the level (EVENTLOG_FULL_INFO only: ERROR_INVALID_LEVEL otherwise);
// bytesNeeded receives its size, and a buffer smaller than that gives ERROR_INSUFFICIENT_BUFFER.
BOOL GetEventLogInformation(HANDLE eventLog, DWORD infoLevel, LPVOID buffer, DWORD bufferSize, LPDWORD bytesNeeded);

// Sets the event whenever a record is written to the log, by any process. (Windows pulses the
// event, so a notice can be missed by a thread not waiting at that moment; the simulated host sets
// it, so none is lost.)
BOOL NotifyChangeEventLog(HANDLE eventLog, HANDLE event);

// The event source of a program: registered by its name (the key
// SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source> names the log it writes to; a source
// that no log lists writes to Application). ReportEvent writes one record: type, category, event
// identifier (the high 16 bits are its qualifiers), an optional user SID, up to 256 texts and
// optional data.
HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName);
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

}  // namespace win
