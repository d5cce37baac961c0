// Event channels: winevt ("wevtapi.dll"). Subscriptions to a channel's records, rendering of
// records (system values, chosen values, XML) and bookmarks, publisher metadata and message
// formatting.
//
// A program reaches these calls through the entry points of the module "wevtapi.dll"
// (LoadLibraryA and GetProcAddress, win/module.h), as it would on Windows, where the library is
// optional; the declarations below give the entry points' types.
//
// The channels are the logs of the event-log service and the event channels of the registry
// (the subkeys of SYSTEM\CurrentControlSet\Services\EventLog and of
// SOFTWARE\Microsoft\Windows\CurrentVersion\WINEVT\Channels); their records are the ones the
// classic calls (win/eventlog.h) read.
#pragma once

#include "win/types.h"

namespace win {

using EVT_HANDLE = HANDLE;
using PEVT_HANDLE = EVT_HANDLE*;

// Errors of the event-channel calls (winerror).
inline constexpr DWORD ERROR_EVT_INVALID_CHANNEL_PATH = 15000;
inline constexpr DWORD ERROR_EVT_INVALID_QUERY = 15001;
inline constexpr DWORD ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND = 15002;
inline constexpr DWORD ERROR_EVT_EVENT_TEMPLATE_NOT_FOUND = 15003;
inline constexpr DWORD ERROR_EVT_INVALID_PUBLISHER_NAME = 15004;
inline constexpr DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
inline constexpr DWORD ERROR_EVT_MALFORMED_XML_TEXT = 15008;
inline constexpr DWORD ERROR_EVT_SUBSCRIPTION_TO_DIRECT_CHANNEL = 15009;
inline constexpr DWORD ERROR_EVT_MESSAGE_NOT_FOUND = 15027;
inline constexpr DWORD ERROR_EVT_MESSAGE_ID_NOT_FOUND = 15028;
inline constexpr DWORD ERROR_EVT_UNRESOLVED_VALUE_INSERT = 15029;
inline constexpr DWORD ERROR_EVT_UNRESOLVED_PARAMETER_INSERT = 15030;
inline constexpr DWORD ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND = 15033;
inline constexpr DWORD ERROR_MUI_FILE_NOT_FOUND = 15100;

// --- Values ---------------------------------------------------------------------------------

enum EVT_VARIANT_TYPE : DWORD {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
  EvtVarTypeAnsiString = 2,
  EvtVarTypeSByte = 3,
  EvtVarTypeByte = 4,
  EvtVarTypeInt16 = 5,
  EvtVarTypeUInt16 = 6,
  EvtVarTypeInt32 = 7,
  EvtVarTypeUInt32 = 8,
  EvtVarTypeInt64 = 9,
  EvtVarTypeUInt64 = 10,
  EvtVarTypeSingle = 11,
  EvtVarTypeDouble = 12,
  EvtVarTypeBoolean = 13,
  EvtVarTypeBinary = 14,
  EvtVarTypeGuid = 15,
  EvtVarTypeSizeT = 16,
  EvtVarTypeFileTime = 17,
  EvtVarTypeSysTime = 18,
  EvtVarTypeSid = 19,
  EvtVarTypeHexInt32 = 20,
  EvtVarTypeHexInt64 = 21,
  EvtVarTypeEvtHandle = 32,
  EvtVarTypeEvtXml = 35,
};
inline constexpr DWORD EVT_VARIANT_TYPE_MASK = 0x7f;
inline constexpr DWORD EVT_VARIANT_TYPE_ARRAY = 128;

// One rendered value: 16 bytes, the value (or a pointer into the same render buffer) and its type.
struct EVT_VARIANT {
  union {
    BOOL BooleanVal;
    std::int8_t SByteVal;
    std::int16_t Int16Val;
    std::int32_t Int32Val;
    std::int64_t Int64Val;
    BYTE ByteVal;
    WORD UInt16Val;
    DWORD UInt32Val;
    ULONGLONG UInt64Val;
    float SingleVal;
    double DoubleVal;
    ULONGLONG FileTimeVal;
    SYSTEMTIME* SysTimeVal;
    GUID* GuidVal;
    LPCWSTR StringVal;
    LPCSTR AnsiStringVal;
    PBYTE BinaryVal;
    void* SidVal;
    std::size_t SizeTVal;
    EVT_HANDLE EvtHandleVal;
    LPCWSTR XmlVal;
  };
  DWORD Count;
  DWORD Type;
};
using PEVT_VARIANT = EVT_VARIANT*;
static_assert(sizeof(EVT_VARIANT) == 16);

// The system values of a record, in the order a system render context gives them.
enum EVT_SYSTEM_PROPERTY_ID : DWORD {
  EvtSystemProviderName = 0,     // String
  EvtSystemProviderGuid,         // Guid
  EvtSystemEventID,              // UInt16
  EvtSystemQualifiers,           // UInt16
  EvtSystemLevel,                // Byte
  EvtSystemTask,                 // UInt16
  EvtSystemOpcode,               // Byte
  EvtSystemKeywords,             // HexInt64
  EvtSystemTimeCreated,          // FileTime
  EvtSystemEventRecordId,        // UInt64
  EvtSystemActivityID,           // Guid
  EvtSystemRelatedActivityID,    // Guid
  EvtSystemProcessID,            // UInt32
  EvtSystemThreadID,             // UInt32
  EvtSystemChannel,              // String
  EvtSystemComputer,             // String
  EvtSystemUserID,               // Sid
  EvtSystemVersion,              // Byte
  EvtSystemPropertyIdEND,
};

// --- Subscriptions and records ---------------------------------------------------------------

enum EVT_SUBSCRIBE_FLAGS : DWORD {
  EvtSubscribeToFutureEvents = 1,
  EvtSubscribeStartAtOldestRecord = 2,
  EvtSubscribeStartAfterBookmark = 3,
  EvtSubscribeOriginMask = 3,
  EvtSubscribeTolerateQueryErrors = 0x1000,
  EvtSubscribeStrict = 0x10000,
};

enum EVT_SUBSCRIBE_NOTIFY_ACTION : DWORD { EvtSubscribeActionError = 0, EvtSubscribeActionDeliver };
using EVT_SUBSCRIBE_CALLBACK = DWORD (*)(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event);

// Subscribes to a channel of the local computer (session null) with the query "*" (or null: every
// record). The signal event is set whenever records arrive that EvtNext has not yet given out, by
// whatever process writes them. Where the subscription starts: after the newest record present
// (future events), at the oldest record, or after the bookmark's record of this channel. When that
// record is gone (cleared, or dropped when the log wrapped) the subscription starts at the oldest
// record present, or with EvtSubscribeStrict fails with ERROR_NOT_FOUND. Only the pull form is
// offered (a signal event, no callback): ERROR_NOT_SUPPORTED otherwise.
// Errors: ERROR_EVT_CHANNEL_NOT_FOUND, ERROR_EVT_INVALID_QUERY for another query,
// ERROR_INVALID_PARAMETER for flags without an origin or a bookmark missing for its origin.
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath, LPCWSTR query,
                        EVT_HANDLE bookmark, PVOID context, EVT_SUBSCRIBE_CALLBACK callback, DWORD flags);

