// Whole-text number readings of the log module's stored values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace LogAudit {

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<std::int64_t> parseDecimal(const std::string& text);
// An unsigned number with the base its text gives ("0x" hexadecimal, a leading "0" octal,
// decimal otherwise), the whole text and nothing else.
std::optional<std::uint64_t> parseNumberWithBase(const std::string& text);

}  // namespace LogAudit
