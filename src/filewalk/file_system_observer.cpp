#include "filewalk/file_system_observer.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include "filewalk/file_system_filter.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;

namespace {

// Directories the walk holds open at once; deeper ones are listed whole before it descends.
constexpr std::size_t kOpenLevels = 32;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The Windows path of an entry below the walked root: the root as configured, then the entry's
// path relative to the root's local form.
std::string entryPath(const std::string& root, const fs::path& nativeRoot, const fs::path& native) {
  std::string_view relative = native.native();
  relative.remove_prefix(std::min(nativeRoot.native().size(), relative.size()));
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Built in one piece: this runs for every entry of the tree.
  std::string path = joinPath(root, relative);
  for (std::size_t i = path.size() - relative.size(); i < path.size(); ++i) {
    if (path[i] == '/') path[i] = '\\';
  }
  return path;
}

// The entry's own type as the listing gave it: the entry's tests answer from the listing, while
// its symlink_status would ask the file system for every entry. Asked only of a file system that
// lists no types, and for the kinds of file that are neither folders nor regular files.
fs::file_type listedType(const fs::directory_entry& entry, std::error_code& error) {
  if (entry.is_symlink(error)) return fs::file_type::symlink;
  if (!error && entry.is_regular_file(error)) return fs::file_type::regular;
  if (!error && entry.is_directory(error)) return fs::file_type::directory;
  return entry.symlink_status(error).type();
}

// Whether the path is the part or lies below it.
bool isWithin(const std::string& path, const std::string& part) {
  if (path.size() < part.size() || path.compare(0, part.size(), part) != 0) return false;
  return path.size() == part.size() || (!part.empty() && isSeparator(part.back())) || isSeparator(path[part.size()]);
}

}  // namespace

// The listing of the tree, depth first: a directory's entries follow it at once.
class FileSystemObserver::TreeWalk {
 public:
  TreeWalk(FileSystemObserver& observer, fs::path nativeRoot, std::set<std::string>& skipped)
      : observer_(observer), nativeRoot_(std::move(nativeRoot)), skipped_(skipped) {}

  // Opens a directory to be walked next; one that cannot be listed is skipped.
  void enter(const std::string& path, const fs::path& native) {
    Level level;
    level.path = path;
    std::error_code error;
    level.streaming = levels_.size() < kOpenLevels;
    if (level.streaming) {
      level.stream = fs::directory_iterator(native, error);
    } else {
      for (fs::directory_iterator it(native, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        level.listed.push_back(*it);
      }
    }
    if (error) {
      observer_.skip(path, error, skipped_);
      if (level.streaming) return;
    }
    levels_.push_back(std::move(level));
  }

  // The next entry of the deepest open directory, climbing out of the finished ones; false at
  // the end of the tree.
  bool next(fs::directory_entry& entry) {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (!level.streaming) {
        if (level.next < level.listed.size()) {
          entry = std::move(level.listed[level.next++]);
          return true;
        }
      } else if (level.stream != fs::directory_iterator()) {
        entry = *level.stream;
        std::error_code error;
        level.stream.increment(error);
        // The rest of this directory cannot be read: what was not listed was not seen.
        if (error) {
          observer_.skip(level.path, error, skipped_);
          level.stream = fs::directory_iterator();
        }
        return true;
      }
      levels_.pop_back();
    }
    return false;
  }

  const fs::path& nativeRoot() const { return nativeRoot_; }

 private:
  // One directory: read as a stream while few are open, else listed whole at once.
  struct Level {
    std::string path;
    fs::directory_iterator stream;
    std::vector<fs::directory_entry> listed;
    std::size_t next = 0;
    bool streaming = false;
  };

  FileSystemObserver& observer_;
  fs::path nativeRoot_;
  std::set<std::string>& skipped_;
  std::vector<Level> levels_;
};

FileSystemListener::~FileSystemListener() = default;
void FileSystemListener::onScanBegin(FileSystemObserver& /*observer*/) {}
void FileSystemListener::onScanEnd(FileSystemObserver& /*observer*/) {}
void FileSystemListener::onScanAborted(FileSystemObserver& /*observer*/) {}
void FileSystemListener::onFileAdded(const PathEntry& /*entry*/) {}
void FileSystemListener::onFileRemoved(const PathEntry& /*entry*/) {}
void FileSystemListener::onFileModified(const PathEntry& /*before*/, const PathEntry& /*after*/) {}
void FileSystemListener::onPathError(const std::string& /*path*/, const std::error_code& /*error*/) {}
void FileSystemListener::onPathSkipped(const std::string& /*path*/, const std::error_code& /*error*/) {}
void FileSystemListener::onScanFailed(FileSystemObserver& /*observer*/, const std::error_code& /*error*/) {}

PathRecorder::~PathRecorder() = default;

bool PathRecorder::recordWalked(const WalkedEntry& entry) { return record(PathEntry(entry.path, entry.native)); }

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

