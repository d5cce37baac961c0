/*
 * Stores queued events as lines of text, one per event, under a header line, and reads them back.
 * A line is sequence, count, source and text, separated by bars; escaping keeps line ends out of
 * the fields, so one event always fills one line. The writer renders nodes into a buffer, writes a
 * temporary file and renames it over the target, so a failed write leaves the previous file in
 * place. The parser undoes the escaping and also accepts short lines that hold the two numbers
 * alone.
 */
#include "events/cache_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "events/event.h"
#include "events/event_node.h"
#include "events/output_format.h"
#include "service/base/logging.h"

namespace Velun::cache_file {
namespace {

// The largest 64-bit value marks a node that writeWhole passes over.
constexpr std::uint64_t unsavedCount = ~std::uint64_t{0};

// A bar needs escaping only in a field that another field follows; the last one is read to the end
// of the line.
void appendEscaped(std::string& out, std::string_view text, bool escapeBar) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '|':
        if (escapeBar) out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
}

// Unescapes from `pos` up to an unescaped "|" (when stopAtBar) or the end; `pos` ends after it.
std::string unescape(std::string_view text, std::size_t& pos, bool stopAtBar, bool& foundBar) {
  std::string out;
  foundBar = false;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == '|' && stopAtBar) {
      foundBar = true;
      return out;
    }
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || pos == text.size()) {
      out += c;
      continue;
    }
    const char next = text[pos++];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::optional<std::uint64_t> parseDigits(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits: "12x" stops early and is refused, as is a number beyond 64
  // bits.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string errnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

std::string joinWindowsPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const char last = directory.back();
  if (last == '\\' || last == '/') return directory + name;
  return directory + "\\" + name;
}

std::string quote(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::uint64_t> parseSigned(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
  auto value = parseDigits(text, 10);
  // Negative numbers wrap modulo 2^64, so "-1" gives 18446744073709551615.
  if (value && negative) *value = std::uint64_t{0} - *value;
  return value;
}

// Base by prefix: "0x1F" is 31, "017" is 15, and a single "0" is decimal. "08" gives nothing,
// since 8 is no octal digit.
std::optional<std::uint64_t> parsePrefixed(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parseDigits(text.substr(2), 16);
  if (text.size() > 1 && text[0] == '0') return parseDigits(text.substr(1), 8);
  return parseDigits(text, 10);
}

// Nothing is returned when a bar is missing after the sequence or after the source. A bad number
// instead sets skip and returns an empty line, so check skip before using the result.
std::optional<Line> parseLine(std::string_view text, bool& skip) {
  skip = false;
  const auto first = text.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('|', first + 1);
  const std::string_view countText =
      second == std::string_view::npos ? text.substr(first + 1) : text.substr(first + 1, second - first - 1);
  Line line;
  const auto sequence = parseSigned(text.substr(0, first));
  const auto count = parseSigned(countText);
  if (!sequence || !count) {
    skip = true;
    return line;
  }
  line.sequence = *sequence;
  line.count = *count;
  // "5|2" and "5|2|" both end after the count and are references without source or text.
  if (second == std::string_view::npos || second + 1 == text.size()) {
    line.reference = true;
    return line;
  }
  std::size_t pos = second + 1;
  bool bar = false;
  line.source = unescape(text, pos, true, bar);
  if (!bar) return std::nullopt;
  line.text = unescape(text, pos, false, bar);
  return line;
}

void appendLine(std::string& out, std::uint64_t sequence, std::uint64_t count, std::string_view source,
                std::string_view text) {
  out += std::to_string(sequence);
  out += '|';
  out += std::to_string(count);
  out += '|';
  appendEscaped(out, source, true);
  out += '|';
  appendEscaped(out, text, false);
  out += '\n';
}

WriteResult writeWhole(const std::filesystem::path& path, const std::vector<std::string>& carried,
                       const std::vector<std::shared_ptr<EventNode>>& nodes, const OutputFormat& format) {
  WriteResult result;
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  if (!file) {
    result.error = errnoText(errno);
    return result;
  }
  result.opened = true;
  std::string buffer;
  buffer.reserve(1 << 16);
  buffer += HEADER;
  buffer += '\n';
  // Carried lines are already escaped and go out unchanged; they are not counted in written.
  for (const auto& line : carried) {
    buffer += line;
    buffer += '\n';
  }
  std::string rendered;
  for (const auto& node : nodes) {
    if (!node->event || node->count == unsavedCount) continue;
    try {
      node->event->formatInto(format, rendered);
    } catch (const std::exception& e) {
      VELUN_LOG("---", error) << "Queue: Unable to render a cached event, not saved: " << e.what();
      ++result.unrenderable;
      continue;
    }
    // The line end closing the rendering is dropped, or it would be saved as an escaped part of
    // the text.
    if (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
    appendLine(buffer, node->sequence, node->count, node->event->getSourceName(), rendered);
    ++result.written;
    if (buffer.size() >= (1 << 16)) {
      file.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      buffer.clear();
    }
  }
  file.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  file.flush();
  file.close();
  std::error_code code;
  // Stream errors stick, so this one check covers every write, the flush and the close.
  if (!file) {
    result.error = errnoText(errno);
  } else {
    std::filesystem::rename(temporary, path, code);
    if (!code) {
      result.ok = true;
      return result;
    }
    result.error = code.message();
  }
  std::filesystem::remove(temporary, code);
  return result;
}

std::vector<std::string> readCarriedLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  std::string line;
  // A missing file, or a first line that differs from the header, yields no lines.
  if (!file || !std::getline(file, line) || line != HEADER) return lines;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

}  // namespace Velun::cache_file
