// The follower of one watch directive: the scan filter built from the directive, the observer
// that walks its tree, the set of followed files, the paths whose examination failed, the
// line-end pattern and the module's filters. As a listener of its observer it learns of files
// that appear, vanish or cannot be examined; on each poll of the driver's thread it reads the
// new bytes of every selected file, removes comment lines, splits the bytes into messages,
// filters them and hands the splitter to the driver's message callback.
//
// Lock order: the observer's lock, then the followed file set's lock or the error list's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "filewalk/file_system_observer.h"
#include "logaudit/filter.h"
#include "logaudit/watch_files.h"

namespace Velun {
class FileSystemFilter;
}

namespace LogAudit {

class LineEndPattern;
class WatchDirective;
class WatchMatch;

// The paths whose examination failed during the last walk; read by the log pages.
// The errors of a walk are gathered apart and shown once the walk has ended, so that a page that
// asks in the middle of a walk sees the last whole walk's, never none or half of them.
class WatchErrors {
 public:
  explicit WatchErrors(std::shared_ptr<WatchDirective> directive);
  void beginWalk();
  void add(const std::string& path, const std::error_code& error);
  void endWalk();
  // For every entry of the last whole walk: the path, ": ", the error's message and ",".
  std::string text();

 private:
  using Entries = std::vector<std::pair<std::string, std::error_code>>;
  std::shared_ptr<WatchDirective> directive_;
  Entries walking_;
  Entries shown_;
  std::mutex mutex_;
};

// Keeps the regular files a recording walk finds.
class PathRecorder : public Velun::PathRecorder {
 public:
  bool record(const Velun::PathEntry& entry) override;
  std::vector<Velun::PathEntry> entries;
};

// Removes the lines that begin with "#", in place. The state (the last byte seen and whether the current
// line is kept) belongs to one followed file and is carried from one read to the next, so a
// comment line split across two reads is removed whole.
void stripComments(std::string& data, CommentState& state);

class Watch : public Velun::FileSystemListener, public std::enable_shared_from_this<Watch> {
 public:
  using MessageCallback = std::function<boost::logic::tribool(const std::shared_ptr<WatchMatch>&)>;
  // The most bytes read from one file in one step.
  static constexpr std::uint64_t READ_CHUNK = 65536;

  Watch(std::shared_ptr<WatchFiles> files, MessageCallback callback, std::uint32_t maxMessageSize,
        std::uint8_t changeMode);
  ~Watch() override;

  // Builds the filter, pattern and observer, registers with the observer and synchronises the
  // file set with a recording walk. False (logged) when the watch cannot be set up.
  bool init(const std::shared_ptr<WatchDirective>& directive);
  void setFilters(const Filters& filters);
  // One reading pass; true when some file has more data pending.
  bool poll();
  // Leaves the observer and drops it and the file set.
  void stop();
  // A follower that only walks (its directive left out): after each walk its set holds the file
  // each followed name leads to now, as a reading pass would. Called before the observer is added.
  void holdNamesAfterWalks() { holdsNames_ = true; }

  std::shared_ptr<Velun::FileSystemObserver> getObserver() const { return observer_; }
  std::shared_ptr<WatchFiles> getFiles() const { return files_; }
  std::string getMatchingFilesText();
  std::string getErrorsText();
  void resetFilter() { scanFilter_.reset(); }

  void onScanBegin(Velun::FileSystemObserver& observer) override;
  void onScanEnd(Velun::FileSystemObserver& observer) override;
  void onFileAdded(const Velun::PathEntry& entry) override;
  void onFileRemoved(const Velun::PathEntry& entry) override;
  void onPathError(const std::string& path, const std::error_code& error) override;
  void onScanFailed(Velun::FileSystemObserver& observer, const std::error_code& error) override;

 private:
  struct Chunk {
    std::string data;
    std::uint64_t bytesRead = 0;
    bool more = false;
    // The file's tail once the chunk is consumed.
    std::string tail;
  };

  // One reading step of a file the set has opened.
  bool readPath(const std::shared_ptr<WatchPath>& file);
  bool readChunk(WatchPath& file, Chunk& chunk);
  // Whether the bytes before the read position are still those that were read there.
  bool holdsWhatWasRead(WatchPath& file);
  bool split(const std::shared_ptr<WatchPath>& file, Chunk& chunk, bool final);
  // A file that left its name has been read to its end.
  bool endDrain(WatchPath& file);
  std::shared_ptr<WatchMatch> makeMatch(const std::shared_ptr<WatchPath>& file) const;
  void checkPath(const std::string& path);
  // Says once, when the watch is set up, that its root folder does not exist (yet).
  void sayRootMissing(const WatchDirective& directive) const;

  std::shared_ptr<WatchDirective> directive_;
  Filters filters_;
  std::shared_ptr<Velun::FileSystemFilter> scanFilter_;
  std::shared_ptr<const LineEndPattern> lineEnd_;
  std::int32_t linesPerMessage_ = 1;
  std::uint32_t maxMessageSize_;
  std::uint8_t changeMode_;
  std::shared_ptr<Velun::FileSystemObserver> observer_;
  std::atomic<int> changedFiles_{0};
  // The walk running now: when it began (a system file time) and whether it missed part of the
  // tree. Used on the observer's walk only.
  std::uint64_t walkBegan_ = 0;
  bool walkMissedPart_ = false;
  bool holdsNames_ = false;
  // Whether the last walk found no folder at the directive's root; read once the set-up's own
  // walk is done, written by every walk.
  std::atomic<bool> rootMissing_{false};
  std::shared_ptr<WatchFiles> files_;
  std::shared_ptr<WatchErrors> errors_;
  MessageCallback callback_;
};

}  // namespace LogAudit
