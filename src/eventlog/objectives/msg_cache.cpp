/*
 * Builds and copies the fixed-size record of one event, and writes type names into its text
 * arrays. The record points into itself, as message starts at its own messageBuffer, so it has to
 * be duplicated through its copy operations and not as raw bytes. Both name lookups write through
 * copyFixedText, which cuts the text to the array and terminates it.
 */
#include "eventlog/objectives/msg_cache.h"

#include <cstring>
#include <string_view>

#include "eventlog/objectives/objective_pattern.h"

_msgcache::_msgcache()
    : computerName{},
      criticality{0, 4, 4, 4, 0, 1},
      readerCounter(0),
      timeText{},
      eventId(0),
      eventTypeBit(0),
      keywords(0),
      sourceName{},
      logName{},
      userName{},
      sidTypeText{},
      eventTypeText{},
      categoryText{},
      message(messageBuffer),
      messageSize(MESSAGE_SIZE),
      eventLogCounter(0) {
  // The two large texts are made empty, not cleared whole: a reader builds a record for every
  // record it reads, and every writer of these texts terminates what it writes.
  dataString[0] = '\0';
  messageBuffer[0] = '\0';
}

_msgcache::_msgcache(const _msgcache& other) : _msgcache() { *this = other; }

_msgcache& _msgcache::operator=(const _msgcache& other) {
  if (this == &other) return *this;
  // Every member but the pointer into the record itself.
  char* const ownMessage = messageBuffer;
  // A bytewise copy works only while every member is plain data; a std::string added to the record
  // would break it. It also brings over the other record's message pointer, which would dangle
  // once that record is gone, hence the reset that follows.
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(_msgcache));
  message = ownMessage;
  messageSize = MESSAGE_SIZE;
  return *this;
}

namespace Velun {

void copyFixedText(char* destination, std::size_t size, const char* text) {
  if (destination == nullptr || size == 0) return;
  // Null is taken as empty text. One byte is held back for the terminator, so a 60-byte array
  // keeps at most 59 bytes of text.
  const std::string_view kept = cutUtf8(text == nullptr ? std::string_view() : std::string_view(text), size - 1);
  std::memcpy(destination, kept.data(), kept.size());
  destination[kept.size()] = '\0';
}

int GetEventTypeName(char* output, std::uint16_t eventType) {
  if (output == nullptr) return 0;
  const char* text = "Unknown";
  switch (eventType) {
    case 0: text = "Success"; break;
    case 1: text = "Error"; break;
    case 2: text = "Warning"; break;
    case 4: text = "Information"; break;
    case 8: text = "Success Audit"; break;
    case 16: text = "Failure Audit"; break;
    default: break;
  }
  copyFixedText(output, 60, text);
  return 1;
}

int GetSIDTypeName(std::uint32_t sidType, char* output) {
  if (output == nullptr || sidType == 0) return 0;
  static const char* const names[] = {"User",           "Group",        "Domain",  "Alias",   "Well Known Group",
                                      "Deleted Account", "Invalid SID", "Unknown", "Computer"};
  std::memset(output, 0, 100);
  // Types count from 1 and the table from 0: 1 gives "User", 9 gives "Computer", and 10 falls to
  // "Out of Type".
  copyFixedText(output, 100, sidType <= 9 ? names[sidType - 1] : "Out of Type");
  return 1;
}

}  // namespace Velun
