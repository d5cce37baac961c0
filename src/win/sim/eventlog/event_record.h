// One event record of the simulated host as the store keeps it: the System properties as
// separate fields and the EventData (or UserData) values in order, with the record's XML as
// Windows renders it. Parsing the XML a writer gives and rendering the stored form are pure
// functions of their input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace win::sim {

struct EventValue {
  std::string name;  // the Data element's Name, or a UserData element's name; may be empty
  std::string value;
};

// A field added here is emptied in the reader's clearKeepingRoom() too (event_xml.cpp).
struct EventRecord {
  std::string provider;
  std::string providerGuid;     // "{...}", empty when none
  std::string eventSourceName;  // Provider/@EventSourceName, empty when none
  std::uint16_t eventId = 0;
  std::optional<std::uint16_t> qualifiers;
  std::optional<std::uint8_t> version;
  std::optional<std::uint8_t> level;
  std::optional<std::uint16_t> task;
  std::optional<std::uint8_t> opcode;
  std::optional<std::uint64_t> keywords;
  std::uint64_t timeCreated = 0;  // FILETIME ticks; 0 until written (the write time then)
  std::uint64_t recordId = 0;     // given by the store
  std::uint64_t timeWritten = 0;  // FILETIME ticks, given by the store
  std::string activityId;
  std::string relatedActivityId;
  std::optional<std::uint32_t> processId;
  std::optional<std::uint32_t> threadId;
  std::string channel;
  std::string computer;
  std::string userSid;  // "S-1-5-18", empty when none
  bool userData = false;
  std::string userDataXml;  // the UserData element's content, as written (canonical form)
  std::vector<EventValue> values;
  std::vector<std::uint8_t> binary;  // EventData/Binary
  // The classic event type (EVENTLOG_*): given by ReportEvent, else derived from level and keywords.
  std::optional<std::uint16_t> classicType;
};

class EventXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits on what a writer may hand in: beyond them the text is refused, never read further.
inline constexpr std::size_t kMaxEventXmlBytes = 1 << 20;
inline constexpr std::size_t kMaxEventValues = 1024;
inline constexpr unsigned kMaxXmlDepth = 32;

// Reads the Event elements of a text one after the other: one event, or a file of many (an
// <Events> list, or events one after another). Throws EventXmlError for text that is not
// well-formed or an Event without Provider/@Name or EventID.
class EventXmlReader {
 public:
  explicit EventXmlReader(std::string_view text) : text_(text) {}
  // The next event, or false at the end of the text. The event is read into the record whatever it
  // held, reusing its strings' room; after a throw the record holds nothing of use.
  bool next(EventRecord& record);
  std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned wrappers_ = 0;  // <Events> lists entered
  std::vector<std::string_view> wrapperNames_;
  // The parsed tree of the last event, whose room the next one reuses (of a type of the reader's own).
  std::shared_ptr<void> scratch_;
};

// The channels and record numbers of a bookmark's XML, as renderBookmarkXml writes it ("<BookmarkList>"
// holding "<Bookmark Channel='..' RecordId='..' IsCurrent='true'/>" elements), and the index of
// the current one. Throws EventXmlError for anything else.
struct BookmarkPositions {
  std::vector<std::pair<std::string, std::uint64_t>> positions;
  std::size_t current = 0;
};
BookmarkPositions parseBookmarkXml(std::string_view xml);
std::string renderBookmarkXml(const BookmarkPositions& bookmark);

// The record's XML as Windows renders it: the event namespace, single-quoted attributes, no
// white space between elements, the System elements in their order.
std::string renderEventXml(const EventRecord& record);

// The classic event type of a record (EVENTLOG_ERROR_TYPE, ..., EVENTLOG_AUDIT_FAILURE).
std::uint16_t classicTypeOf(const EventRecord& record);

// "2024-01-05T12:45:12.1234567Z" and back (FILETIME ticks).
std::string systemTimeText(std::uint64_t ticks);
std::optional<std::uint64_t> parseSystemTime(std::string_view text);

// Escapes text for XML character data or a single-quoted attribute.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace win::sim
