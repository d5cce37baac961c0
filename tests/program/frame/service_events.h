// The records a source wrote to the Application log, read as a classic reader reads them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/eventlog.h"
#include "win/handle.h"

namespace Velun::test {

// Reads the Application event log from its oldest record on and keeps the records of one source,
// so that a test can compare their identifiers, types and strings. serviceEvents walks the log
// buffer by buffer, and serviceEventIds reduces its result to the identifiers. A log that cannot
// be opened gives an empty list, just as one without matching records does.
struct ServiceEventRecord {
  win::DWORD id = 0;
  win::WORD type = 0;
  std::vector<std::string> strings;
  bool operator==(const ServiceEventRecord&) const = default;
};

inline std::vector<ServiceEventRecord> serviceEvents(const std::string& source = "VELUN") {
  std::vector<ServiceEventRecord> events;
  win::UniqueHandle log(win::OpenEventLogA(nullptr, "Application"));
  if (!log) return events;
  std::vector<win::BYTE> buffer(0x10000);
  while (true) {
    win::DWORD got = 0;
    win::DWORD needed = 0;
    if (!win::ReadEventLogA(log.get(), win::EVENTLOG_SEQUENTIAL_READ | win::EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                            static_cast<win::DWORD>(buffer.size()), &got, &needed)) {
      break;
    }
    for (win::DWORD offset = 0; offset + sizeof(win::EVENTLOGRECORD) <= got;) {
      win::EVENTLOGRECORD record;
      std::memcpy(&record, buffer.data() + offset, sizeof(record));
      // A zero length would leave the offset where it is and the loop would never end.
      if (record.Length == 0) break;
      const char* base = reinterpret_cast<const char*>(buffer.data() + offset);
      // The source name follows the fixed header directly, as NUL-terminated text.
      if (source == base + sizeof(win::EVENTLOGRECORD)) {
        // Severity and facility sit above the low 16 bits and are dropped: 0x40000007 becomes 7.
        ServiceEventRecord event{record.EventID & 0xFFFF, record.EventType, {}};
        const char* text = base + record.StringOffset;
        for (win::WORD i = 0; i < record.NumStrings; ++i) {
          event.strings.emplace_back(text);
          text += event.strings.back().size() + 1;
        }
        events.push_back(std::move(event));
      }
      offset += record.Length;
    }
  }
  return events;
}

inline std::vector<win::DWORD> serviceEventIds(const std::string& source = "VELUN") {
  std::vector<win::DWORD> ids;
  for (const auto& event : serviceEvents(source)) ids.push_back(event.id);
  return ids;
}

}  // namespace Velun::test
