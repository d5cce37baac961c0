// The raw record of one decoded event-log record, on its way from a reader (or a USB device
// notice of the service) to the objective checks and to the event that is forwarded. Texts are
// fixed, NUL-terminated arrays: a reader fills one record per pass and reuses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velun {

// Event-type bits of records, objectives and nodes.
enum EventTypeBit : std::int32_t {
  EVENT_TYPE_WARNING = 1,
  EVENT_TYPE_INFORMATION = 2,
  EVENT_TYPE_ERROR = 4,
  EVENT_TYPE_FAILURE_AUDIT = 8,
  EVENT_TYPE_SUCCESS_AUDIT = 16,
  EVENT_TYPE_CRITICAL = 32,
  EVENT_TYPE_VERBOSE = 64,
  EVENT_TYPE_ACTIVITY_TRACING = 128,
};

// Log-type bits of an objective's log mask.
enum LogTypeBit : std::int32_t {
  LOG_TYPE_DFS_REPLICATION = 1,
  LOG_TYPE_DNS = 2,
  LOG_TYPE_DS = 4,
  LOG_TYPE_APPLICATION = 8,
  LOG_TYPE_SYSTEM = 16,
  LOG_TYPE_SECURITY = 32,
  LOG_TYPE_CUSTOM = 64,
  LOG_TYPE_FRS = 128,
};

}  // namespace Velun

struct _msgcache {
  static constexpr std::uint32_t MESSAGE_SIZE = 16384;

  _msgcache();
  // The message pointer refers to the record's own buffer.
  _msgcache(const _msgcache& other);
  _msgcache& operator=(const _msgcache& other);

  char16_t computerName[100];
  std::int32_t criticality[6];
  std::uint32_t readerCounter;
  char timeText[26];
  std::int32_t eventId;
  std::int32_t eventTypeBit;
  std::uint64_t keywords;
  char sourceName[256];
  char16_t logName[256];
  char userName[256];
  char sidTypeText[100];
  char eventTypeText[60];
  char categoryText[256];
  char dataString[16384];
  char messageBuffer[MESSAGE_SIZE];
  char* message;
  std::uint32_t messageSize;
  std::uint32_t eventLogCounter;
};

namespace Velun {

// The text of a classic event type (0 "Success", 1 "Error", 2 "Warning", 4 "Information",
// 8 "Success Audit", 16 "Failure Audit", else "Unknown") into the 60-byte buffer; 0 for none.
int GetEventTypeName(char* output, std::uint16_t eventType);
// The name of an account type by its SID_NAME_USE value into the 100-byte buffer; 0 for no buffer
// or type 0.
int GetSIDTypeName(std::uint32_t sidType, char* output);

// Copies the text into a fixed array, cut to fit with its terminator (never inside a UTF-8
// character).
void copyFixedText(char* destination, std::size_t size, const char* text);

}  // namespace Velun
