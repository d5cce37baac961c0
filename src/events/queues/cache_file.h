// The text of the disk-cache files: paths and their quoting in messages, the line layouts of the
// current and the earlier versions, and whole-file writing.
//
// Current layout: a first line "#VelunCache|2", then, in files written since destinations are
// named in them, a line "#Destination|", the settings entry the destination is kept under and
// "|" (since entries are named: "Destination3|", "FileOutput1|"; none for an output no entry
// holds) and the destination the events were queued for (its description, escaped as below),
// then one event a line: sequence "|" count "|" source name "|" the event's rendered line
// without its line end, the last two with "\", LF, CR (and "|" in the source name) escaped, so
// that any text survives. Files of earlier versions have no first line and hold sequence "|"
// count "|" the event's own text form.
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
// What every header begins with, of this layout and of later ones.
inline constexpr std::string_view HEADER_PREFIX = "#VelunCache|";
// What the line naming the destination begins with.
inline constexpr std::string_view DESTINATION_PREFIX = "#Destination|";
// The longest destination text read back from a file (a file comes from outside).
inline constexpr std::size_t DESTINATION_LIMIT = 1024;

// directory "\" name (no separator is doubled; an empty directory gives the name alone).
std::string joinWindowsPath(const std::string& directory, const std::string& name);
// The path in double quotes with a backslash before every double quote and backslash.
std::string quote(const std::string& path);

// A decimal number, optionally signed ("-" negates modulo 2^64); none for any other text.
std::optional<std::uint64_t> parseSigned(std::string_view text);
// A number whose base follows its prefix ("0x" hexadecimal, leading "0" octal, else decimal).
std::optional<std::uint64_t> parsePrefixed(std::string_view text);

// The marker of a count that is never saved.
inline constexpr std::uint64_t UNSAVED_COUNT = ~std::uint64_t{0};

// One line of the current layout.
struct Line {
  std::uint64_t sequence = 0;
  std::uint64_t count = 0;
  std::string source;
  std::string text;
  bool reference = false;  // no source and text: refers to a node of the older shared file
};
// nullopt for a line without the separators it needs; `skip` marks a line that holds no usable
// numbers. A count of "-1" reads as UNSAVED_COUNT. A cache file comes from outside: a line break
// that an escape would bring back into the source name is a space.
std::optional<Line> parseLine(std::string_view line, bool& skip);
void appendLine(std::string& out, std::uint64_t sequence, std::uint64_t count, std::string_view source,
                std::string_view text);

// The first line of a file: the current layout's header, a header of a layout this agent does not
// know (a later version), or none (the earlier versions' layout).
enum class Layout { CURRENT, UNKNOWN, EARLIER };
Layout layoutOf(std::string_view firstLine);

struct WriteResult {
  bool opened = false;
  bool ok = false;                // every line written and the file in place
  bool replaced = false;          // the file holds what was written: all of it, or the lines that fit
  std::size_t written = 0;        // node lines the file holds
  std::size_t lost = 0;           // node lines that did not fit
  std::size_t nodesDone = 0;      // the leading nodes that are saved or had nothing to save
  std::size_t unrenderable = 0;   // nodes skipped because their event could not be rendered
  std::string error;              // the system's text of a failure
};

// The destination a line "#Destination|..." names, unescaped and cut to DESTINATION_LIMIT bytes;
// none for any other line.
std::optional<std::string> destinationOf(std::string_view line);
// The settings entry such a line names ("Destination3"); empty when it names none.
std::string entryOf(std::string_view line);
// The entry the destination line of a current-layout file names, reading only the file's first
// lines; empty when it names none or cannot be read.
std::string entryOfFile(const std::filesystem::path& path);
// Makes the destination line of the current-layout file at `path` name `entry` (none when it is
// empty), its destination and events unchanged, through a new private temporary file that then
// replaces it, so the file is never left half written; false with `error` set when the file
// cannot be read, names no destination or cannot be replaced.
bool renameEntry(const std::filesystem::path& path, std::string_view entry, std::string& error);

// Writes the header, the line naming `entry` and `destination`, `carried` (event lines of the
// current layout, kept first), then every node that
// holds an event and a savable count, rendered in `format`, into a new private temporary file
// beside `path` that then replaces it, so a file is never left half written. When the disk
// fills up, the complete lines that fit are kept, and they replace the file only when they hold
// more than the carried lines it had; otherwise the previous file stays whole.
WriteResult writeWhole(const std::filesystem::path& path, std::string_view entry, std::string_view destination,
                       const std::vector<std::string>& carried, const std::vector<std::shared_ptr<EventNode>>& nodes,
                       const OutputFormat& format);

// The event lines of a current-layout file (its header and destination lines left out); empty
// when there is none.
std::vector<std::string> readCarriedLines(const std::filesystem::path& path);

// What a cache file that no queue uses held: the destination it names (empty when it names none,
// as files of earlier versions), and the number of its lines that hold an event.
struct Contents {
  std::string entry;
  std::string destination;
  std::size_t events = 0;
};
Contents contentsOf(std::string_view text);

// Moves an unreadable file out of the way under a name of its own ("<name>.unreadable", then
// ".unreadable.1", ...), which no later start reads or removes; the name used, or empty.
std::filesystem::path setAside(const std::filesystem::path& path);

}  // namespace cache_file
}  // namespace Velun
