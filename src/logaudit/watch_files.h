// The files one follower follows, grouped by directory, each with what is needed to go on
// reading it: size and time as last seen, the text encoding at its start, the read position,
// the bytes carried to the next read, the comment state, the open file and a hand-over that
// waits to be offered again. On every poll the set selects, per directory, the files the
// directive's watch type asks for and hands each one that needs reading to the follower.
//
// A set outlives its follower across a restart of the module, so read positions survive a
// change of settings.
//
// Files that leave the set while still open (removed by a walk, replaced by a newer daily file)
// are not dropped at once: they are read to their end first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logaudit/filesystem/path_entry.h"
#include "logaudit/followed_file.h"

namespace Velun {
class FileNameDate;
}

namespace LogAudit {

class WatchDirective;
class WatchMatch;

// Comment removal state of one followed file, carried from one read to the next.
struct CommentState {
  // The last byte seen; none at the start of the file.
  int last = -1;
  bool keep = true;
};

class WatchPath : public std::enable_shared_from_this<WatchPath> {
 public:
  using Reader = std::function<bool(const std::shared_ptr<WatchPath>&)>;

  // Detects the encoding from the file's first bytes.
  WatchPath(const Velun::PathEntry& entry, std::uint64_t position);

  // Pending, or size or time changed since last seen, or unread bytes below the last size.
  bool needsRead();
  // Calls the reader when the file needs reading; stores and answers its answer.
  bool process(const Reader& reader);

  const std::string& path() const { return entry.getPath(); }

  Velun::PathEntry entry;
  int encoding;
  std::uint64_t position;
  std::string carried;
  bool pending = false;

  CommentState comments;
  FollowedFile file;
  // The identity of the file the position belongs to, once it has been opened.
  std::optional<FileIdentity> identity;
  // A hand-over the sink refused: offered again before anything new is read.
  std::shared_ptr<WatchMatch> held;
  // An open failure was logged; cleared by the next successful open.
  bool openFailed = false;
  // Left the set while open: read to the end, then dropped.
  bool retired = false;
  // A retired file that has been read to its end.
  bool finished = false;
  // Set by the reader when it has read a file that left this path to its end: the file and the
  // position reached, so that the file is not read again if a walk finds it under a new name.
  std::optional<std::pair<FileIdentity, std::uint64_t>> drained;

  // Takes over the reading state of another followed file (the same file under a new name).
  void adopt(WatchPath& other);
  // Forgets everything of the file read so far: the next read opens the path afresh.
  void restart();
};

class WatchFiles {
 public:
  WatchFiles();
  ~WatchFiles();
  WatchFiles(const WatchFiles&) = delete;
  WatchFiles& operator=(const WatchFiles&) = delete;

  // Replaces the directive; called before the set is shared.
  void setDirective(std::shared_ptr<WatchDirective> directive);
  // Follows a file a walk found, from its start.
  void add(const Velun::PathEntry& entry);
  // Stops following the file of that path.
  void remove(const Velun::PathEntry& entry);
  // Agrees with a recording walk that began at `walkBegan` (a system file time): files new to the
  // set start at their size, except, in a set kept across a stop of the module, files made since
  // the last walk the set saw before the stop, which start at their start; files not recorded
  // leave. A daily file followed now stays followed unless the walk found one of a later day.
  void sync(const std::vector<Velun::PathEntry>& entries, std::uint64_t walkBegan = FollowedFile::systemTime());
  // A timed walk that began at `began` (a system file time) saw the whole tree, and the set has
  // heard of every file it found.
  void walked(std::uint64_t began);
  // One reading pass: retired files first, then the selected files of every directory. True
  // when a reader answered that more is pending.
  bool forEach(const WatchPath::Reader& reader);
  // The selected files, each path followed by ",".
  std::string describe();
  // The module stopped: the next `sync` reads from their start the files that the walks before
  // the stop did not see; walks reported meanwhile do not count.
  void markStopped();

 private:
  using Directory = std::map<std::string, std::shared_ptr<WatchPath>, Velun::PathLess>;

  // How a file new to a directory of daily files meets the file followed there: a restart's walk
  // replaces it only by a file of a later day; a timed walk also by another file of the same day.
  enum class DailyRule { LATER_DAY, SAME_DAY_OR_LATER };

  void insert(const std::shared_ptr<WatchPath>& file, DailyRule rule);
  // Whether the file takes the place of the one followed in its daily directory.
  bool replaces(const WatchPath& file, const WatchPath& followed, DailyRule rule) const;
  // Where a file new to the set starts reading in `sync`.
  std::uint64_t syncPosition(const Velun::PathEntry& entry) const;
  // A file a walk found under a new name that the set has followed under another: its position.
  std::optional<std::uint64_t> knownPosition(const std::string& path);
  // Leaves the set: read to the end first when it is open.
  void retire(const std::shared_ptr<WatchPath>& file);
  std::vector<std::shared_ptr<WatchPath>> selected(const Directory& directory, bool readOrder) const;

  std::map<std::string, Directory, Velun::PathLess> files_;
  std::vector<std::shared_ptr<WatchPath>> retired_;
  // Files read to their end after they left their path, newest last (a bounded list).
  std::vector<std::pair<FileIdentity, std::uint64_t>> drained_;
  std::shared_ptr<WatchDirective> directive_;
  // The days of the file names, for a directive of dated files.
  std::unique_ptr<const Velun::FileNameDate> dates_;
  std::mutex mutex_;
  bool stopped_ = false;
  // When the last walk began whose files the set has taken (a system file time; 0: none yet).
  std::uint64_t walkedAt_ = 0;
};

}  // namespace LogAudit
