// The walk of one directory tree with a filter, and the receivers of what a walk finds: a
// listener hears what appeared, changed or vanished since the previous walk (and when the root
// could not be examined); a recorder receives a plain list of what is there now.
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

#include "logaudit/filesystem/path_entry.h"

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
  // The walk failed part way (a directory could not be read on): it did not see the whole tree.
  virtual void onScanFailed(FileSystemObserver& observer, const std::error_code& error);
};

class PathRecorder {
 public:
  virtual ~PathRecorder();
  // False stops the walk.
  virtual bool record(const PathEntry& entry) = 0;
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
  // A walk that could not see the whole tree (a file-system error part way, an unreachable
  // root) reports no removals and keeps the entries it did not get to: a passing fault must not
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

  template <typename Call>
  void tell(Call call);

  std::string root_;
  std::atomic<std::uint8_t> keepWalking_{1};
  std::shared_ptr<FileSystemFilter> filter_;
  std::uint8_t changeMode_;
  std::mutex mutex_;
  Snapshot snapshot_;
  Listeners listeners_;
};

}  // namespace Velun
