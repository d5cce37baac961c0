// What an operator names to watch, a directory filter (a directory, a directory pattern with
// wildcards, or one file) and a file filter (a file-name pattern), turned into what a directory
// walk needs: the fixed root where the walk starts, regular expressions for directory paths and
// file names, whether each filter named one plain thing, and feature bits.
//
// The log watch directive and the integrity scan directives derive from it.
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

class FileWatchDirective {
 public:
  // Feature bits. Bits not listed here belong to the owner and pass through unchanged.
  static constexpr std::uint32_t KEEP_COMMENTS = 0x01;      // set by the owner
  static constexpr std::uint32_t DATED_FILES = 0x02;        // the file filter holds "%"
  static constexpr std::uint32_t WILDCARD_COMPONENT = 0x08; // a component before the last holds "*"
  static constexpr std::uint32_t RECURSIVE = 0x10;          // the last component is exactly "*"
  static constexpr std::uint32_t DATED_COMPONENT = 0x20;    // a component before the last holds "%"
  static constexpr std::uint32_t DIRECTORY_WILDCARD = 0x80; // the filter without its last component holds "*"
  // The file filter an empty one becomes when the directory filter names no file: dated names.
  static constexpr const char* DATED_NAMES_FILTER = "*%*.*";

  FileWatchDirective();
  FileWatchDirective(const FileWatchDirective&) = default;
  FileWatchDirective& operator=(const FileWatchDirective&) = default;
  // The directive of one path, derived at once.
  explicit FileWatchDirective(const std::string& path);
  virtual ~FileWatchDirective();

  // Features 0, both filters empty, both patterns those of the empty text, both plain flags
  // clear. The root path stays.
  virtual void reset();
  // Stores the three values and derives the rest. The derivation only adds feature bits.
  void set(std::uint32_t features, const std::string& dirFilter, const std::string& fileFilter);

  std::uint32_t getFeatures() const { return features_; }
  std::string getRootPath() const { return rootPath_; }
  std::string getDirFilter() const { return dirFilter_; }
  std::string getFileFilter() const { return fileFilter_; }
  std::string getDirPattern() const { return dirPattern_; }
  std::string getFilePattern() const { return filePattern_; }
  bool isDirPlain() const { return dirIsPlain_; }
  bool isFilePlain() const { return fileIsPlain_; }
  // The directive names exactly one file.
  bool isSingleFile() const { return dirIsPlain_ && fileIsPlain_; }

 protected:
  // Derives root, patterns, flags and feature bits from the two filters. Never throws: an empty
  // directory filter is logged and derives nothing.
  void build();

 private:
  void deriveDirectory();
  void deriveFile();

  std::uint32_t features_ = 0;
  std::string rootPath_;
  std::string dirFilter_;
  std::string fileFilter_;
  std::string dirPattern_;
  std::string filePattern_;
  bool dirIsPlain_ = false;
  bool fileIsPlain_ = false;
};

}  // namespace Velun
