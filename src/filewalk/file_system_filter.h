// The name filters of a directory walk. A directory that counts is descended into, a regular
// file that counts is reported. The regular filter matches names against its two patterns; the
// date-based filter is for daily files whose names carry their date as YYMMDD (written "%" in a
// watch's file filter) and accepts, per directory, only a file of today, yesterday or tomorrow
// that is not older than the newest it accepted there.
//
// A filter is used by its observer's walk only, under the observer's lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/regex_fwd.hpp>

#include "filewalk/path_entry.h"

namespace Velun {

class FileSystemFilter {
 public:
  enum Recursion : int { LINEAR = 0, RECURSIVE = 1 };

  virtual ~FileSystemFilter();
  FileSystemFilter(const FileSystemFilter&) = delete;
  FileSystemFilter& operator=(const FileSystemFilter&) = delete;

  // Whether the entry counts. `type` is the entry's type when the caller knows it; with
  // file_type::none the path is queried. Any query failure rejects the entry.
  virtual bool acceptEntry(const std::string& path,
                           std::filesystem::file_type type = std::filesystem::file_type::none);
  // "Dirs: <pattern>(RECURSIVE|LINEAR) Files: <pattern>" and the kind of filter.
  virtual std::string describe() const;
  // Recursive filters only: the whole directory path matches the directory pattern.
  virtual bool acceptDirectory(const std::string& path);
  virtual bool acceptFile(const std::string& path) = 0;

  // The directory filter had wildcards: every directory is walked and a file's own directory is
  // tested instead.
  void setDirectoryWildcard() { directoryWildcard_ = true; }
  bool hasDirectoryWildcard() const { return directoryWildcard_; }
  const std::string& getRoot() const { return root_; }

 protected:
  // Compiles both pattern texts (Perl syntax; case-insensitively when caseMode is 1); a text that
  // does not compile throws boost::regex_error.
  FileSystemFilter(std::string root, const std::string& dirPattern, const std::string& filePattern, int recursion,
                   int caseMode);

  bool matchesDirectory(const std::string& path) const;

  int recursion_;
  int caseMode_;
  std::string root_;
  std::unique_ptr<boost::regex> dirPattern_;
  std::unique_ptr<boost::regex> filePattern_;
  bool directoryWildcard_ = false;
};

class RegularFileSystemFilter : public FileSystemFilter {
 public:
  RegularFileSystemFilter(std::string root, const std::string& dirPattern, const std::string& filePattern,
                          int recursion, int caseMode);
  std::string describe() const override;
  bool acceptFile(const std::string& path) override;
};

// The day a daily file's name carries: the name matches the file pattern entirely, each "%" of
// it standing for six digits YYMMDD (20YY-MM-DD); matching is case-sensitive.
class FileNameDate {
 public:
  // A pattern text that does not compile throws boost::regex_error.
  explicit FileNameDate(const std::string& filePattern);
  ~FileNameDate();
  FileNameDate(const FileNameDate&) = delete;
  FileNameDate& operator=(const FileNameDate&) = delete;

  // The day of the path's file name; none when the name does not match, its digits make no
  // calendar date (month 13, 30 February) or the match is too complex for the engine.
  std::optional<std::chrono::sys_days> of(const std::string& path) const;

 private:
  std::unique_ptr<boost::regex> pattern_;
};

class DateBasedFileSystemFilter : public FileSystemFilter {
 public:
  // Every "%" of the two texts stands for the six digits of a date; matching is case-sensitive.
  DateBasedFileSystemFilter(std::string root, const std::string& dirPattern, const std::string& filePattern,
                            int recursion);
  std::string describe() const override;
  bool acceptDirectory(const std::string& path) override;
  // A name whose digits make no calendar date (month 13, 30 February) is rejected.
  bool acceptFile(const std::string& path) override;

 private:
  FileNameDate dates_;
  std::map<std::string, std::chrono::sys_days, PathLess> newest_;
};

}  // namespace Velun
