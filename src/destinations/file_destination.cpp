/*
 * Appends events to a dated file and starts a new one when the date changes or the size limit is
 * reached. The file being written has no number; rotate closes it, gives it the next free number
 * where needed and calls open for a fresh one. Opening is retried by a timer until it succeeds or
 * the destination stops, and a failed write closes the file and enters the same retry path. The
 * state set before rotate decides whether the file is renamed, so it has to be set first.
 */
#include "destinations/file_destination.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "destinations/destination_timing.h"
#include "destinations/destination_configuration.h"
#include "destinations/steady_timer.h"
#include "platform/common/html.h"
#include "base/logging.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;

namespace {

struct FileStateText {
  const char* text;
  const char* htmlClass;
};

// Indexed by the state number in textOf, so the order must follow the values of the states.
constexpr FileStateText fileStateTexts[] = {
    {"Initial", "informational"}, {"Opening", "informational"},  {"Opened", "success"},
    {"Open Failed", "error"},     {"Timed Rotation", "success"}, {"Size Rotation", "success"},
    {"Writing", "success"},       {"Write Failed", "error"},     {"Closed", "error"},
};

const FileStateText* textOf(std::int32_t state) {
  if (state < 0 || state >= static_cast<std::int32_t>(std::size(fileStateTexts))) return nullptr;
  return &fileStateTexts[state];
}

// Puts a backslash before each character with a meaning in a regular expression, so that "a.b"
// becomes "a\.b" and does not match "axb".
std::string escapeRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// A decimal number with an optional sign, the whole text; nothing otherwise.
std::optional<std::int32_t> parseNumber(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 32 bits ends here too, so initialisePeriodId passes over such a file.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

fs::path nativeDirectory(const std::string& directory) {
  // An empty directory means the configured path had no separator, so the working directory is
  // meant.
  return directory.empty() ? fs::path(".") : win::toNativePath(directory);
}

// Completions get this general error; the actual errno is kept in lastError_ and logged.
const boost::system::error_code ioError(EIO, boost::system::generic_category());

}  // namespace

// Splits the configured path, so "C:\logs\app.log" gives directory "C:\logs\", stem "app" and
// extension ".log". A name whose only dot comes first, like ".log", is all stem. The size limit is
// widened to 64 bits before it is multiplied, so 2 MiB becomes 2097152 bytes, and a negative size
// counts as 0.
FileDestination::FileDestination(boost::asio::io_context& io, const FileConfiguration& file)
    : Destination(io), configuredPath_(file.path), currentPath_(file.path), useUTC_(file.useUTCDate),
      sizeLimit_(static_cast<std::uint64_t>(file.maxSizeMiB > 0 ? file.maxSizeMiB : 0) * 1048576u),
      retryTimer_(std::make_unique<SteadyTimer>(io)) {
  const auto separator = configuredPath_.find_last_of("\\/");
  directory_ = separator == std::string::npos ? std::string() : configuredPath_.substr(0, separator + 1);
  const std::string name = separator == std::string::npos ? configuredPath_ : configuredPath_.substr(separator + 1);
  const auto dot = name.rfind('.');
  stem_ = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  extension_ = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  // The date and its highest number must be known before the first open, which compares against
  // periodDate_. The open itself is only posted here and runs once the io_context does.
  periodDate_ = today();
  sequence_ = initialisePeriodId(periodDate_);
  startOpen({});
}

FileDestination::~FileDestination() {
  retryTimer_->timer.cancel();
  closeFile();
}

// False during a rotation too: after a write that fills the file, the destination is unavailable
// until the posted rotate has opened the next one.
bool FileDestination::isAvailable() const {
  const auto state = getState();
  return state == OPENED || state == WRITING;
}

std::string FileDestination::getStatus() const {
  const FileStateText* text = textOf(getState());
  return configuredPath_ + ":" + (text != nullptr ? text->text : "") + ":Available:" + (isAvailable() ? "1" : "0");
}

// The path comes from the configuration and may hold characters special to HTML; the texts in
// getStatusHtml come from the fixed table and need no escaping.
std::string FileDestination::getDescription() const { return htmlEscape(getCurrentPath()); }

std::string FileDestination::getStatusHtml() const {
  const FileStateText* text = textOf(getState());
  if (text == nullptr) return "<span class=''></span>";
  return std::string("<span class='") + text->htmlClass + "'>" + text->text + "</span>";
}

// Returns a copy, so the caller holds no reference to the text once the lock is released.
std::string FileDestination::getCurrentPath() const {
  std::lock_guard lock(pathMutex_);
  return currentPath_;
}

void FileDestination::setCurrentPath(std::string path) {
  std::lock_guard lock(pathMutex_);
  currentPath_ = std::move(path);
}

std::string FileDestination::dateText(std::int64_t yyyymmdd) {
  std::string text = std::to_string(yyyymmdd);
  if (text.size() < 8) text.insert(0, 8 - text.size(), '0');
  return text;
}

// Gives the date as one number, year * 10000 + month * 100 + day, so that later dates compare
// greater. If asked, it also gives the moment the next day begins.
std::int64_t FileDestination::today(std::chrono::system_clock::time_point* nextDate) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(timing::now());
  std::tm parts{};
  if (useUTC_) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  const std::int64_t date = (parts.tm_year + 1900) * 10000LL + (parts.tm_mon + 1) * 100LL + parts.tm_mday;
  if (nextDate != nullptr) {
    std::tm next = parts;
    // Day 32 is fine: mktime and timegm carry it over into the next month.
    ++next.tm_mday;
    next.tm_hour = next.tm_min = next.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at that midnight, which can differ from
    // now.
    next.tm_isdst = -1;
    *nextDate = std::chrono::system_clock::from_time_t(useUTC_ ? timegm(&next) : mktime(&next));
  }
  return date;
}

