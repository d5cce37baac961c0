#include "fim/error_text.h"

#include "platform/common/system_error.h"

namespace FIM {

std::string errorText(std::uint32_t code) {
  std::string text = Velun::formatSystemError(code);
  // The line end is gone already; the full stop would stand before the rest of the log line.
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace FIM
