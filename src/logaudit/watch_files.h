// The files one follower follows, grouped by directory, each with what is needed to go on
// reading it: size and time as last seen, the text encoding at its start, the read position,
// the bytes carried to the next read, the comment state, the open file and a hand-over that
// waits to be offered again. On every poll the set selects, per directory, the files the
// directive's watch type asks for and hands each one that needs reading to the follower.
//
// A set outlives its follower across a restart of the module, so read positions survive a
// change of settings.
//
// A followed file is kept open from the moment the set knows it, so that a file renamed away or
// deleted can still be read to its end, whatever file then takes its name. Files that leave their
// name while still open (renamed away, deleted, replaced by a newer daily file) are not dropped
// at once: they are read to their end first, and the file that took the name is read after them,
// so a writer's lines arrive in the order written through every rotation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filewalk/path_entry.h"
#include "logaudit/followed_file.h"
#include "win/types.h"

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

// One generation of a followed file: the file a name led to when it was opened, with what is
// needed to go on reading it. The member of the set under a name holds the file that name leads
// to now; files that left their name (renamed away, deleted, replaced by a newer daily file) are
// retired and read to their end before the generations that came after them.
class WatchPath : public std::enable_shared_from_this<WatchPath> {
 public:
  using Reader = std::function<bool(const std::shared_ptr<WatchPath>&)>;

  // How many bytes before the read position are kept to tell that the file still holds what was
  // read (a copy and truncate followed by new lines past the position leaves the size no clue).
  static constexpr std::size_t TAIL_SIZE = 64;

  // Detects the encoding from the file's first bytes.
  WatchPath(const Velun::PathEntry& entry, std::uint64_t position);

  // Pending, or holding refused messages, or size or time changed since last seen, or unread
  // bytes below the last size (the open file's own size once its name leads elsewhere).
  bool needsRead();

  const std::string& path() const { return entry.getPath(); }

  Velun::PathEntry entry;
  int encoding;
  std::uint64_t position;
  // The bytes of the open file after the position, as its last read found them: how far the
  // module is behind the file's writer.
  std::uint64_t unread = 0;
  std::string carried;
  bool pending = false;
  // Up to TAIL_SIZE bytes of the file just before `position`.
  std::string tail;

  CommentState comments;
  FollowedFile file;
  // The identity of the file the position belongs to, once it has been opened.
  std::optional<FileIdentity> identity;
  // A hand-over the sink refused: offered again before anything new is read; the tail the
  // position has once it is taken.
  std::shared_ptr<WatchMatch> held;
  std::string heldTail;
  // An open failure was logged; cleared by the next successful open.
  bool openFailed = false;
  // The name leads to no file now: the open file is read to its end, then closed.
  bool gone = false;
  // Found where it is when the set took a recording walk, and not opened since (opened at once
  // unless that failed).
  bool synced = false;
  // Left the set while open: read to the end, then dropped.
  bool retired = false;
  // A retired file that has been read to its end (or whose reading another generation took).
  bool finished = false;
  // Set by the reader when it has read a file that left this path to its end: the file and the
  // position reached, so that the file is not read again if a walk finds it under a new name.
  std::optional<std::pair<FileIdentity, std::uint64_t>> drained;
  // Older generations that are read to their end (or, followed under a name of their own, up to
  // their end) before this one is read at all.
  std::vector<std::shared_ptr<WatchPath>> before;
  // The system file time the set-up's walk began when that set-up could hold nothing of the
  // file (neither it nor its facts could be opened): the position is the walked file's, which
  // the first open must tell from a file that took the name since. 0: met, or nothing to tell.
  std::uint64_t unmetSince = 0;
  // The reading pass that last visited it, and whether its visit waits for older ones now.
  std::uint64_t visited = 0;
  bool visiting = false;

  // Opens the path; a file other than the one the position belonged to starts from its start.
  // False with the Windows error code when it cannot be opened.
  bool open(win::DWORD& error);
  // The encoding the open file's first four bytes show (left as it was when it has fewer).
  void detectEncoding();
  // Takes over the reading state of another generation of the same file (found under a new name).
  void adopt(WatchPath& other);
  // Takes the tail of the open file before the position, as a read that ended there keeps it.
  void keepTail();
  // Forgets everything of the file read so far: the next open starts afresh.
  void restart();
};

