#include "events/event_text.h"

#include <algorithm>
#include <charconv>

namespace Velun {

std::string escapeCefValue(std::string_view text, bool headerMode) {
  std::string out;
  out.reserve(text.size());
  appendCefEscaped(out, text, headerMode);
  return out;
}

void appendCefEscaped(std::string& out, std::string_view text, bool headerMode) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '|':
        if (headerMode) out += '\\';
        out += c;
        break;
      case '=':
        if (!headerMode) out += '\\';
        out += c;
        break;
      case '\r':
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
}

void appendLeefHeaderEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '|':
        out += "\\|";
        break;
      case '\r':
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
}

void appendLeefValue(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += text;
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
}

std::string leefAttribute(std::string_view key, std::string_view value) {
  std::string out;
  appendLeefAttribute(out, key, value);
  return out;
}

void appendLeefAttribute(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  appendLeefValue(out, value);
  out += '\t';
}

void writeSingleLine(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += text;
  neutraliseLineBreaks(out, start);
}

void neutraliseLineBreaks(std::string& text, std::size_t from) {
  for (auto it = text.begin() + static_cast<std::ptrdiff_t>(from); it != text.end(); ++it) {
    if (*it == '\n' || *it == '\r') *it = ' ';
  }
}

void appendSyslogHeaderField(std::string& out, std::string_view text, std::size_t maxLength) {
  if (text.empty()) {
    out += '-';
    return;
  }
  const std::size_t length = std::min(text.size(), maxLength);
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += (c >= 33 && c <= 126) ? static_cast<char>(c) : '_';
  }
}

void appendDecimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace Velun