bool FileSystemObserver::scan(PathRecorder& recorder) { return walk(recorder.notify != 0, &recorder); }

void FileSystemObserver::observe() {
  try {
    walk(true, nullptr);
  } catch (const std::exception& error) {
    VELUN_LOG("---", debug) << "Error: " << error.what();
  }
}

void FileSystemObserver::skip(const std::string& path, const std::error_code& error, std::set<std::string>& skipped) {
  if (!skipped.insert(path).second) return;
  if (skippedBefore_.count(path) == 0) {
    VELUN_LOG("---", warning) << "Skipping " << path << ", which cannot be walked: " << error.message()
                              << "; nothing in it counts as removed";
  } else {
    VELUN_LOG("---", debug) << "Still skipping " << path << ": " << error.message();
  }
  tell([&path, &error](FileSystemListener& l) { l.onPathSkipped(path, error); });
}

bool FileSystemObserver::walk(bool notify, PathRecorder* recorder) {
  Snapshot fresh;
  std::set<std::string> skipped;
  std::unique_lock lock(mutex_);
  tell([this](FileSystemListener& l) { l.onScanBegin(*this); });

  const fs::path nativeRoot = win::toNativePath(root_);
  std::error_code error;
  const fs::file_status rootStatus = fs::status(nativeRoot, error);
  bool complete = rootStatus.type() == fs::file_type::directory;
  if (complete) {
    const WalkedEntry root{root_, nativeRoot, fs::file_type::directory, false};
    if (recorder != nullptr && !recorder->recordWalked(root)) return false;
    try {
      TreeWalk walk(*this, nativeRoot, skipped);
      walk.enter(root_, nativeRoot);
      if (!walkTree(walk, notify, recorder, fresh, skipped)) return false;
    } catch (const fs::filesystem_error& failure) {
      VELUN_LOG("---", error) << "Failed to monitor the directory: " << failure.code().message();
      complete = false;
      tell([this, &failure](FileSystemListener& l) { l.onScanFailed(*this, failure.code()); });
    }
  } else {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    tell([this, &error](FileSystemListener& l) { l.onPathError(root_, error); });
  }

  for (const auto& known : snapshot_) {
    if (fresh.count(known.first) != 0) continue;
    const bool unseen = !complete || std::any_of(skipped.begin(), skipped.end(), [&known](const std::string& part) {
                          return isWithin(known.first, part);
                        });
    if (unseen) {
      fresh.emplace(known.first, known.second);
    } else if (notify) {
      tell([&known](FileSystemListener& l) { l.onFileRemoved(known.second); });
    }
  }
  snapshot_ = std::move(fresh);
  skippedBefore_ = std::move(skipped);
  tell([this](FileSystemListener& l) { l.onScanEnd(*this); });
  return true;
}

bool FileSystemObserver::walkTree(TreeWalk& walk, bool notify, PathRecorder* recorder, Snapshot& fresh,
                                  std::set<std::string>& skipped) {
  fs::directory_entry entry;
  while (walk.next(entry)) {
    if (!isKeepWalking()) {
      tell([this](FileSystemListener& l) { l.onScanAborted(*this); });
      return false;
    }
    const fs::path& native = entry.path();
    const std::string path = entryPath(root_, walk.nativeRoot(), native);
    // The entry's own type comes with the listing; only a link's target is looked up.
    std::error_code error;
    const fs::file_type own = listedType(entry, error);
    const bool link = own == fs::file_type::symlink;
    const fs::file_type type = link && !error ? entry.status(error).type() : own;
    if (error && error != std::errc::no_such_file_or_directory) {
      skip(path, error, skipped);
      continue;
    }
    const bool directory = type == fs::file_type::directory && !link;
    if (!filter_->acceptEntry(path, type)) {
      if (directory && filter_->hasDirectoryWildcard()) walk.enter(path, native);
      continue;
    }
    if (recorder != nullptr) {
      if (!recorder->recordWalked(WalkedEntry{path, native, type, link})) return false;
    } else {
      noteEntry(path, native, notify, fresh);
    }
    if (directory) walk.enter(path, native);
  }
  return true;
}

void FileSystemObserver::noteEntry(const std::string& path, const fs::path& native, bool notify, Snapshot& fresh) {
  const auto inserted = fresh.emplace(path, PathEntry(path, native));
  if (!inserted.second || !notify) return;
  const PathEntry& added = inserted.first->second;
  const auto before = snapshot_.find(path);
  if (before == snapshot_.end()) {
    tell([&added](FileSystemListener& l) { l.onFileAdded(added); });
  } else if (changeMode_ == CHANGE_NEWER ? added.isNewerThan(before->second) : !before->second.equals(added)) {
    tell([&before, &added](FileSystemListener& l) { l.onFileModified(before->second, added); });
  }
}

}  // namespace Velun