enum EVT_QUERY_FLAGS : DWORD {
  EvtQueryChannelPath = 0x1,
  EvtQueryFilePath = 0x2,
  EvtQueryForwardDirection = 0x100,
  EvtQueryReverseDirection = 0x200,
  EvtQueryTolerateQueryErrors = 0x1000,
};

// The records a channel of the local computer (session null, EvtQueryChannelPath) holds now, for
// EvtNext to give out oldest first (EvtQueryForwardDirection, the default) or newest first
// (EvtQueryReverseDirection); the query "*" or null. Records written later are not in it.
// Errors: ERROR_EVT_CHANNEL_NOT_FOUND, ERROR_EVT_INVALID_QUERY for another query,
// ERROR_NOT_SUPPORTED for a log file's path or a remote session, ERROR_INVALID_PARAMETER for both
// directions or other flags.
EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags);

// Up to eventsSize record handles of the subscription (oldest first) or of the query (in its
// direction), each closed with EvtClose. ERROR_NO_MORE_ITEMS when there is none at the moment
// (the time-out only bounds the wait for the host's store); a query's records that the channel
// dropped meanwhile are passed over. The failures a busy or broken event-log service gives
// (ERROR_TIMEOUT, RPC_S_INVALID_BOUND) come from injected faults only.
BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, PEVT_HANDLE events, DWORD timeout, DWORD flags, PDWORD returned);

