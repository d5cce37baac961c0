/*
 * Turns queued events into lines of text and back, and replaces whole cache files. Writing goes
 * through a private temporary file that is synced and then renamed over the old one, so a failure
 * on the way leaves the previous file as it was. appendLine() and parseLine() are the two
 * directions of one layout and must change together, as must the destination line in writeWhole()
 * and its readers destinationOf() and entryOf(). Lines carried over from an existing file pass
 * from readCarriedLines() to writeWhole() still escaped, without being parsed.
 */
#include "events/queues/cache_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "events/rendering/event.h"
#include "events/queues/event_node.h"
#include "events/rendering/event_text.h"
#include "destinations/output_format.h"
#include "platform/common/private_file.h"
#include "base/logging.h"

namespace Velun::cache_file {
namespace {

constexpr std::size_t FLUSH_BYTES = 1 << 16;
// Counts the plain name too, so the last one tried ends in ".unreadable.99".
constexpr int SET_ASIDE_ATTEMPTS = 100;

// Leaves no raw LF or CR in the output, which lets readers split a file at line ends first and
// unescape afterwards. The bar needs escaping only in a field that another one follows: the source
// name "a|b" becomes "a\|b", while the last field runs to the end of the line.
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
    // A backslash with nothing after it stands for itself, so a line cut short still yields its
    // text.
    if (c != '\\' || pos == text.size()) {
      out += c;
      continue;
    }
    const char next = text[pos++];
    // Any character but "n" and "r" stands for itself after a backslash, which covers both the
    // escaped backslash and the escaped bar.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::optional<std::uint64_t> parseDigits(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Text left over after the digits refuses the whole number, and so does a value beyond 64 bits.
  // A sign is refused here too, so "+-5" fails once parseSigned() has taken off the first one.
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
  // Unsigned arithmetic wraps, so "-1" becomes 2^64 - 1, which is UNSAVED_COUNT.
  if (value && negative) *value = std::uint64_t{0} - *value;
  return value;
}

std::optional<std::uint64_t> parsePrefixed(std::string_view text) {
  // A bare "0x" is too short for this branch and fails below as octal, because "x" is no digit.
  // "010" gives 8, "08" gives none, and a single "0" falls through to decimal.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parseDigits(text.substr(2), 16);
  if (text.size() > 1 && text[0] == '0') return parseDigits(text.substr(1), 8);
  return parseDigits(text, 10);
}

// Has three outcomes: nullopt for a missing separator, an empty Line with `skip` set for unusable
// numbers, and otherwise a filled Line. A caller has to look at `skip` before it uses the Line.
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
  // "-1" reads as the marker of an event that is delivered once more and never saved again.
  line.count = *count;
  // Both "7|2" and "7|2|" are references. With anything after the second bar, the source name must
  // end in a bar of its own, so "7|2|abc" is refused.
  if (second == std::string_view::npos || second + 1 == text.size()) {
    line.reference = true;
    return line;
  }
  std::size_t pos = second + 1;
  bool bar = false;
  line.source = unescape(text, pos, true, bar);
  if (!bar) return std::nullopt;
  // Bars are not looked for here: whatever follows the source name belongs to the text, bars
  // included.
  line.text = unescape(text, pos, false, bar);
  // No source name holds a line break: an escaped one is not the agent's.
  neutraliseLineBreaks(line.source);
  return line;
}

namespace {

// The length of the entry name and its "|" at the front of a destination line's text: a family
// prefix and a number without a leading zero; 0 when there is none (a description begins with
// "Network:" or "File:").
std::size_t entryLength(std::string_view text) {
  for (const std::string_view family : {std::string_view("Destination"), std::string_view("FileOutput")}) {
    if (text.substr(0, family.size()) != family) continue;
    std::size_t end = family.size();
    while (end < text.size() && end - family.size() < 10 && text[end] >= '0' && text[end] <= '9') ++end;
    // The scan takes up to ten digits although nine are allowed, so that a longer number is seen
    // as too long instead of being cut. "Destination12|" has 11 letters and 2 digits and gives 14
    // with its bar; "Destination03|" gives 0.
    const std::size_t digits = end - family.size();
    if (digits == 0 || digits > 9 || text[family.size()] == '0' || end == text.size() || text[end] != '|') return 0;
    return end + 1;
  }
  return 0;
}

}  // namespace

std::string entryOf(std::string_view line) {
  if (line.substr(0, DESTINATION_PREFIX.size()) != DESTINATION_PREFIX) return {};
  const std::string_view text = line.substr(DESTINATION_PREFIX.size());
  const std::size_t length = entryLength(text);
  // The length includes the bar, which is not part of the name.
  return length == 0 ? std::string() : std::string(text.substr(0, length - 1));
}

