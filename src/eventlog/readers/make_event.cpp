#include "eventlog/readers/make_event.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "eventlog/objectives/core.h"
#include "platform/common/text_conversion.h"

namespace Velun {
namespace {

// The text of a fixed array up to its terminator, never beyond the array.
template <class Char, std::size_t N>
std::basic_string_view<Char> makeEventFixed(const Char (&text)[N]) {
  if constexpr (std::is_same_v<Char, char>) {
    return {text, strnlen(text, N)};
  } else {
    const Char* end = std::find(text, text + N, Char{});
    return {text, static_cast<std::size_t>(end - text)};
  }
}

// A field of the event with every TAB as a blank: the delimited formats separate their fields
// with TABs, so a TAB inside a name would let the record's author add fields of his own.
// The field is taken whole, so that a text converted for it is not copied once more.
std::string makeEventField(std::string field) {
  char* const end = field.data() + field.size();
  char* p = field.data();
  while (p < end && (p = static_cast<char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p))))) *p++ = ' ';
  return field;
}

std::string_view makeEventMessage(const _msgcache& record) {
  if (record.message == nullptr) return {};
  // A reader may give a long message a buffer of its own: its size is the record's to say.
  return {record.message, strnlen(record.message, record.messageSize)};
}

// The line ends that are still blanks of the message: preparing it may have cut it short.
std::vector<std::uint32_t> makeEventLineEnds(std::span<const std::uint32_t> places, std::string_view message) {
  std::vector<std::uint32_t> kept;
  for (const std::uint32_t place : places) {
    if (place >= message.size()) break;
    if (message[place] == ' ') kept.push_back(place);
  }
  return kept;
}

}  // namespace

std::shared_ptr<WindowsAgentEvent> MakeEvent(const Core& core, _msgcache& record,
                                             std::optional<timing::TimePoint> created,
                                             std::span<const std::uint32_t> messageLineEnds) {
  core.PrepareMessage(record);
  // Every text made straight from the record, once.
  WindowsAgentEvent::Fields fields{
      .dateText = makeEventField(std::string(makeEventFixed(record.timeText))),
      .creationTime = created,
      .velunCounter = record.readerCounter,
      .eventId = static_cast<std::uint32_t>(record.eventId),
      .eventType = makeEventField(std::string(makeEventFixed(record.categoryText))),
      .logName = makeEventField(toNarrow(makeEventFixed(record.logName))),
      .eventSource = makeEventField(std::string(makeEventFixed(record.sourceName))),
      .userName = makeEventField(std::string(makeEventFixed(record.userName))),
      .sidType = makeEventField(std::string(makeEventFixed(record.sidTypeText))),
      .eventLogType = makeEventField(std::string(makeEventFixed(record.eventTypeText))),
      // PrepareMessage has blanked the message's TABs before the truncation markers were searched.
      .message = std::string(makeEventMessage(record)),
      .computerName = makeEventField(toNarrow(makeEventFixed(record.computerName))),
      .eventLogCounter = record.eventLogCounter,
      .dataString = makeEventField(std::string(makeEventFixed(record.dataString))),
      .messageLineEnds = {},
  };
  // Kept where the prepared message still has them.
  fields.messageLineEnds = makeEventLineEnds(messageLineEnds, fields.message);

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
