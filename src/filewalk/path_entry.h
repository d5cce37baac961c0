// One entry that a directory walk meets, the path order every walk and followed-file set keys by,
// and the byte-order-mark test of a file's first bytes.
//
// Paths are Windows paths held as UTF-8 text ("C:\logs\app.log", "Z:\var\log\x.log"); every
// query goes through the platform layer's path translation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace Velun {

// Codes of the byte-order test.
enum TextEncoding : int {
  ENCODING_UNKNOWN = 0,
  ENCODING_7BIT = 1,
  ENCODING_UTF8 = 2,
  ENCODING_UTF16LE = 3,
  ENCODING_UTF16BE = 4,
  ENCODING_UTF32LE = 5,
  ENCODING_UTF32BE = 6,
};

// The code of a file's first four bytes.
TextEncoding encodingOfBytes(const unsigned char (&bytes)[4]);

// The path order: root names unit by unit, then whether a root directory follows, then the
// elements in order, each compared by code unit without case folding. "\" and "/" are one
// separator and a run of separators counts as one (a trailing one as none).
int comparePaths(std::string_view a, std::string_view b);
struct PathLess {
  bool operator()(std::string_view a, std::string_view b) const { return comparePaths(a, b) < 0; }
};
// The path without its last element and the separators before it ("C:\logs\a.log" -> "C:\logs",
// "C:\a.log" -> "C:\").
std::string parentPath(std::string_view path);
// The length of the root prefix: a drive ("C:") or a server behind two separators ("\\server"),
// and the one separator of the root directory when it follows.
std::size_t rootPrefixLength(std::string_view path);
// The last element ("a.log").
std::string fileNameOf(std::string_view path);
// The same, as a view into the path.
std::string_view fileNameViewOf(std::string_view path);
// The two joined with one separator ("\" unless the directory already ends with one).
std::string joinPath(std::string_view directory, std::string_view name);

class PathEntry {
 public:
  // The time an entry holds when its query failed: no real file time gives it, so the next
  // successful refresh reports a change.
  static constexpr std::int64_t NO_TIME = INT64_MIN;
  static constexpr std::uint64_t NO_SIZE = UINT64_MAX;

  PathEntry() = default;
  // Queries the last write time and the size of the path.
  explicit PathEntry(std::string path);
  // The same for a path whose local file-system form the caller already has.
  PathEntry(std::string path, std::filesystem::path native);

  // Queries size and time again; true when either changed (both are then replaced), the time
  // compared as finely as the file system keeps it: a file that took the name within the same
  // second at the same size still shows. A failed query stores its error and answers false.
  bool refresh();
  // Whether the path names a regular file now; a failing query other than "not found" throws
  // std::filesystem::filesystem_error ("status").
  bool isRegularFile() const;
  // Same path, size and time.
  bool equals(const PathEntry& other) const;
  // Same path, another size and a later time than the other's.
  bool isNewerThan(const PathEntry& other) const;
  // The byte-order code of the file's first four bytes; ENCODING_UNKNOWN when the entry holds an
  // error, the path is no regular file, or it holds fewer than four bytes.
  TextEncoding detectEncoding() const;

  const std::string& getPath() const { return path_; }
  const std::filesystem::path& getNativePath() const { return native_; }
  std::uint64_t getSize() const { return size_; }
  std::int64_t getLastWriteTime() const { return lastWriteTime_; }
  const std::error_code& getError() const { return error_; }

 private:
  std::uint64_t size_ = NO_SIZE;
  std::int64_t lastWriteTime_ = NO_TIME;
  // The last write time in the file system's own units.
  std::int64_t writeTicks_ = 0;
  std::error_code error_;
  std::string path_;
  std::filesystem::path native_;
};

}  // namespace Velun