std::string entryOfFile(const std::filesystem::path& path) {
  std::string text;
  int error = 0;
  // The header and the entry name lie within the first few dozen bytes.
  if (!readWithoutFollowing(path, text, error, HEADER.size() + DESTINATION_PREFIX.size() + 32)) return {};
  // The bytes read are enough for the longest entry: 13 for the header, 1 for its line end, 13 for
  // the prefix and 21 for "Destination" with nine digits and a bar make 48, and the limit is 58.
  const auto firstEnd = text.find('\n');
  if (firstEnd == std::string::npos || layoutOf(std::string_view(text).substr(0, firstEnd)) != Layout::CURRENT) return {};
  return entryOf(std::string_view(text).substr(firstEnd + 1));
}

bool renameEntry(const std::filesystem::path& path, std::string_view entry, std::string& error) {
  std::string text;
  int code = 0;
  if (!readWithoutFollowing(path, text, code)) {
    error = errnoText(code);
    return false;
  }
  const std::size_t headEnd = text.find('\n');
  // Only a file that already has a destination line can be changed, since the new name is put into
  // that line and no line is ever added.
  if (headEnd == std::string::npos || layoutOf(std::string_view(text).substr(0, headEnd)) != Layout::CURRENT ||
      std::string_view(text).substr(headEnd + 1, DESTINATION_PREFIX.size()) != DESTINATION_PREFIX) {
    error = "the file names no destination";
    return false;
  }
  const std::size_t named = headEnd + 1 + DESTINATION_PREFIX.size();
  std::string name(entry);
  if (!name.empty()) name += '|';
  // Covers three cases in one step: a name is swapped for another, inserted when the old length is
  // 0, or removed when the new name is empty. "#Destination|Destination3|Network:" with the entry
  // "FileOutput1" becomes "#Destination|FileOutput1|Network:".
  text.replace(named, entryLength(std::string_view(text).substr(named)), name);
  std::filesystem::path temporary;
  FileDescriptor file = createPrivateTemporary(path, temporary);
  if (!file) {
    error = errnoText(errno);
    return false;
  }
  std::size_t written = 0;
  // On the disk before it takes the old file's place.
  bool ok = file.writeAll(text, written) && ::fsync(file.get()) == 0;
  // Kept before close(), which may overwrite errno. A failing close is reported only when nothing
  // failed earlier, so the first cause is the one returned.
  if (!ok) code = errno;
  if (!file.close() && ok) {
    code = errno;
    ok = false;
  }
  std::error_code renamed;
  if (ok) {
    std::filesystem::rename(temporary, path, renamed);
    if (!renamed) return true;
    error = renamed.message();
  } else {
    error = errnoText(code);
  }
  // The error code is reused as a throwaway here; its message has already been copied out.
  std::filesystem::remove(temporary, renamed);
  return false;
}

std::optional<std::string> destinationOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, DESTINATION_PREFIX.size()) != DESTINATION_PREFIX) return std::nullopt;
  std::size_t pos = DESTINATION_PREFIX.size();
  pos += entryLength(line.substr(pos));
  bool bar = false;
  // Unescaping at most halves the length, so 2048 bytes are enough to fill the limit of 1024
  // however long the line is. Should the cut split an escape, the lone backslash lands beyond the
  // limit and the resize drops it.
  std::string text = unescape(line.substr(0, std::min(line.size(), pos + 2 * DESTINATION_LIMIT)), pos, false, bar);
  if (text.size() > DESTINATION_LIMIT) text.resize(DESTINATION_LIMIT);
  neutraliseLineBreaks(text);
  return text;
}

Contents contentsOf(std::string_view text) {
  Contents contents;
  bool first = true;
  Layout layout = Layout::EARLIER;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      layout = layoutOf(line);
      // A header is no event and is passed over. A file of the earlier layout has none, so its
      // first line goes on to be counted.
      if (layout != Layout::EARLIER) continue;
    }
    if (layout == Layout::CURRENT) {
      if (auto destination = destinationOf(line)) {
        contents.destination = std::move(*destination);
        contents.entry = entryOf(line);
        continue;
      }
    }
    // A line that holds a sequence and a count is an event (or refers to one of the older
    // shared file); anything else would not have been loaded either.
    if (layout == Layout::CURRENT) {
      bool skip = false;
      // Both tests are needed, because parseLine() also returns a Line when it sets `skip`.
      if (parseLine(line, skip) && !skip) ++contents.events;
      continue;
    }
    const auto first = line.find('|');
    if (first == std::string_view::npos) continue;
    const auto second = line.find('|', first + 1);
    const auto count = second == std::string_view::npos ? line.substr(first + 1) : line.substr(first + 1, second - first - 1);
    // For an earlier or unknown layout two leading numbers are enough: "12|3|text" and "12|3" both
    // count, and what follows is not looked at.
    if (parseSigned(line.substr(0, first)) && parseSigned(count)) ++contents.events;
  }
  return contents;
}

