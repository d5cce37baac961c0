/*
 * Walks a directory tree and tells its listeners how it differs from the tree the previous walk
 * saw. The work is in walk: observe runs it with notifications on, while scan hands the accepted
 * entries to a recorder instead of collecting them. Collected entries go into a fresh snapshot,
 * are compared one by one with snapshot_, and replace it at the end. The first observe starts from
 * an empty snapshot and so reports each accepted entry as added. Listeners are called with mutex_
 * held, so adding or removing one from another thread waits for the walk to finish.
 */
#include "logaudit/filesystem/file_system_observer.h"

#include <exception>
#include <filesystem>

#include "logaudit/filesystem/file_system_filter.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;

namespace {

// The Windows path of an entry below the walked root: the root as configured, then the entry's
// path relative to the root's local form.
std::string entryPath(const std::string& root, const fs::path& nativeRoot, const fs::path& native) {
  // Expects native to lie below nativeRoot and cuts by length alone; the min keeps substr from
  // throwing when native is the shorter one. With a root of /mnt/c/logs, /mnt/c/logs/a/b.log
  // becomes /a/b.log, then a/b.log, then a\b.log, which is joined to the configured root.
  std::string relative = native.native().substr(std::min(nativeRoot.native().size(), native.native().size()));
  std::size_t start = 0;
  while (start < relative.size() && relative[start] == '/') ++start;
  relative.erase(0, start);
  for (char& c : relative) {
    if (c == '/') c = '\\';
  }
  return joinPath(root, relative);
}

// Follows symbolic links. An entry deleted between its listing and this call comes back as
// not_found, and one whose type cannot be determined as unknown; neither ends the walk. Other
// errors throw, which walk treats as a failed walk.
fs::file_type typeOf(const fs::directory_entry& entry, const fs::path& native) {
  std::error_code error;
  const fs::file_status status = entry.status(error);
  if (error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::unknown) {
    throw fs::filesystem_error("status", native, error);
  }
  return status.type();
}

}  // namespace

FileSystemListener::~FileSystemListener() = default;
void FileSystemListener::onScanBegin(FileSystemObserver& /*observer*/) {}
void FileSystemListener::onScanEnd(FileSystemObserver& /*observer*/) {}
void FileSystemListener::onScanAborted(FileSystemObserver& /*observer*/) {}
void FileSystemListener::onFileAdded(const PathEntry& /*entry*/) {}
void FileSystemListener::onFileRemoved(const PathEntry& /*entry*/) {}
void FileSystemListener::onFileModified(const PathEntry& /*before*/, const PathEntry& /*after*/) {}
void FileSystemListener::onPathError(const std::string& /*path*/, const std::error_code& /*error*/) {}
void FileSystemListener::onScanFailed(FileSystemObserver& /*observer*/, const std::error_code& /*error*/) {}

PathRecorder::~PathRecorder() = default;

FileSystemObserver::FileSystemObserver(std::string root, std::shared_ptr<FileSystemFilter> filter,
                                       std::uint8_t changeMode)
    : root_(std::move(root)), filter_(std::move(filter)), changeMode_(changeMode) {}

FileSystemObserver::~FileSystemObserver() = default;

void FileSystemObserver::addListener(const std::shared_ptr<FileSystemListener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.insert(listener);
}

void FileSystemObserver::removeListener(const std::shared_ptr<FileSystemListener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
}

template <typename Call>
void FileSystemObserver::tell(Call call) {
  for (const auto& listener : listeners_) call(*listener);
}

// False means that the recorder refused an entry or that the walk was told to stop.
bool FileSystemObserver::scan(PathRecorder& recorder) { return walk(recorder.notify != 0, &recorder); }

// Keeps a listener's exception from reaching the monitor's timer thread, where it would also cost
// the remaining observers their turn.
void FileSystemObserver::observe() {
  try {
    walk(true, nullptr);
  } catch (const std::exception& error) {
    VELUN_LOG("---", debug) << "Error: " << error.what();
  }
}

