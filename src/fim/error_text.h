// The one-line text of a Windows error code for the integrity modules' log lines.
#pragma once

#include <cstdint>
#include <string>

namespace FIM {

// The system's message without its line end, or "error <code>" when the system has none.
std::string errorText(std::uint32_t code);

}  // namespace FIM