Layout layoutOf(std::string_view firstLine) {
  if (!firstLine.empty() && firstLine.back() == '\r') firstLine.remove_suffix(1);
  // Compared whole, not by its beginning, so "#VelunCache|20" is UNKNOWN and not taken for layout
  // 2. An empty first line is EARLIER.
  if (firstLine == HEADER) return Layout::CURRENT;
  return firstLine.substr(0, HEADER_PREFIX.size()) == HEADER_PREFIX ? Layout::UNKNOWN : Layout::EARLIER;
}

// The inverse of parseLine(): 7, 2, "a|b" and "x|y" give "7|2|a\|b|x|y".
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

namespace {

// The temporary file of one write: lines go out in chunks, and a chunk that does not fit leaves
// the file holding only the complete lines before the failure.
class LineWriter {
 public:
  // The caller appends to buffer() and calls flush() when it has grown large. The descriptor is
  // borrowed and must outlive the writer.
  explicit LineWriter(FileDescriptor& file) : file_(file) {}

  std::string& buffer() { return buffer_; }
  bool failed() const { return failed_; }
  int error() const { return error_; }
  std::size_t linesInFile() const { return lines_; }

  bool flush() {
    // A failure is final: later calls write nothing, so linesInFile() keeps describing the file as
    // the failure left it.
    if (failed_ || buffer_.empty()) return !failed_;
    std::size_t sent = 0;
    if (file_.writeAll(buffer_, sent)) {
      bytes_ += buffer_.size();
      lines_ += static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
      buffer_.clear();
      return true;
    }
    error_ = errno;
    failed_ = true;
    // Finds the last line end among the bytes that were sent. With "ab\ncd\n" and 4 bytes sent it
    // is at index 2, so 3 bytes and one line stay and the "c" is cut off. Without the test for 0,
    // `sent - 1` would wrap round and search the unsent bytes as well.
    const std::size_t lastEnd = sent == 0 ? std::string::npos : buffer_.rfind('\n', sent - 1);
    const std::size_t whole = lastEnd == std::string::npos ? 0 : lastEnd + 1;
    lines_ += static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole), '\n'));
    bytes_ += whole;
    buffer_.clear();
    // A part of a line that did reach the disk goes again.
    if (::ftruncate(file_.get(), static_cast<off_t>(bytes_)) != 0) lines_ = 0;
    return false;
  }

 private:
  FileDescriptor& file_;
  std::string buffer_;
  // The length of the complete lines in the file, which is where a failed write is truncated to.
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace

