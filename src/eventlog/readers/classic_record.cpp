#include "eventlog/readers/classic_record.h"

#include <cstring>

namespace Velun {
namespace {

// The NUL-terminated text at `at`, ending at the NUL or at `end`; empty outside the bytes.
std::string_view classicText(const char* base, std::size_t at, std::size_t end) {
  if (at >= end) return {};
  const char* start = base + at;
  const void* nul = std::memchr(start, '\0', end - at);
  const std::size_t length = nul != nullptr ? static_cast<const char*>(nul) - start : end - at;
  return {start, length};
}

}  // namespace

std::optional<ClassicRecord> ClassicRecord::parse(std::span<const std::byte> bytes) {
  constexpr std::size_t headerSize = sizeof(win::EVENTLOGRECORD);
  if (bytes.size() < headerSize) return std::nullopt;
  ClassicRecord record;
  std::memcpy(&record.header_, bytes.data(), headerSize);
  const auto& h = record.header_;
  if (h.Length < headerSize || h.Length > bytes.size()) return std::nullopt;
  const std::size_t end = h.Length;
  const char* base = reinterpret_cast<const char*>(bytes.data());

  record.sourceName_ = classicText(base, headerSize, end);
  record.computerName_ = classicText(base, headerSize + record.sourceName_.size() + 1, end);

  if (h.UserSidLength > 0 && h.UserSidOffset >= headerSize && h.UserSidOffset <= end &&
      h.UserSidLength <= end - h.UserSidOffset) {
    record.sid_ = bytes.subspan(h.UserSidOffset, h.UserSidLength);
  }
  if (h.DataLength > 0 && h.DataOffset >= headerSize && h.DataOffset <= end && h.DataLength <= end - h.DataOffset) {
    record.data_ = bytes.subspan(h.DataOffset, h.DataLength);
  }
  if (h.StringOffset >= headerSize && h.StringOffset < end) {
    // The strings end where the data begins, or with the record.
    const std::size_t stringsEnd = h.DataOffset > h.StringOffset && h.DataOffset <= end ? h.DataOffset : end;
    record.stringsArea_ = std::string_view(base + h.StringOffset, stringsEnd - h.StringOffset);
    std::size_t at = h.StringOffset;
    for (unsigned i = 0; i < h.NumStrings && at < stringsEnd; ++i) {
      const std::string_view text = classicText(base, at, stringsEnd);
      record.strings_.push_back(text);
      at += text.size() + 1;
    }
  }
  return record;
}

}  // namespace Velun
