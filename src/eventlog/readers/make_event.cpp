#include "eventlog/readers/make_event.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "eventlog/objectives/core.h"
#include "platform/common/text_conversion.h"

namespace Velun {
namespace {

// The text of a fixed array up to its terminator, never beyond the array.
template <class Char, std::size_t N>
std::basic_string_view<Char> makeEventFixed(const Char (&text)[N]) {
  const Char* end = std::find(text, text + N, Char{});
  return {text, static_cast<std::size_t>(end - text)};
}

// A field of the event with every TAB as a blank: the delimited formats separate their fields
// with TABs, so a TAB inside a name would let the record's author add fields of his own.
std::string makeEventField(std::string_view text) {
  std::string field(text);
  char* const end = field.data() + field.size();
  char* p = field.data();
  while (p < end && (p = static_cast<char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p))))) *p++ = ' ';
  return field;
}

std::string_view makeEventMessage(const _msgcache& record) {
  if (record.message == nullptr) return {};
  // A reader may give a long message a buffer of its own: its size is the record's to say.
  const std::size_t limit = record.messageSize;
  const char* end = std::find(record.message, record.message + limit, '\0');
  return {record.message, static_cast<std::size_t>(end - record.message)};
}

}  // namespace

std::shared_ptr<WindowsAgentEvent> MakeEvent(const Core& core, _msgcache& record,
                                             std::optional<timing::TimePoint> created) {
  core.PrepareMessage(record);
  WindowsAgentEvent::Fields fields;
  fields.logName = makeEventField(toNarrow(makeEventFixed(record.logName)));
  fields.velunCounter = record.readerCounter;
  fields.dateText = makeEventField(makeEventFixed(record.timeText));
  fields.creationTime = created;
  fields.eventId = static_cast<std::uint32_t>(record.eventId);
  fields.eventSource = makeEventField(makeEventFixed(record.sourceName));
  fields.userName = makeEventField(makeEventFixed(record.userName));
  fields.sidType = makeEventField(makeEventFixed(record.sidTypeText));
  fields.eventLogType = makeEventField(makeEventFixed(record.eventTypeText));
  fields.computerName = makeEventField(toNarrow(makeEventFixed(record.computerName)));
  fields.eventType = makeEventField(makeEventFixed(record.categoryText));
  fields.dataString = makeEventField(makeEventFixed(record.dataString));
  // PrepareMessage has blanked the message's TABs before the truncation markers were searched.
  fields.message = makeEventMessage(record);
  fields.eventLogCounter = record.eventLogCounter;

  auto event = std::make_shared<WindowsAgentEvent>();
  event->setFields(std::move(fields));
  Event::Criticalities criticalities{};
  for (std::size_t i = 0; i < criticalities.size(); ++i) {
    criticalities[i] = static_cast<std::uint32_t>(record.criticality[i]);
  }
  event->setCriticalities(criticalities);
  event->setHostname(core.hostAddress);
  return event;
}

}  // namespace Velun
