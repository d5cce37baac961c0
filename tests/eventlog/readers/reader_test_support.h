// Helpers of the reader tests: one objective set directly on an opened reader, and the bytes of
// classic records.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "eventlog/objectives/core.h"
#include "win/eventlog.h"

namespace Velun::test {

// Replaces the reader's objectives with one that takes the event IDs bottom to top (-99: any) of
// every type and log, for the user text given ("*": any user).
inline void useOneObjective(Core& reader, std::int32_t bottom = -99, std::int32_t top = 0, const char* user = "*") {
  reader.ClearObjectives();
  Core::NodeArguments node;
  node.bottom = bottom;
  node.top = top;
  node.userText = user;
  node.generalText = "*";
  node.sourceText = "*";
  node.eventTypeFlags = 255;
  node.logTypeFlags = 255;
  reader.AddToList(node);
  reader.SetObjectivesLoadResult(1);
  ASSERT_TRUE(reader.BuildMatchList());
}

// Builds the bytes of one classic record in the log's layout.
struct RecordBuilder {
  win::DWORD eventId = 100;
  win::WORD eventType = win::EVENTLOG_INFORMATION_TYPE;
  win::WORD category = 0;
  win::DWORD generated = 0;
  std::string source = "VelunTest";
  std::string computer = "HOST1";
  std::vector<std::byte> sid;
  std::vector<std::string> strings;
  std::vector<std::byte> data;

  std::vector<std::byte> build() const {
    std::vector<std::byte> bytes(sizeof(win::EVENTLOGRECORD));
    auto append = [&bytes](const void* from, std::size_t size) {
      const auto* p = static_cast<const std::byte*>(from);
      bytes.insert(bytes.end(), p, p + size);
    };
    append(source.c_str(), source.size() + 1);
    append(computer.c_str(), computer.size() + 1);
    while (bytes.size() % 4 != 0) bytes.push_back(std::byte{0});
    win::EVENTLOGRECORD header{};
    header.Reserved = win::ELF_LOG_SIGNATURE;
    header.EventID = eventId;
    header.EventType = eventType;
    header.EventCategory = category;
    header.TimeGenerated = generated;
    header.TimeWritten = generated;
    header.UserSidOffset = static_cast<win::DWORD>(bytes.size());
    header.UserSidLength = static_cast<win::DWORD>(sid.size());
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    header.NumStrings = static_cast<win::WORD>(strings.size());
    header.StringOffset = static_cast<win::DWORD>(bytes.size());
    for (const auto& s : strings) append(s.c_str(), s.size() + 1);
    header.DataOffset = static_cast<win::DWORD>(bytes.size());
    header.DataLength = static_cast<win::DWORD>(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    while (bytes.size() % 4 != 0) bytes.push_back(std::byte{0});
    header.Length = static_cast<win::DWORD>(bytes.size() + 4);
    append(&header.Length, 4);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  }
};

}  // namespace Velun::test