// Stem "app", extension ".log" and number 2 give app_YYYYMMDD_2.log; number 0 leaves out the last
// part and names the file being written.
std::string FileDestination::datedPath(std::int64_t date, std::int32_t number) const {
  std::string path = directory_;
  path.append(stem_).append(1, '_').append(dateText(date));
  if (number != 0) path.append(1, '_').append(std::to_string(number));
  return path.append(extension_);
}

// Finds the highest number already used for the date, so numbering continues after a restart: with
// files 1, 3 and 7 it returns 7 and the next rotation takes 8. Returns 0 if there is none or the
// directory cannot be read.
std::int32_t FileDestination::initialisePeriodId(std::int64_t date) const {
  std::int32_t highest = 0;
  std::regex pattern;
  try {
    // Stem and extension are the configured texts, not patterns.
    pattern = std::regex(escapeRegex(stem_) + "_" + dateText(date) + "_([+-]?[0-9]+)" + escapeRegex(extension_),
                         std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& error) {
    VELUN_LOG("DM", fatal) << "FileDestination::initialisePeriodId : regex_error : " << error.what();
    return 0;
  }
  std::error_code code;
  // The error code form ends the scan on a failure and keeps the highest number found so far.
  for (fs::directory_iterator entry(nativeDirectory(directory_), code), end; !code && entry != end;
       entry.increment(code)) {
    try {
      if (!entry->is_regular_file()) continue;
      const std::string name = entry->path().filename().string();
      std::smatch match;
      if (!std::regex_match(name, match, pattern)) continue;
      if (const auto number = parseNumber(match[1].str()); number && *number > highest) highest = *number;
    } catch (const std::regex_error& error) {
      VELUN_LOG("DM", fatal) << "FileDestination::initialisePeriodId : regex_error : " << error.what();
    } catch (const std::runtime_error& error) {
      VELUN_LOG("DM", fatal) << "FileDestination::initialisePeriodId : runtime_error : " << error.what();
    }
  }
  return highest;
}

std::uint64_t FileDestination::getFileSize(const std::string& windowsPath) const {
  const fs::path native = win::toNativePath(windowsPath);
  std::error_code code;
  const fs::file_status status = fs::status(native, code);
  // Type none means the status could not be read at all. A missing file has a type of its own and
  // falls to the next check, which logs at trace level only.
  if (code && status.type() == fs::file_type::none) {
    VELUN_LOG("DM", fatal) << "FileDestination : Error occurred querying file status of " << windowsPath << ": "
                           << code.value();
    return 0;
  }
  if (status.type() != fs::file_type::regular) {
    VELUN_LOG("DM", trace) << "FileDestination : Invalid file : " << windowsPath;
    return 0;
  }
  const auto size = fs::file_size(native, code);
  if (code) {
    VELUN_LOG("DM", fatal) << "FileDestination : Failed to get size of " << windowsPath << " : " << code.value();
    return 0;
  }
  return size;
}

// Called directly with an empty code and as the handler of the retry timer. A cancelled timer
// delivers operation_aborted, which ends the chain of retries.
void FileDestination::startOpen(const boost::system::error_code& code) {
  setState(OPENING);
  if (code == boost::asio::error::operation_aborted || stopped_) {
    setState(OPEN_FAILED);
    return;
  }
  if (code) setState(OPEN_FAILED);
  boost::asio::post(ioContext(), guarded([this] { open(); }));
}

void FileDestination::open() {
  // An open queued before the destination stopped opens nothing.
  if (stopped_) return;
  // Also moves nextDate_ forward, which timeToRotate relies on.
  const std::int64_t date = today(&nextDate_);
  if (date != periodDate_) {
    // A new date: its numbering continues above what the directory already holds.
    periodDate_ = date;
    sequence_ = initialisePeriodId(date);
  }
  const std::string path = datedPath(date);
  setCurrentPath(path);
  closeFile();
  file_ = openPrivateForAppend(win::toNativePath(path));
  if (!file_) {
    // Saved at once, before later calls can overwrite errno.
    lastError_ = errno;
    setState(OPEN_FAILED);
    VELUN_LOG("DM", warning) << "DM: OPEN_FAILED => " << path << " : Error code: " << lastError_;
    retryTimer_->timer.expires_after(timing::scaled(destination_timing::RESET_DELAY));
    retryTimer_->timer.async_wait(guarded([this](const boost::system::error_code& waited) { startOpen(waited); }));
    return;
  }
  // The file may already exist and is appended to, so what it holds counts towards the size limit.
  fileSize_ = getFileSize(path);
  setState(OPENED);
  postConnected({});
}

// The cheap comparison comes first; the calendar is consulted only once the next day has been
// reached, and the date must really be later than the file's.
bool FileDestination::timeToRotate() { return timing::now() >= nextDate_ && periodDate_ < today(); }

// Writes one event and posts its completion exactly once on each path: after a failed rotation, a
// failed write or a success.
void FileDestination::send(std::string_view text, Completion completion) {
  // A new date starts its file before its first event is written.
  if (timeToRotate()) {
    setState(TIMED_ROTATION);
    rotate();
    // rotate opens the new file before it returns, so the state already tells whether that worked.
    if (!isAvailable()) {
      postCompletion(std::move(completion), ioError);
      return;
    }
  }
  setState(WRITING);
  lineBuffer_.clear();
  // Turns each line feed into CR LF: "a\nb" is written as "a\r\nb". A last line without a line
  // feed stays without one.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    lineBuffer_.append(text.data() + start, stop - start);
    if (end == std::string_view::npos) break;
    lineBuffer_ += "\r\n";
    start = end + 1;
  }
  std::size_t written = 0;
  // On failure written is not added to fileSize_, which therefore still marks the end of the last
  // whole event; writeFailed cuts the file back to it.
  if (!file_.writeAll(lineBuffer_, written)) {
    lastError_ = errno;
    writeFailed(std::move(completion));
    return;
  }
  fileSize_ += written;
  writeFailures_ = 0;
  // Counts the event as it was passed in, without the added carriage returns.
  statistics().update(static_cast<std::uint32_t>(text.size()));
  // Measured after the write, with the text counted once more: a file moves on once it holds
  // within one event's length of the limit.
  const bool full = sizeLimit_ < text.size() + fileSize_;
  // With a limit of 1048576, a 100-byte event that brings the file to 1048500 fills it, as 1048600
  // is over the limit. rotate reads this state, so it is set before rotate is posted.
  setState(full ? SIZE_ROTATION : OPENED);
  postCompletion(std::move(completion), {});
  if (full) boost::asio::post(ioContext(), guarded([this] { rotate(); }));
}

