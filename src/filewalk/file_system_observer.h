// filewalk/: the walk of directory trees that the log module and the integrity modules share:
// watch directives of files and folders, their filters, the walk and the entries it finds. It may
// use settings/validators/, platform/common/, base/ and win/.
//
// The walk of one directory tree with a filter, and the receivers of what a walk finds: a
// listener hears what appeared, changed or vanished since the previous walk (and when the root
// could not be examined); a recorder receives a plain list of what is there now.
//
// A directory the walk cannot list (no permission, a path too long for the system, an error
// part way through its listing) and an entry it cannot examine are skipped with a WARNING that
// names them (once while they stay so), and the walk goes on with the rest of the tree. What
// lies in a skipped part was not seen: the walk reports none of it removed.
//
// At most a few directories are held open at a time, however deep the tree: deeper directories
// are listed whole before the walk descends into them.
//
// Lock order: the monitor's lock, then an observer's lock, then the locks of the listeners' own
// data. Listeners and recorders are called with the observer's lock held and must not add or
// remove listeners of the same observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "filewalk/path_entry.h"

namespace Velun {

class FileSystemFilter;
class FileSystemObserver;

class FileSystemListener {
 public:
  virtual ~FileSystemListener();
  virtual void onScanBegin(FileSystemObserver& observer);
  // The walk ended normally.
  virtual void onScanEnd(FileSystemObserver& observer);
  // The walk stopped because its keep-walking flag was cleared.
  virtual void onScanAborted(FileSystemObserver& observer);
  // An accepted entry the previous walk did not have.
  virtual void onFileAdded(const PathEntry& entry);
  // An entry of the previous walk that this complete walk did not accept.
  virtual void onFileRemoved(const PathEntry& entry);
  // An entry of both walks that changed by the observer's change-detection mode.
  virtual void onFileModified(const PathEntry& before, const PathEntry& after);
  // The root could not be examined.
  virtual void onPathError(const std::string& path, const std::error_code& error);
  // A directory that could not be listed (to its end), or an entry that could not be examined:
  // nothing at or below the path was seen by this walk.
  virtual void onPathSkipped(const std::string& path, const std::error_code& error);
  // The walk failed part way (an error it could not confine to one part): it did not see the
  // rest of the tree.
  virtual void onScanFailed(FileSystemObserver& observer, const std::error_code& error);
};

// One entry as the walk met it, before anything else is asked of the file system.
struct WalkedEntry {
  // The Windows path and its local file-system form.
  const std::string& path;
  const std::filesystem::path& native;
  // The type of what the entry leads to (a link's target), and whether the entry is a link.
  std::filesystem::file_type type;
  bool link;
};

class PathRecorder {
 public:
  virtual ~PathRecorder();
  // False stops the walk.
  virtual bool record(const PathEntry& entry) = 0;
  // The walk's call: by default record() of the entry with its size and time.
  virtual bool recordWalked(const WalkedEntry& entry);
  // Whether listeners hear of the previous walk's entries as removed during a recording walk.
  int notify = 0;
};

class FileSystemObserver {
 public:
  // NEWER: an entry changed when its size differs and its time is later; ANY: when either
  // differs.
  enum ChangeMode : std::uint8_t { CHANGE_NEWER = 0, CHANGE_ANY = 1 };

  FileSystemObserver(std::string root, std::shared_ptr<FileSystemFilter> filter, std::uint8_t changeMode);
  virtual ~FileSystemObserver();
  FileSystemObserver(const FileSystemObserver&) = delete;
  FileSystemObserver& operator=(const FileSystemObserver&) = delete;

  void addListener(const std::shared_ptr<FileSystemListener>& listener);
  void removeListener(const std::shared_ptr<FileSystemListener>& listener);

  // One walk reporting every accepted entry to the recorder; listeners hear of begin, end and a
  // failing root, and (with the recorder's notify flag) of the previous entries as removed.
  // Errors other than file-system errors reach the caller.
  bool scan(PathRecorder& recorder);
  // One walk telling the listeners; every error is caught and logged.
  void observe();
  // The walk itself; false when it was abandoned (flag cleared, recorder refused).
  //
  // A walk that could not see a part of the tree (an unreachable root, a skipped directory)
  // reports no removals there and keeps the entries it did not get to: a passing fault must not
  // make the followers drop and re-read their files.
  bool walk(bool notify, PathRecorder* recorder);

  // Cleared by whoever wants a running walk to stop at its next entry.
  void setKeepWalking(bool keep) { keepWalking_.exchange(keep ? 1 : 0); }
  bool isKeepWalking() const { return keepWalking_.load() != 0; }
  const std::string& getRoot() const { return root_; }
  const std::shared_ptr<FileSystemFilter>& getFilter() const { return filter_; }
  std::uint8_t getChangeMode() const { return changeMode_; }

 private:
  using Snapshot = std::map<std::string, PathEntry, PathLess>;
  using Listeners = std::set<std::shared_ptr<FileSystemListener>, std::owner_less<std::shared_ptr<FileSystemListener>>>;

  class TreeWalk;

  template <typename Call>
  void tell(Call call);
  // Walks the tree below the root; false when the walk was abandoned.
  bool walkTree(TreeWalk& walk, bool notify, PathRecorder* recorder, Snapshot& fresh, std::set<std::string>& skipped);
  // An accepted entry of a listening walk: kept for the next walk, and told as added or modified.
  void noteEntry(const std::string& path, const std::filesystem::path& native, bool notify, Snapshot& fresh);
  // Tells the listeners of a part not seen; the WARNING only when the previous walk saw it.
  void skip(const std::string& path, const std::error_code& error, std::set<std::string>& skipped);

  std::string root_;
  std::atomic<std::uint8_t> keepWalking_{1};
  std::shared_ptr<FileSystemFilter> filter_;
  std::uint8_t changeMode_;
  std::mutex mutex_;
  Snapshot snapshot_;
  Listeners listeners_;
  // The parts the previous walk skipped.
  std::set<std::string> skippedBefore_;
};

}  // namespace Velun