// --- Rendering ------------------------------------------------------------------------------

enum EVT_RENDER_CONTEXT_FLAGS : DWORD {
  EvtRenderContextValues = 0,  // the values the paths name
  EvtRenderContextSystem = 1,  // the system values, by EVT_SYSTEM_PROPERTY_ID
  EvtRenderContextUser = 2,    // every value of EventData or UserData, in order
};

enum EVT_RENDER_FLAGS : DWORD {
  EvtRenderEventValues = 0,
  EvtRenderEventXml = 1,
  EvtRenderBookmark = 2,
};

// A render context. The value paths understood: "Event/EventData/Data[@Name='X']" (and the same
// with a leading "/" or "Event/EventData/Data[N]"), "Event/System/<Element>" for the system
// elements, "Event/System/<Element>/@<Attribute>" for their attributes and
// "Event/System/Provider/@Name". Another path gives ERROR_EVT_INVALID_QUERY.
EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags);

// Renders a record (with a context: an array of EVT_VARIANT followed by the strings and blobs the
// values point to) or its XML, or a bookmark's XML (null context), as UTF-16 with its NUL.
// bufferSize and bufferUsed count bytes; a buffer too small gives ERROR_INSUFFICIENT_BUFFER and
// the size needed in bufferUsed. A value a record lacks is EvtVarTypeNull.
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, PDWORD bufferUsed,
               PDWORD propertyCount);

// --- Bookmarks ------------------------------------------------------------------------------

// A bookmark, empty or made from the XML EvtRender gave for one (ERROR_EVT_MALFORMED_XML_TEXT
// for text that is not such XML).
EVT_HANDLE EvtCreateBookmark(LPCWSTR bookmarkXml);
// Moves the bookmark to the record (for the record's channel).
BOOL EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event);

// --- Logs and their configuration ---------------------------------------------------------

enum EVT_OPEN_LOG_FLAGS : DWORD { EvtOpenChannelPath = 1, EvtOpenFilePath = 2 };

// What EvtGetLogInfo tells of a log.
enum EVT_LOG_PROPERTY_ID : DWORD {
  EvtLogCreationTime = 0,
  EvtLogLastAccessTime,
  EvtLogLastWriteTime,
  EvtLogFileSize,            // UInt64: the bytes its records take
  EvtLogAttributes,
  EvtLogNumberOfLogRecords,  // UInt64
  EvtLogOldestRecordNumber,  // UInt64: 0 when it holds none
  EvtLogFull,                // Boolean: a record written now drops the oldest (or fails)
};

// A channel of the local computer (session null, EvtOpenChannelPath), for EvtGetLogInfo: how
// many records it holds, the oldest one's number and the bytes they take, read at each call.
// ERROR_EVT_CHANNEL_NOT_FOUND, ERROR_NOT_SUPPORTED for a log file's path or a remote session.
EVT_HANDLE EvtOpenLog(EVT_HANDLE session, LPCWSTR path, DWORD flags);
// One property of the log into the buffer (one EVT_VARIANT; bufferSize and bufferUsed count
// bytes; a buffer too small gives ERROR_INSUFFICIENT_BUFFER and the size needed). Only the file
// size, the number of records, the oldest record's number and the full flag:
// ERROR_NOT_SUPPORTED for the others.
BOOL EvtGetLogInfo(EVT_HANDLE log, EVT_LOG_PROPERTY_ID propertyId, DWORD bufferSize, PEVT_VARIANT buffer,
                   PDWORD bufferUsed);