void FileDestination::writeFailed(Completion completion) {
  setState(WRITE_FAILED);
  // What part of the event did reach the file goes again, so the file keeps whole lines.
  if (file_ && ::ftruncate(file_.get(), static_cast<off_t>(fileSize_)) != 0) {
    VELUN_LOG("DM", warning) << "DM: TRUNCATE_FAILED => " << getCurrentPath() << " : Error code: " << errno;
  }
  // Only after the truncation, which needs the open descriptor.
  closeFile();
  postCompletion(std::move(completion), ioError);
  VELUN_LOG("DM", warning) << "DM: WRITE_FAILED => " << getCurrentPath() << " : Error code: " << lastError_;
  // A file that keeps failing (a full disk, say) is tried again after a growing pause.
  ++writeFailures_;
  if (stopped_) return;
  auto pause = destination_timing::RESET_DELAY;
  // The pauses run 1, 2, 4, 8 and 16 seconds, then 32 cut to 30. The doubling stops at the limit,
  // so a long row of failures cannot overflow it. Only a successful write resets the count;
  // reopening the file does not.
  for (int i = 1; i < writeFailures_ && pause < destination_timing::FILE_RETRY_LIMIT; ++i) pause *= 2;
  if (pause > destination_timing::FILE_RETRY_LIMIT) pause = destination_timing::FILE_RETRY_LIMIT;
  retryTimer_->timer.expires_after(timing::scaled(pause));
  retryTimer_->timer.async_wait(guarded([this](const boost::system::error_code& waited) { startOpen(waited); }));
}

