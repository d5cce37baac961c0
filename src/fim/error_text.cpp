#include "fim/error_text.h"

#include "platform/common/system_error.h"

namespace FIM {

std::string errorText(std::uint32_t code) {
  std::string text = Velun::formatSystemError(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace FIM