// Returns false only when ended early, by the recorder or by isKeepWalking. A walk that met a
// file-system error still returns true, having told the listeners of the error.
bool FileSystemObserver::walk(bool notify, PathRecorder* recorder) {
  Snapshot fresh;
  std::unique_lock lock(mutex_);
  tell([this](FileSystemListener& l) { l.onScanBegin(*this); });

  bool complete = true;
  const fs::path nativeRoot = win::toNativePath(root_);
  std::error_code error;
  const fs::file_status rootStatus = fs::status(nativeRoot, error);
  const bool rootIsDirectory = rootStatus.type() == fs::file_type::directory;
  if (rootIsDirectory) {
    if (recorder != nullptr && !recorder->record(PathEntry(root_, nativeRoot))) return false;
  } else if (error || rootStatus.type() == fs::file_type::not_found) {
    // A missing root can be reported by its type alone, without an error code, so one is supplied
    // for the listeners. A root that exists but is not a directory takes neither branch: complete
    // stays true, and the entries known below it count as removed.
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    tell([this, &error](FileSystemListener& l) { l.onPathError(root_, error); });
    complete = false;
  }

  if (rootIsDirectory) {
    try {
      fs::recursive_directory_iterator it(nativeRoot, fs::directory_options::skip_permission_denied, error);
      // On an error the iterator equals the end, so without this check the tree would pass for an
      // empty one and its known files for removed. The check after increment guards the rest of a
      // half-walked tree in the same way.
      if (error) throw fs::filesystem_error("recursive_directory_iterator", nativeRoot, error);
      for (const fs::recursive_directory_iterator end; it != end;) {
        if (!isKeepWalking()) {
          tell([this](FileSystemListener& l) { l.onScanAborted(*this); });
          return false;
        }
        const fs::path& native = it->path();
        const fs::file_type type = typeOf(*it, native);
        const std::string path = entryPath(root_, nativeRoot, native);
        if (!filter_->acceptEntry(path, type)) {
          // A rejected directory is normally not entered. With a directory wildcard in the filter
          // it still is, since a directory further down may match.
          if (type == fs::file_type::directory && !filter_->hasDirectoryWildcard()) it.disable_recursion_pending();
        } else if (recorder != nullptr) {
          if (!recorder->record(PathEntry(path, native))) return false;
        } else {
          const auto inserted = fresh.emplace(path, PathEntry(path, native));
          // A path already collected in this walk keeps its first entry and is not announced
          // twice.
          if (inserted.second && notify) {
            const PathEntry& added = inserted.first->second;
            const auto before = snapshot_.find(path);
            if (before == snapshot_.end()) {
              tell([&added](FileSystemListener& l) { l.onFileAdded(added); });
            } else if (changeMode_ == CHANGE_NEWER ? added.isNewerThan(before->second)
                                                   : !before->second.equals(added)) {
              // In CHANGE_NEWER mode only an entry newer than the known one gets here; otherwise a
              // difference of either kind does. A change passed over still enters the fresh
              // snapshot, so the next walk compares with it.
              tell([&before, &added](FileSystemListener& l) { l.onFileModified(before->second, added); });
            }
          }
        }
        it.increment(error);
        if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", nativeRoot, error);
      }
    } catch (const fs::filesystem_error& failure) {
      VELUN_LOG("---", error) << "Failed to monitor the directory: " << failure.code().message();
      // Only file-system errors are handled here. Another exception leaves walk before snapshot_
      // is replaced.
      complete = false;
      tell([this, &failure](FileSystemListener& l) { l.onScanFailed(*this, failure.code()); });
    }
  }

  for (const auto& known : snapshot_) {
    if (fresh.count(known.first) != 0) continue;
    if (!complete) {
      // An incomplete walk cannot tell a deleted file from one it did not reach, so the old entry
      // is carried over. If a, b and c were known and the walk fails after a, then b and c stay;
      // the next complete walk reports whichever is really gone, and does not report the other as
      // new.
      fresh.emplace(known.first, known.second);
    } else if (notify) {
      tell([&known](FileSystemListener& l) { l.onFileRemoved(known.second); });
    }
  }
  // A walk that returned early never gets here, so the next one still compares with the older
  // snapshot.
  snapshot_ = std::move(fresh);
  tell([this](FileSystemListener& l) { l.onScanEnd(*this); });
  return true;
}

}  // namespace Velun
