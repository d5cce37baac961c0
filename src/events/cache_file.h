// The text of the disk-cache files: paths and their quoting in messages, the line layouts of the
// current and the earlier versions, and whole-file writing.
//
// Current layout: a first line "#VelunCache|2", then one event a line: sequence "|" count "|"
// source name "|" the event's rendered line without its line end, the last two with "\",
// LF, CR (and "|" in the source name) escaped, so that any text survives. Files of earlier
// versions have no first line and hold sequence "|" count "|" the event's own text form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velun {

class EventNode;
class OutputFormat;

namespace cache_file {

inline constexpr std::string_view HEADER = "#VelunCache|2";

// directory "\" name (no separator is doubled; an empty directory gives the name alone).
std::string joinWindowsPath(const std::string& directory, const std::string& name);
// The path in double quotes with a backslash before every double quote and backslash.
std::string quote(const std::string& path);

// A decimal number, optionally signed ("-" negates modulo 2^64); none for any other text.
std::optional<std::uint64_t> parseSigned(std::string_view text);
// A number whose base follows its prefix ("0x" hexadecimal, leading "0" octal, else decimal).
std::optional<std::uint64_t> parsePrefixed(std::string_view text);

// One line of the current layout.
struct Line {
  std::uint64_t sequence = 0;
  std::uint64_t count = 0;
  std::string source;
  std::string text;
  bool reference = false;  // no source and text: refers to a node of the older shared file
};
// nullopt ends the reading of the file (a missing separator); `skip` marks a line that holds
// no usable numbers.
std::optional<Line> parseLine(std::string_view line, bool& skip);
void appendLine(std::string& out, std::uint64_t sequence, std::uint64_t count, std::string_view source,
                std::string_view text);

struct WriteResult {
  bool opened = false;
  bool ok = false;
  std::size_t written = 0;       // node lines written
  std::size_t unrenderable = 0;  // nodes skipped because their event could not be rendered
  std::string error;             // the system's text of a failure
};

// Writes the header, `carried` (lines of the current layout, kept first), then every node that
// holds an event and a savable count, rendered in `format`, into a temporary file that then
// replaces `path`, so a file is never left half written. The temporary file is removed again
// when anything fails.
WriteResult writeWhole(const std::filesystem::path& path, const std::vector<std::string>& carried,
                       const std::vector<std::shared_ptr<EventNode>>& nodes, const OutputFormat& format);

// The event lines of a current-layout file (its header left out); empty when there is none.
std::vector<std::string> readCarriedLines(const std::filesystem::path& path);

}  // namespace cache_file
}  // namespace Velun
