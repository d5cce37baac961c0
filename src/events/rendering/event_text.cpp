#include "events/rendering/event_text.h"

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

namespace {

// Whether the delimiter begins at `at`, its end running on into the delimiter after the text.
bool delimiterBeginsAt(std::string_view text, std::size_t at, std::string_view delimiter) {
  for (std::size_t i = 0; i < delimiter.size(); ++i) {
    const std::size_t place = at + i;
    const char c = place < text.size() ? text[place] : delimiter[place - text.size()];
    if (c != delimiter[i]) return false;
  }
  return true;
}

}  // namespace

void appendDelimitedField(std::string& out, std::string_view text, std::string_view delimiter) {
  const std::size_t start = out.size();
  if (delimiter.size() != 1) {
    writeSingleLine(out, text);
    neutraliseDelimiter(out, start, delimiter);
    return;
  }
  // A delimiter of one character, the usual, goes in the same pass as the line breaks, each
  // byte written back as the two passes would leave it (a break that became a blank is a
  // delimiter when the delimiter is a blank): the compiler then does many bytes at a time.
  const char first = delimiter.front();
  const char replacement = first == ' ' ? '_' : ' ';
  out += text;
  char* const p = out.data();
  const std::size_t size = out.size();
  for (std::size_t i = start; i < size; ++i) {
    const char c = (p[i] == '\n' || p[i] == '\r') ? ' ' : p[i];
    p[i] = c == first ? replacement : c;
  }
}

void neutraliseDelimiter(std::string& text, std::size_t from, std::string_view delimiter) {
  if (delimiter.empty() || from >= text.size()) return;
  const char first = delimiter.front();
  const char replacement = first == ' ' ? '_' : ' ';
  if (delimiter.size() == 1) {
    std::replace(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), first, replacement);
    return;
  }
  // A longer delimiter may also begin in the field and end in the delimiter after it. Each
  // replacement removes one of its first characters; where the replacement is a character of
  // the delimiter, the places just before are looked at again.
  const std::string_view field(text.data() + from, text.size() - from);
  std::size_t at = 0;
  while (at < field.size()) {
    const void* found = std::memchr(field.data() + at, first, field.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - field.data());
    if (!delimiterBeginsAt(field, at, delimiter)) {
      ++at;
      continue;
    }
    text[from + at] = replacement;
    at = at + 1 >= delimiter.size() ? at + 1 - delimiter.size() : 0;
  }
}

void neutraliseLineBreaks(std::string& text, std::size_t from) {
  // Looked for first, many bytes at a time, since a whole line whose fields were written on one
  // line already has none. Then every byte written back, break or not: the compiler then
  // replaces many bytes at a time, which beats a search per break in texts that hold many (the
  // event-log messages do).
  char* const p = text.data();
  const std::size_t size = text.size();
  if (from >= size ||
      (std::memchr(p + from, '\n', size - from) == nullptr && std::memchr(p + from, '\r', size - from) == nullptr)) {
    return;
  }
  for (std::size_t i = from; i < size; ++i) p[i] = (p[i] == '\n' || p[i] == '\r') ? ' ' : p[i];
}

void appendSyslogHeaderField(std::string& out, std::string_view text, std::size_t maxLength) {
  if (text.empty()) {
    out += '-';
    return;
  }
  const std::size_t length = std::min(text.size(), maxLength);
  // Room made once and written through a pointer: every line carries a few such fields.
  const std::size_t start = out.size();
  out.resize(start + length);
  char* const to = out.data() + start;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    to[i] = (c >= 33 && c <= 126) ? static_cast<char>(c) : '_';
  }
}

void appendDecimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace Velun