WriteResult writeWhole(const std::filesystem::path& path, std::string_view entry, std::string_view destination,
                       const std::vector<std::string>& carried, const std::vector<std::shared_ptr<EventNode>>& nodes,
                       const OutputFormat& format) {
  WriteResult result;
  std::filesystem::path temporary;
  FileDescriptor file = createPrivateTemporary(path, temporary);
  if (!file) {
    result.error = errnoText(errno);
    return result;
  }
  result.opened = true;
  LineWriter writer(file);
  std::string& buffer = writer.buffer();
  // The spare room lets a line that crosses the flush threshold usually fit without a
  // reallocation.
  buffer.reserve(FLUSH_BYTES + 4096);
  buffer += HEADER;
  buffer += '\n';
  // A start gives the events to the destination now kept under the entry, and names whose
  // events it drops when no entry of that number is left.
  buffer += DESTINATION_PREFIX;
  if (!entry.empty()) {
    buffer += entry;
    buffer += '|';
  }
  appendEscaped(buffer, destination, false);
  buffer += '\n';
  for (const auto& line : carried) {
    buffer += line;
    buffer += '\n';
    if (buffer.size() >= FLUSH_BYTES && !writer.flush()) break;
  }
  // The node index after each node line, for the lines that turn out to fit.
  std::vector<std::size_t> nodeOfLine;
  nodeOfLine.reserve(nodes.size());
  std::string rendered;
  for (std::size_t i = 0; i < nodes.size() && !writer.failed(); ++i) {
    const auto& node = nodes[i];
    // Such a node has nothing to save, so it counts neither as written nor as lost.
    if (!node->event || node->count == UNSAVED_COUNT) continue;
    try {
      node->event->formatInto(format, rendered);
    } catch (const std::exception& e) {
      // One event that fails to render must not cost the others their place in the file.
      VELUN_LOG("---", error) << "Queue: Unable to render a cached event, not saved: " << e.what();
      ++result.unrenderable;
      continue;
    }
    // appendLine() writes the line end itself; one left here would be escaped into the text.
    if (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
    appendLine(buffer, node->sequence, node->count, node->event->getSourceName(), rendered);
    // Stored as a count of leading nodes, not an index. If the second of three nodes has no event,
    // this holds 1 and 3: one line in the file means one node done, two lines mean three.
    nodeOfLine.push_back(i + 1);
    if (buffer.size() >= FLUSH_BYTES) writer.flush();
  }
  writer.flush();
  std::size_t wanted = nodeOfLine.size();
  if (writer.failed()) {
    // The nodes never rendered after the failure are lost as well.
    for (std::size_t i = nodeOfLine.empty() ? 0 : nodeOfLine.back(); i < nodes.size(); ++i) {
      if (nodes[i]->event && nodes[i]->count != UNSAVED_COUNT) ++wanted;
    }
  }
  // The header and the destination's line come before the events.
  constexpr std::size_t kHeadLines = 2;
  const std::size_t inFile = writer.linesInFile();
  // With 2 carried lines, 6 lines in the file are 2 head lines, 2 carried and 2 events; with 3
  // lines, one carried line fits and no event does.
  const std::size_t carriedInFile = inFile <= kHeadLines ? 0 : std::min(inFile - kHeadLines, carried.size());
  result.written = inFile > carried.size() + kHeadLines ? inFile - carried.size() - kHeadLines : 0;
  int error = writer.error();
  // The lines are on the disk before the file takes the old one's place.
  bool durable = !writer.failed() || result.written > 0;
  if (durable && ::fsync(file.get()) != 0) {
    error = errno;
    durable = false;
    // Lines that may not have reached the disk must not be reported as saved, or their events
    // could be given up.
    result.written = 0;
  }
  if (!file.close() && durable) {
    error = errno;
    durable = false;
    result.written = 0;
  }
  result.lost = wanted - result.written;
  if (result.written > 0) result.nodesDone = nodeOfLine[result.written - 1];
  // A complete write also covers trailing nodes that had nothing to save, which the last event
  // line does not reach.
  if (!writer.failed() && durable) result.nodesDone = nodes.size();
  std::error_code code;
  // The lines that fit replace the old file only when they hold all of its carried lines and more.
  const bool keep = durable && (!writer.failed() || (carriedInFile == carried.size() && result.written > 0));
  if (keep) {
    std::filesystem::rename(temporary, path, code);
    if (!code) {
      result.replaced = true;
      // A partial write that replaced the file has `replaced` set but not `ok`, and `error` then
      // tells why the rest is missing.
      result.ok = !writer.failed();
      if (error != 0) result.error = errnoText(error);
      return result;
    }
    error = 0;
    result.error = code.message();
  } else if (error != 0) {
    result.error = errnoText(error);
  }
  // The old file stays in place, so nothing from this run is saved, whatever reached the temporary
  // file.
  result.written = 0;
  result.lost = wanted;
  result.nodesDone = 0;
  std::filesystem::remove(temporary, code);
  return result;
}

std::vector<std::string> readCarriedLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text;
  int error = 0;
  if (!readWithoutFollowing(path, text, error)) return lines;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (first) {
      // Carried lines go unchanged under a header of the current layout, so lines of another
      // layout must not be taken along.
      if (line != HEADER) return lines;
      first = false;
    } else if (!destinationOf(line)) {
      // Kept in escaped form, ready to be written again. The destination line is left out because
      // writeWhole() writes a new one.
      lines.emplace_back(line);
    }
    start = end + 1;
  }
  return lines;
}

std::filesystem::path setAside(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < SET_ASIDE_ATTEMPTS; ++attempt) {
    std::filesystem::path target = path;
    target += attempt == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(attempt);
    if (renameWithoutReplacing(path, target)) return target;
    // Only a name already in use is worth another number; any other failure would meet the next
    // name as well.
    if (errno != EEXIST) return {};
  }
  return {};
}

}  // namespace Velun::cache_file
