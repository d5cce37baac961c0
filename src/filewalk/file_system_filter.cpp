/*
 * Decides which directories a walk descends into and which files it reports. acceptEntry settles
 * the entry's type and hands it to acceptDirectory or to the subclass's acceptFile. The regular
 * filter decides from its patterns alone, while the date-based one also keeps the newest accepted
 * day per directory in newest_. Its order of calls therefore matters: a directory has to pass
 * acceptDirectory before its files are tested, and the recorded days last as long as the filter
 * does, across walks.
 */
#include "filewalk/file_system_filter.h"

#include <ctime>
#include <exception>

#include <boost/regex.hpp>

#include "base/timing.h"
#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<boost::regex> compileFilterPattern(const std::string& text, int caseMode) {
  boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
  if (caseMode == 1) flags |= boost::regex_constants::icase;
  return std::make_unique<boost::regex>(text, flags);
}

// Each mark becomes three two-digit groups, which FileNameDate::of reads back as year, month and
// day: "app%.log" becomes "app(\d{2})(\d{2})(\d{2}).log". Other characters pass unchanged, so the
// rest of the text is still regular expression syntax.
std::string replaceDateMarks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += R"((\d{2})(\d{2})(\d{2}))";
    } else {
      out += c;
    }
  }
  return out;
}

// The local calendar day of a moment.
std::chrono::sys_days localDay(timing::TimePoint moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(moment));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 give January 2025.
  return std::chrono::sys_days{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

}  // namespace

FileSystemFilter::FileSystemFilter(std::string root, const std::string& dirPattern, const std::string& filePattern,
                                   int recursion, int caseMode)
    : recursion_(recursion),
      caseMode_(caseMode),
      root_(std::move(root)),
      dirPattern_(compileFilterPattern(dirPattern, caseMode)),
      filePattern_(compileFilterPattern(filePattern, caseMode)) {}

// Defined here because the header only forward-declares boost::regex, and unique_ptr needs the
// complete type to delete it.
FileSystemFilter::~FileSystemFilter() = default;

bool FileSystemFilter::acceptEntry(const std::string& path, fs::file_type type) {
  if (type == fs::file_type::none) {
    std::error_code error;
    // status follows a link to its target; the error_code form turns an entry that has vanished
    // into a rejection instead of an exception.
    type = fs::status(win::toNativePath(path), error).type();
    if (error) return false;
  }
  if (type == fs::file_type::directory) return acceptDirectory(path);
  if (type == fs::file_type::regular) return acceptFile(path);
  return false;
}

std::string FileSystemFilter::describe() const {
  return "Dirs: " + dirPattern_->str() + "(" + (recursion_ == RECURSIVE ? "RECURSIVE" : "LINEAR") +
         ") Files: " + filePattern_->str();
}

bool FileSystemFilter::acceptDirectory(const std::string& path) {
  return recursion_ == RECURSIVE && matchesDirectory(path);
}

bool FileSystemFilter::matchesDirectory(const std::string& path) const {
  return boost::regex_match(path, *dirPattern_);
}

// ---- Regular ---------------------------------------------------------------------------------

RegularFileSystemFilter::RegularFileSystemFilter(std::string root, const std::string& dirPattern,
                                                 const std::string& filePattern, int recursion, int caseMode)
    : FileSystemFilter(std::move(root), dirPattern, filePattern, recursion, caseMode) {}

std::string RegularFileSystemFilter::describe() const { return FileSystemFilter::describe() + "Regular"; }

bool RegularFileSystemFilter::acceptFile(const std::string& path) {
  try {
    if (directoryWildcard_) {
      std::string directory = parentPath(path);
      // Here the directory pattern sees the path with a backslash appended, whereas
      // acceptDirectory matches the path as it was given.
      if (recursion_ == RECURSIVE) directory += '\\';
      if (!matchesDirectory(directory)) return false;
    }
    const std::string_view name = fileNameViewOf(path);
    // The whole name has to match: the pattern "app" does not accept "app.log".
    return boost::regex_match(name.begin(), name.end(), *filePattern_);
  } catch (const std::runtime_error&) {
    // A match too complex for the engine counts as no match.
    return false;
  }
}

// ---- Date based ------------------------------------------------------------------------------

DateBasedFileSystemFilter::DateBasedFileSystemFilter(std::string root, const std::string& dirPattern,
                                                     const std::string& filePattern, int recursion)
    : FileSystemFilter(std::move(root), replaceDateMarks(dirPattern), replaceDateMarks(filePattern), recursion, 0),
      dates_(filePattern) {
  // The walk enters the root without asking acceptDirectory, so the root gets its record here. The
  // zero day is 1 January 1970, earlier than any 20YY date, so it holds back no first file.
  newest_.emplace(root_, std::chrono::sys_days{});
}

std::string DateBasedFileSystemFilter::describe() const { return FileSystemFilter::describe() + "Date Based"; }

bool DateBasedFileSystemFilter::acceptDirectory(const std::string& path) {
  if (!FileSystemFilter::acceptDirectory(path)) return false;
  // emplace leaves an existing record alone, so a later walk still knows the newest day accepted
  // here.
  newest_.emplace(path, std::chrono::sys_days{});
  return true;
}

bool DateBasedFileSystemFilter::acceptFile(const std::string& path) {
  const auto directory = newest_.find(parentPath(path));
  if (directory == newest_.end()) return false;
  try {
    const auto day = dates_.of(path);
    if (!day) return false;
    // The calendar days next to today: on the days the clocks change, 24 hours away can be the
    // same day or two days off.
    const auto today = localDay(timing::now());
    const auto yesterday = today - std::chrono::days(1);
    const auto tomorrow = today + std::chrono::days(1);
    // An equal day passes, so the current file is still accepted on later walks. With today, 10
    // May, already recorded, a file of 9 May is rejected, though it would pass in a directory
    // without a recorded day.
    if (*day < directory->second || *day < yesterday || *day > tomorrow) return false;
    directory->second = *day;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Dates of file names ---------------------------------------------------------------------

FileNameDate::FileNameDate(const std::string& filePattern)
    : pattern_(compileFilterPattern(replaceDateMarks(filePattern), 0)) {}

FileNameDate::~FileNameDate() = default;

std::optional<std::chrono::sys_days> FileNameDate::of(const std::string& path) const {
  try {
    const std::string name = fileNameOf(path);
    boost::smatch groups;
    if (!boost::regex_match(name, groups, *pattern_)) return std::nullopt;
    // -1 marks a group that is missing or took no part in the match, as in a pattern without a
    // date mark.
    auto number = [&groups](std::size_t index) {
      return groups.size() > index && groups[index].matched ? std::stoi(groups[index].str()) : -1;
    };
    const int yy = number(1);
    const int mm = number(2);
    const int dd = number(3);
    if (yy < 0 || mm < 0 || dd < 0) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{2000 + yy}, std::chrono::month{static_cast<unsigned>(mm)},
                                           std::chrono::day{static_cast<unsigned>(dd)}};
    // A name whose digits are no calendar date is this file's problem only.
    if (!date.ok()) return std::nullopt;
    // The check above has to come first: this conversion would turn 30 February 2025 into 2 March.
    return std::chrono::sys_days{date};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace Velun
