#include "platform/common/system_error.h"

#include <string>

#include "win/message.h"

namespace Velun {

namespace {

bool systemErrorLineEnd(char c) { return c == '\r' || c == '\n' || c == ' '; }

}  // namespace

std::string formatSystemError(std::uint32_t code) {
  char buffer[256];
  win::DWORD length = win::FormatMessageA(
      win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      win::MAKELANGID(win::LANG_NEUTRAL, win::SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  // The message table's texts end in "\r\n": every log line and notice that carries one would
  // show that line end as escapes after the text. Here, once, for every caller.
  while (length > 0 && systemErrorLineEnd(buffer[length - 1])) --length;
  return std::string(buffer, length);
}

std::string formatWindowsError(std::uint32_t code) {
  std::string text = formatSystemError(code);
  if (text.empty()) return "Unknown error " + std::to_string(code);
  std::erase(text, '\n');
  return text;
}

}  // namespace Velun