// What EvtGetChannelConfigProperty tells of a channel's configuration (the logging ones).
enum EVT_CHANNEL_CONFIG_PROPERTY_ID : DWORD {
  EvtChannelConfigEnabled = 0,
  EvtChannelConfigIsolation,
  EvtChannelConfigType,
  EvtChannelConfigOwningPublisher,
  EvtChannelConfigClassicEventlog,
  EvtChannelConfigAccess,
  EvtChannelLoggingConfigRetention,
  EvtChannelLoggingConfigAutoBackup,
  EvtChannelLoggingConfigMaxSize,  // UInt64: the bytes its records may take
  EvtChannelLoggingConfigLogFilePath,
};

// The configuration of a channel of the local computer (session null; flags 0), as the registry
// holds it when the call is made. ERROR_EVT_CHANNEL_NOT_FOUND.
EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, LPCWSTR channelPath, DWORD flags);
// One property (flags 0) into the buffer, as EvtGetLogInfo gives one. Only the maximum size and
// the retention: ERROR_NOT_SUPPORTED for the others.
BOOL EvtGetChannelConfigProperty(EVT_HANDLE channelConfig, EVT_CHANNEL_CONFIG_PROPERTY_ID propertyId, DWORD flags,
                                 DWORD bufferSize, PEVT_VARIANT buffer, PDWORD bufferUsed);

// --- Publisher metadata and messages --------------------------------------------------------

// The metadata of a publisher (provider) of this computer: one with a manifest of events and
// tasks, or an event source of the event-log service with its message files.
// ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND when the host has neither.
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisherId, LPCWSTR logFilePath, DWORD locale,
                                    DWORD flags);

enum EVT_FORMAT_MESSAGE_FLAGS : DWORD {
  EvtFormatMessageEvent = 1,
  EvtFormatMessageLevel = 2,
  EvtFormatMessageTask = 3,
  EvtFormatMessageOpcode = 4,
  EvtFormatMessageKeyword = 5,
  EvtFormatMessageChannel = 6,
  EvtFormatMessageProvider = 7,
  EvtFormatMessageId = 8,
  EvtFormatMessageXml = 9,
};

// The record's message (its values in the publisher's text, parameter references such as
// "%%1833" resolved) or the name of its task, level, opcode, keywords or channel; or, with
// EvtFormatMessageId, the publisher's message of that id. bufferSize and bufferUsed count
// characters with the NUL; a buffer too small gives ERROR_INSUFFICIENT_BUFFER and the size needed.
// ERROR_EVT_MESSAGE_NOT_FOUND when the publisher has no text, ERROR_EVT_UNRESOLVED_VALUE_INSERT
// when the text names a value the record lacks (the text is still given, the insert left as it
// stands).
BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, DWORD messageId, DWORD valueCount,
                      PEVT_VARIANT values, DWORD flags, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed);

// Closes any handle of these calls.
BOOL EvtClose(EVT_HANDLE object);

// The entry points' types, for GetProcAddress of "wevtapi.dll".
using EvtSubscribeFn = decltype(&EvtSubscribe);
using EvtQueryFn = decltype(&EvtQuery);
using EvtNextFn = decltype(&EvtNext);
using EvtCreateRenderContextFn = decltype(&EvtCreateRenderContext);
using EvtRenderFn = decltype(&EvtRender);
using EvtCreateBookmarkFn = decltype(&EvtCreateBookmark);
using EvtUpdateBookmarkFn = decltype(&EvtUpdateBookmark);
using EvtOpenPublisherMetadataFn = decltype(&EvtOpenPublisherMetadata);
using EvtFormatMessageFn = decltype(&EvtFormatMessage);
using EvtCloseFn = decltype(&EvtClose);
using EvtOpenLogFn = decltype(&EvtOpenLog);
using EvtGetLogInfoFn = decltype(&EvtGetLogInfo);
using EvtOpenChannelConfigFn = decltype(&EvtOpenChannelConfig);
using EvtGetChannelConfigPropertyFn = decltype(&EvtGetChannelConfigProperty);

}  // namespace win