class WatchFiles {
 public:
  WatchFiles();
  // Says what the files given up with the set leave unsent: refused messages, and the unread
  // rest of every file it holds open (a stop of the agent gives the sets up, and the next start
  // picks every file up at its end).
  ~WatchFiles();
  WatchFiles(const WatchFiles&) = delete;
  WatchFiles& operator=(const WatchFiles&) = delete;

  // Replaces the directive; called before the set is shared.
  void setDirective(std::shared_ptr<WatchDirective> directive);
  // The directive the set was last set up for.
  const std::shared_ptr<WatchDirective>& getDirective() const { return directive_; }
  // Follows a file a walk found, from its start; under a name already followed, the file the
  // name leads to now is held open at once.
  void add(const Velun::PathEntry& entry);
  // Stops following the file of that path.
  void remove(const Velun::PathEntry& entry);
  // Agrees with a recording walk that began at `walkBegan` (a system file time): files new to the
  // set are held open at once and start at the size the walk saw, except, in a set kept across a
  // stop of the module, files made since the last walk the set saw before the stop, which start
  // at their start; files not recorded leave. A daily file followed now stays followed unless the
  // walk found one of a later day.
  void sync(const std::vector<Velun::PathEntry>& entries, std::uint64_t walkBegan = FollowedFile::systemTime());
  // A timed walk that began at `began` (a system file time) saw the whole tree, and the set has
  // heard of every file it found.
  void walked(std::uint64_t began);
  // A timed walk ended, whole or not.
  void walkEnded();
  // Holds the file each followed name leads to now, as a reading pass does before it reads: a
  // set that is not read (its directive left out) meets every generation of a rotated file.
  void holdNames();
  // One reading pass: retired files first, then the selected files of every directory, each
  // after the older generations it waits for. True when a reader answered that more is pending.
  bool forEach(const WatchPath::Reader& reader);
  // The selected files, each path followed by ",".
  std::string describe();
  // The module stopped: the next `sync` reads from their start the files that the walks before
  // the stop did not see; walks reported meanwhile do not count.
  void markStopped();
  // The set is given up for a directive the operator removed while it was left out: its files
  // close without a count of what they hold unread.
  void giveUpUnsaid() { unsaid_ = true; }

 private:
  using Directory = std::map<std::string, std::shared_ptr<WatchPath>, Velun::PathLess>;

  // How a file new to a directory of daily files meets the file followed there: a restart's walk
  // replaces it only by a file of a later day; a timed walk also by another file of the same day.
  enum class DailyRule { LATER_DAY, SAME_DAY_OR_LATER };

  // Says at the set's end what a followed file it holds open leaves unread.
  static void sayUnread(const WatchPath& file);
  // Says at the set's end what a followed file it could not open leaves unread.
  static void sayUnopened(const WatchPath& file);
  // Adds the file under its name; false when a daily directory keeps the file it follows.
  bool insert(const std::shared_ptr<WatchPath>& file, DailyRule rule);
  // Whether the file takes the place of the one followed in its daily directory.
  bool replaces(const WatchPath& file, const WatchPath& followed, DailyRule rule) const;
  // Opens a file `sync` took into the set, at a walk that began at `walkBegan`.
  void hold(const std::shared_ptr<WatchPath>& file, std::uint64_t walkBegan);
  // The first open of a member the set-up could hold nothing of: a file made since the walk is
  // read from its start, after the walked file's rest, wherever the walked file went in its
  // folder; a walked file that cannot be found is given up with that said.
  void meetAfterSetUp(const std::shared_ptr<WatchPath>& member);
  // The one file of the member's folder, other than the one its name leads to, that the walked
  // file can be: named with the name's stem, there at the walk, written since, and at least as
  // long as the walk's position, which it is read on from. Null when there is none or more than
  // one.
  std::shared_ptr<WatchPath> walkedFileMoved(const WatchPath& member, std::uint64_t walked, std::uint64_t position) const;
  // Where a file new to the set starts reading in `sync`.
  std::uint64_t syncPosition(const Velun::PathEntry& entry) const;
  // A file a walk found under a new name that the set has followed under another: its position.
  std::optional<std::uint64_t> knownPosition(const FileIdentity& identity) const;
  // Leaves the set: read to the end first when it is open or holds refused messages. False when
  // there is nothing left to read.
  bool retire(const std::shared_ptr<WatchPath>& file);
  std::vector<std::shared_ptr<WatchPath>> selected(const Directory& directory, bool readOrder) const;