void FileDestination::rotate() {
  closeFile();
  // At a change of date, a file that is the only one of its day keeps its plain name; if numbered
  // ones exist, it becomes the last of them. This must come before open, which replaces
  // periodDate_ and sequence_ with those of the new date.
  if (getState() == SIZE_ROTATION || (getState() == TIMED_ROTATION && sequence_ != 0)) moveToNextNumber();
  open();
}

void FileDestination::moveToNextNumber() {
  const std::string current = getCurrentPath();
  std::string target;
  std::error_code code;
  // Numbers in use are skipped because rename would replace an existing file: with sequence_ at 2
  // and number 3 taken, the target is 4.
  do {
    target = datedPath(periodDate_, ++sequence_);
  } while (fs::exists(win::toNativePath(target), code));
  fs::rename(win::toNativePath(current), win::toNativePath(target), code);
  // After a failed rename the file keeps its plain name, and if the date is the same the following
  // open appends to it again.
  if (code) VELUN_LOG("DM", warning) << "DM: RENAME_FAILED => " << current << " : Error code: " << code.value();
}

void FileDestination::closeFile() { file_.close(); }

void FileDestination::stop() {
  Destination::stop();
  // Set as well as cancelling, since a timer handler or open already queued can no longer be
  // cancelled; both check this flag. The file is not closed here.
  stopped_ = true;
  retryTimer_->timer.cancel();
}

}  // namespace Velun
