// The event XML a writer hands to the host (velun-host evt write) and the bookmark XML a reader
// hands back after a restart, on arbitrary bytes: every event read renders to XML that reads back
// to the same rendering; every bookmark read renders to text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "win/sim/eventlog/event_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    win::sim::EventXmlReader reader(text);
    win::sim::EventRecord record;
    while (reader.next(record)) {
      const std::string xml = win::sim::renderEventXml(record);
      win::sim::EventXmlReader again(xml);
      win::sim::EventRecord back;
      if (!again.next(back) || win::sim::renderEventXml(back) != xml) std::abort();
    }
  } catch (const win::sim::EventXmlError&) {
  }
  try {
    const auto bookmark = win::sim::parseBookmarkXml(text);
    const std::string xml = win::sim::renderBookmarkXml(bookmark);
    if (win::sim::renderBookmarkXml(win::sim::parseBookmarkXml(xml)) != xml) std::abort();
  } catch (const win::sim::EventXmlError&) {
  }
  return 0;
}
