// One record of the classic event log as the reader reads it: the fixed header, the source and
// computer names, the user's SID, the insertion strings and the data bytes. The record comes
// from the log file, so every offset and length is checked against the record's own length
// before anything behind it is read; what lies outside is treated as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "win/eventlog.h"

namespace Velun {

class ClassicRecord {
 public:
  // Null when the bytes do not hold a whole record (too short for the header, or a Length that
  // does not fit the bytes or the header).
  static std::optional<ClassicRecord> parse(std::span<const std::byte> bytes);

  const win::EVENTLOGRECORD& header() const { return header_; }
  std::string_view sourceName() const { return sourceName_; }
  std::string_view computerName() const { return computerName_; }
  // The SID bytes; empty when the record names none or its place is outside the record.
  std::span<const std::byte> sid() const { return sid_; }
  // The NumStrings insertion strings that lie inside the record (fewer when it ends first).
  const std::vector<std::string_view>& strings() const { return strings_; }
  // The strings area: StringOffset up to DataOffset (or the record's end), as the log stores it.
  std::string_view stringsArea() const { return stringsArea_; }
  std::span<const std::byte> data() const { return data_; }

 private:
  ClassicRecord() = default;

  win::EVENTLOGRECORD header_{};
  std::string_view sourceName_;
  std::string_view computerName_;
  std::span<const std::byte> sid_;
  std::vector<std::string_view> strings_;
  std::string_view stringsArea_;
  std::span<const std::byte> data_;
};

}  // namespace Velun