  // Opens the file a member's name leads to now. When another generation in the set has that
  // file open (it was renamed to this name), the member takes over its reading state and the
  // generation it came from reads its own name afresh after it. False when nothing can be opened.
  bool claim(const std::shared_ptr<WatchPath>& member, int depth = 0);
  // Claims the file of a member the set follows by its name: the member's name is looked at
  // again when the file opened is one met before that may have left it.
  bool claimMember(const std::shared_ptr<WatchPath>& member);
  // The member's name leads to another file now: the member is retired with the file it has
  // open, and a new member for the name, opened at once, reads after it.
  void succeed(const std::shared_ptr<WatchPath>& member);
  // Every older-generation link to `from` leads to `to` instead.
  void relink(const std::shared_ptr<WatchPath>& from, const std::shared_ptr<WatchPath>& to);
  // Whether a generation has been read as far as its file goes, with the ones before it.
  static bool caughtUp(const WatchPath& file, int depth = 0);
  // One file's turn in a pass.
  void visit(const std::shared_ptr<WatchPath>& file, const WatchPath::Reader& reader, bool& more);
  void visitMember(const std::shared_ptr<WatchPath>& file, const WatchPath::Reader& reader, bool& more);
  // A member waiting for older generations still keeps its file and notices a new one at its name.
  void keepWaiting(const std::shared_ptr<WatchPath>& member);
  // Holds open the file the member's name leads to now: the member's own, or a new one that
  // takes its place after it.
  void lookAgain(const std::shared_ptr<WatchPath>& member);
  void read(const std::shared_ptr<WatchPath>& file, const WatchPath::Reader& reader, bool& more);
  // Follows a file a walk found (or that took a vacated name) from its start.
  void follow(const Velun::PathEntry& entry);
  // Names a walk found gone that have a file again: followed at once, not a walk later.
  void refill();
  // Every generation the set holds: members and retired files.
  template <typename Visit>
  void forAll(Visit visit);

  std::map<std::string, Directory, Velun::PathLess> files_;
  std::vector<std::shared_ptr<WatchPath>> retired_;
  // Files read to their end after they left their path, newest last (a bounded list).
  std::vector<std::pair<FileIdentity, std::uint64_t>> drained_;
  std::shared_ptr<WatchDirective> directive_;
  // The days of the file names, for a directive of dated files.
  std::unique_ptr<const Velun::FileNameDate> dates_;
  std::mutex mutex_;
  bool stopped_ = false;
  bool unsaid_ = false;
  // Followed names a walk found without a file, until the end of the walk after it: a writer that
  // deletes its log and makes it again at once must not wait a whole walk (or lose a file that
  // lives shorter than that).
  struct Vacancy {
    Velun::PathEntry entry;
    std::uint64_t walk = 0;
  };
  std::vector<Vacancy> vacated_;
  // The last file of each name a walk found gone, while it still has something to read: a file
  // that takes the name later is read after it (and after the name it may have been renamed to).
  std::vector<std::pair<std::string, std::shared_ptr<WatchPath>>> departed_;
  std::uint64_t walks_ = 0;
  // The generations opened, by file index, to find the one that has a file a name leads to now
  // (some may have closed or passed their file on since; pruned after every walk).
  std::unordered_multimap<std::uint64_t, std::weak_ptr<WatchPath>> opened_;
  // The number of the reading pass that runs or ran last.
  std::uint64_t pass_ = 0;
  // When the last walk began whose files the set has taken (a system file time; 0: none yet).
  std::uint64_t walkedAt_ = 0;
};

}  // namespace LogAudit
