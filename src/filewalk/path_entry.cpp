/*
 * Splits, joins and orders Windows paths as text, and reads the size, write time and first bytes
 * of the files they name. Splitting and ordering both rest on rootNameLength(), so they agree on
 * where a drive or server ends, and neither touches the disk. A PathEntry queries its file on
 * construction and again in refresh(); equals() and isNewerThan() compare those stored values,
 * while isRegularFile() and detectEncoding() ask the file system anew.
 */
#include "filewalk/path_entry.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;

namespace {

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The root name: a drive ("C:") or a server behind two separators ("\\server").
std::size_t rootNameLength(std::string_view path) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') return 2;
  // Three leading separators are no server, so such a path has no root name.
  if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) && !isPathSeparator(path[2])) {
    std::size_t end = 2;
    while (end < path.size() && !isPathSeparator(path[end])) ++end;
    return end;
  }
  return 0;
}

int compareUnits(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Units compare as unsigned, so UTF-8 bytes from 0x80 up sort after ASCII, and both separators
    // count as "\".
    const unsigned char x = isPathSeparator(a[i]) ? '\\' : static_cast<unsigned char>(a[i]);
    const unsigned char y = isPathSeparator(b[i]) ? '\\' : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The next element at or after pos; empty when none is left.
std::string_view nextElement(std::string_view path, std::size_t& pos) {
  while (pos < path.size() && isPathSeparator(path[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < path.size() && !isPathSeparator(path[pos])) ++pos;
  return path.substr(start, pos - start);
}

// File times count from the clock's own epoch, so they are moved to the system clock's 1970 first.
// The cast drops the fraction of a second.
std::int64_t toSeconds(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

}  // namespace

// "C:\logs" gives 3, "C:logs" gives 2, "\\srv\share" gives 6, "\logs" gives 1 and "logs" gives 0.
std::size_t rootPrefixLength(std::string_view path) {
  const std::size_t name = rootNameLength(path);
  return name < path.size() && isPathSeparator(path[name]) ? name + 1 : name;
}

TextEncoding encodingOfBytes(const unsigned char (&b)[4]) {
  switch (b[0]) {
    case 0xEF:
      return b[1] == 0xBB && b[2] == 0xBF ? ENCODING_UTF8 : ENCODING_UNKNOWN;
    case 0xFF:
      if (b[1] != 0xFE) return ENCODING_UNKNOWN;
      // The UTF-16LE mark FF FE is also the start of the UTF-32LE mark FF FE 00 00, so the longer
      // one is tested first.
      return b[2] == 0 && b[3] == 0 ? ENCODING_UTF32LE : ENCODING_UTF16LE;
    case 0xFE:
      return b[1] == 0xFF ? ENCODING_UTF16BE : ENCODING_UNKNOWN;
    case 0x00:
      if (b[1] == 0 && b[2] == 0xFE) return b[3] == 0xFF ? ENCODING_UTF32BE : ENCODING_UNKNOWN;
      // A leading zero byte that starts no mark still goes through the seven-bit test below.
      break;
    default:
      break;
  }
  return b[0] < 0x80 && b[1] < 0x80 && b[2] < 0x80 && b[3] < 0x80 ? ENCODING_7BIT : ENCODING_UNKNOWN;
}

int comparePaths(std::string_view a, std::string_view b) {
  const std::size_t nameA = rootNameLength(a);
  const std::size_t nameB = rootNameLength(b);
  if (const int c = compareUnits(a.substr(0, nameA), b.substr(0, nameB)); c != 0) return c;
  const bool dirA = nameA < a.size() && isPathSeparator(a[nameA]);
  const bool dirB = nameB < b.size() && isPathSeparator(b[nameB]);
  // A path without a root directory sorts first: "C:x" comes before "C:\x".
  if (dirA != dirB) return dirA ? 1 : -1;
  std::size_t posA = nameA;
  std::size_t posB = nameB;
  for (;;) {
    const std::string_view x = nextElement(a, posA);
    const std::string_view y = nextElement(b, posB);
    if (x.empty() || y.empty()) return x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1);
    // Comparing whole elements keeps a directory next to its contents: "C:\a\b" sorts before "C:\a
    // b", although the character "\" is greater than a space.
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
}

namespace {

// Where the last component of the path begins and ends (trailing separators not counted), never
// inside the root prefix.
struct PathLastComponent {
  std::size_t prefix;
  std::size_t start;
  std::size_t end;
};

PathLastComponent lastComponentOf(std::string_view path) {
  const std::size_t prefix = rootPrefixLength(path);
  std::size_t end = path.size();
  while (end > prefix && isPathSeparator(path[end - 1])) --end;
  // When the path is nothing but its root, start stays equal to end, which parentPath() takes as
  // the sign that there is no component to remove.
  std::size_t start = end;
  while (start > prefix && !isPathSeparator(path[start - 1])) --start;
  return {prefix, start, end};
}

}  // namespace

// A root is its own parent: "C:\" gives "C:\". A bare name such as "a.log" gives the empty text.
std::string parentPath(std::string_view path) {
  auto [prefix, start, end] = lastComponentOf(path);
  if (start == end) return std::string(path.substr(0, end));
  while (start > prefix && isPathSeparator(path[start - 1])) --start;
  return std::string(path.substr(0, start));
}

// The view points into the caller's text and must not outlive it; use fileNameOf() when the path
// is a temporary.
std::string_view fileNameViewOf(std::string_view path) {
  const auto [prefix, start, end] = lastComponentOf(path);
  return path.substr(start, end - start);
}

std::string fileNameOf(std::string_view path) { return std::string(fileNameViewOf(path)); }

// An empty directory adds no separator and gives the name alone. "C:" and "a" give "C:\a".
std::string joinPath(std::string_view directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out += directory;
  if (!out.empty() && !isPathSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

// ---- PathEntry -------------------------------------------------------------------------------

PathEntry::PathEntry(std::string path) : PathEntry(path, win::toNativePath(path)) {}

PathEntry::PathEntry(std::string path, fs::path native) : path_(std::move(path)), native_(std::move(native)) {
  std::error_code error;
  const auto time = fs::last_write_time(native_, error);
  lastWriteTime_ = error ? NO_TIME : toSeconds(time);
  writeTicks_ = error ? 0 : time.time_since_epoch().count();
  // A failure here leaves size_ at NO_SIZE, which no real file has, so the first refresh() that
  // succeeds reports a change.
  const auto size = fs::file_size(native_, error);
  if (error) {
    error_ = error;
  } else {
    size_ = size;
  }
}

// Both queries finish before size or time is replaced, so a failure leaves the last good values. A
// file that was briefly unreachable and returns unchanged therefore clears the error but answers
// false.
bool PathEntry::refresh() {
  std::error_code error;
  const auto size = fs::file_size(native_, error);
  if (error) {
    error_ = error;
    return false;
  }
  const auto time = fs::last_write_time(native_, error);
  if (error) {
    error_ = error;
    return false;
  }
  error_.clear();
  const std::int64_t ticks = time.time_since_epoch().count();
  if (size == size_ && ticks == writeTicks_) return false;
  size_ = size;
  lastWriteTime_ = toSeconds(time);
  writeTicks_ = ticks;
  return true;
}

bool PathEntry::isRegularFile() const {
  std::error_code error;
  const fs::file_status status = fs::status(native_, error);
  // Not found and unknown (present, but its type cannot be determined) are answers, and both give
  // false; other errors throw.
  if (error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::unknown) {
    throw fs::filesystem_error("status", native_, error);
  }
  return status.type() == fs::file_type::regular;
}

// Times compare in whole seconds here, more coarsely than the ticks refresh() uses.
bool PathEntry::equals(const PathEntry& other) const {
  return comparePaths(path_, other.path_) == 0 && size_ == other.size_ && lastWriteTime_ == other.lastWriteTime_;
}

bool PathEntry::isNewerThan(const PathEntry& other) const {
  return comparePaths(path_, other.path_) == 0 && size_ != other.size_ && lastWriteTime_ > other.lastWriteTime_;
}

TextEncoding PathEntry::detectEncoding() const {
  // NO_SIZE is the largest value and would pass the length test, so it needs its own check. The
  // size is the stored one; a file that has shrunk since fails at the read below.
  if (error_ || size_ == NO_SIZE || size_ <= 3) return ENCODING_UNKNOWN;
  std::error_code error;
  if (!fs::is_regular_file(native_, error) || error) return ENCODING_UNKNOWN;
  std::ifstream file(native_, std::ios::binary);
  unsigned char bytes[4] = {};
  if (!file.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return ENCODING_UNKNOWN;
  return encodingOfBytes(bytes);
}

}  // namespace Velun
