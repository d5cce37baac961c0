// Event lines appended to a local file whose name carries the date: "events.log" is written as
// "events_20240131.log", a new file starts when the date changes, and a file that reaches the
// size limit moves to the next free number ("events_20240131_1.log", "_2", ...) while the dated
// name always holds the newest lines. Opens that fail are retried every second; writes that fail
// close the file and reopen it after a pause that grows while the failures go on. The files are
// the agent's own: created with mode 0600, never opened through a symbolic link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "destinations/destination.h"
#include "platform/common/private_file.h"

namespace Velun {

struct FileConfiguration;
struct SteadyTimer;

class FileDestination : public Destination {
 public:
  enum State : std::int32_t {
    INITIAL = 0,
    OPENING = 1,
    OPENED = 2,
    OPEN_FAILED = 3,
    TIMED_ROTATION = 4,
    SIZE_ROTATION = 5,
    WRITING = 6,
    WRITE_FAILED = 7,
    CLOSED = 8,  // no destination enters it
  };

  // Opens the file of the current date at once.
  FileDestination(boost::asio::io_context& io, const FileConfiguration& file);
  ~FileDestination() override;

  // Opened or Writing.
  bool isAvailable() const override;
  // The configured path ":" the state text ":Available:" and 1 or 0.
  std::string getStatus() const override;
  // The HTML-escaped path of the current file.
  std::string getDescription() const override;
  std::string getStatusHtml() const override;
  // Writes synchronously, each line feed as carriage return and line feed (the file's text
  // form on Windows); the completion is posted. The first event of a new date goes into the new
  // date's file.
  void send(std::string_view text, Completion completion) override;
  // Also ends a pending open retry.
  void stop() override;

  std::int32_t getState() const { return state_.load(std::memory_order_relaxed); }
  // The Windows path of the file written now.
  std::string getCurrentPath() const;
  // The number of the last size-rotated file of the current date.
  std::int32_t getSequence() const { return sequence_; }

  // The date part of the file names: YYYYMMDD of the time, in UTC or local time.
  static std::string dateText(std::int64_t yyyymmdd);

 private:
  void setState(std::int32_t state) { state_.store(state, std::memory_order_relaxed); }
  // Today's date as YYYYMMDD, in UTC or local time as configured; with the moment the next
  // date begins.
  std::int64_t today(std::chrono::system_clock::time_point* nextDate = nullptr) const;
  // The Windows path of the file of that date; with a number the size-rotated one.
  std::string datedPath(std::int64_t date, std::int32_t number = 0) const;
  // The highest number of a size-rotated file of that date in the directory; 0 when none.
  std::int32_t initialisePeriodId(std::int64_t date) const;
  std::uint64_t getFileSize(const std::string& windowsPath) const;

  void startOpen(const boost::system::error_code& code);
  // Opens (creating when missing) the current date's file for appending.
  void open();
  bool timeToRotate();
  // Closes the current file, moves it to its next free number when the rotation asks for it,
  // and opens the file of the current date.
  void rotate();
  // Moves the current file to the next free number of its date; never replaces a file.
  void moveToNextNumber();
  void closeFile();
  void writeFailed(Completion completion);
  void setCurrentPath(std::string path);

  std::atomic<std::int32_t> state_{INITIAL};
  // Opened 0600 and never through a link planted under the dated name.
  FileDescriptor file_;
  // The event with its Windows line ends, reused for every event.
  std::string lineBuffer_;
  const std::string configuredPath_;
  // Directory (with its trailing separator), stem and extension of the configured path.
  std::string directory_;
  std::string stem_;
  std::string extension_;
  mutable std::mutex pathMutex_;  // guards currentPath_ against the console's reads
  std::string currentPath_;
  int lastError_ = 0;
  const bool useUTC_;
  const std::uint64_t sizeLimit_;
  // The date (YYYYMMDD) of the current file, and when the next one begins: until then no
  // event needs to look at the calendar.
  std::int64_t periodDate_ = 0;
  std::chrono::system_clock::time_point nextDate_;
  std::int32_t sequence_ = 0;
  std::uint64_t fileSize_ = 0;
  // Writes that failed in a row; they set the pause before the next open.
  int writeFailures_ = 0;
  // After stop no open is tried again.
  bool stopped_ = false;
  std::unique_ptr<SteadyTimer> retryTimer_;
};

}  // namespace Velun
