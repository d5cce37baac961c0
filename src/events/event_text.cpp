/*
 * Appends event text to a caller's string in the form that CEF, LEEF and syslog lines take,
 * escaping or replacing characters that would otherwise end a field or a line. The functions share
 * no state beyond that string. Those that rewrite in place note its old length first, so earlier
 * content stays as it was.
 */
#include "events/event_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace Velun {

std::string escapeCefValue(std::string_view text, bool headerMode) {
  std::string out;
  out.reserve(text.size());
  appendCefEscaped(out, text, headerMode);
  return out;
}

// Backslash is escaped in both modes, the pipe in headers and the equals sign in values: a=b|c
// becomes a\=b|c as a value and a=b\|c as a header. A CR LF pair becomes two spaces.
void appendCefEscaped(std::string& out, std::string_view text, bool headerMode) {
  const char special = headerMode ? '|' : '=';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != special && c != '\r' && c != '\n') continue;
    // Runs of ordinary characters go in one append.
    out.append(text.data() + start, i - start);
    start = i + 1;
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += '\\';
      out += c;
    }
  }
  out.append(text.data() + start, text.size() - start);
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

// Tabs separate the attributes, so one inside a value becomes a space, as line breaks do; nothing
// is escaped.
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
  // Every byte written back, break or not: the compiler then replaces many bytes at a time, which
  // beats a search per break in texts that hold many (the event-log messages do).
  char* const p = text.data();
  const std::size_t size = text.size();
  for (std::size_t i = from; i < size; ++i) p[i] = (p[i] == '\n' || p[i] == '\r') ? ' ' : p[i];
}

// Works on bytes: a space becomes an underscore, and a two-byte UTF-8 letter becomes two. The cut
// at maxLength applies before the replacement, which keeps the length.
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
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace Velun
