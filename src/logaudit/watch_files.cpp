#include "logaudit/watch_files.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "logaudit/filesystem/file_system_filter.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_match.h"
#include "settings/validators/number_validator.h"

namespace LogAudit {

namespace {

// How many files read to their end after leaving their path are remembered.
constexpr std::size_t kDrainedRemembered = 64;

// How far a file's creation time may lag the clock it was taken from (one tick of the system's
// coarse clock, on every system), in file-time units of 100 ns: 100 ms.
constexpr std::uint64_t kCreationStampLag = 1000000;

}  // namespace

// ---- WatchPath -------------------------------------------------------------------------------

WatchPath::WatchPath(const Velun::PathEntry& pathEntry, std::uint64_t readPosition)
    : entry(pathEntry), encoding(pathEntry.detectEncoding()), position(readPosition) {}

bool WatchPath::needsRead() {
  if (pending) return true;
  if (entry.refresh()) return true;
  const std::uint64_t size = entry.getSize();
  return size != 0 && size != Velun::PathEntry::NO_SIZE && position < size;
}

bool WatchPath::process(const Reader& reader) {
  if (needsRead()) {
    pending = true;
    pending = reader(shared_from_this());
  } else {
    pending = false;
  }
  return pending;
}

void WatchPath::adopt(WatchPath& other) {
  encoding = other.encoding;
  position = other.position;
  carried = std::move(other.carried);
  comments = other.comments;
  file = std::move(other.file);
  identity = other.identity;
  held = std::move(other.held);
  pending = true;
}

void WatchPath::restart() {
  file.close();
  identity.reset();
  held.reset();
  position = 0;
  carried.clear();
  comments = {};
  encoding = Velun::ENCODING_UNKNOWN;
  pending = false;
  entry = Velun::PathEntry(entry.getPath(), entry.getNativePath());
}

// ---- WatchFiles ------------------------------------------------------------------------------

WatchFiles::WatchFiles() = default;
WatchFiles::~WatchFiles() = default;

void WatchFiles::setDirective(std::shared_ptr<WatchDirective> directive) {
  dates_.reset();
  if (directive && (directive->getFeatures() & Velun::FileWatchDirective::DATED_FILES) != 0) {
    try {
      dates_ = std::make_unique<const Velun::FileNameDate>(directive->getFilePattern());
    } catch (const std::exception&) {
      // The follower's filter fails on the same pattern and reports it; the set is not used.
    }
  }
  directive_ = std::move(directive);
}

void WatchFiles::markStopped() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void WatchFiles::insert(const std::shared_ptr<WatchPath>& file, DailyRule rule) {
  const std::string directory = Velun::parentPath(file->path());
  auto found = files_.find(directory);
  if (found == files_.end()) {
    files_[directory].emplace(file->path(), file);
    return;
  }
  Directory& members = found->second;
  if (members.count(file->path()) != 0) return;
  if (dates_) {
    // A daily directory follows one file: a newer one takes over, the older is read to its end.
    for (const auto& [path, followed] : members) {
      if (!replaces(*file, *followed, rule)) return;
    }
    for (auto& [path, older] : members) retire(older);
    members.clear();
  }
  members.emplace(file->path(), file);
}

bool WatchFiles::replaces(const WatchPath& file, const WatchPath& followed, DailyRule rule) const {
  const auto day = dates_->of(file.path());
  const auto followedDay = dates_->of(followed.path());
  // Names whose day cannot be read (the filter accepted them, so that does not happen): the
  // later one found takes over.
  if (!day || !followedDay) return true;
  if (*day != *followedDay) return *day > *followedDay;
  return rule == DailyRule::SAME_DAY_OR_LATER;
}

void WatchFiles::retire(const std::shared_ptr<WatchPath>& file) {
  if (!file->file.isOpen() && !file->held) return;
  file->retired = true;
  retired_.push_back(file);
}

std::optional<std::uint64_t> WatchFiles::knownPosition(const std::string& path) {
  const auto identity = FollowedFile::identityOf(path);
  if (!identity) return std::nullopt;
  for (auto it = drained_.rbegin(); it != drained_.rend(); ++it) {
    if (it->first == *identity) return it->second;
  }
  return std::nullopt;
}

void WatchFiles::add(const Velun::PathEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto directory = files_.find(Velun::parentPath(entry.getPath()));
  if (directory != files_.end() && directory->second.count(entry.getPath()) != 0) return;
  auto file = std::make_shared<WatchPath>(entry, 0);
  // A followed file renamed to this path keeps its reading state: it is read on from where it
  // was, and its old path starts afresh with whatever file now has that name.
  if (const auto identity = FollowedFile::identityOf(entry.getPath())) {
    auto sameFile = [&](const std::shared_ptr<WatchPath>& other) {
      return other->file.isOpen() && other->identity == identity &&
             Velun::comparePaths(other->path(), entry.getPath()) != 0;
    };
    for (auto& [directory, members] : files_) {
      for (auto& [path, other] : members) {
        if (!sameFile(other)) continue;
        file->adopt(*other);
        other->restart();
        insert(file, DailyRule::SAME_DAY_OR_LATER);
        return;
      }
    }
    for (auto& other : retired_) {
      if (!sameFile(other)) continue;
      file->adopt(*other);
      other->finished = true;
      insert(file, DailyRule::SAME_DAY_OR_LATER);
      return;
    }
    if (const auto position = knownPosition(entry.getPath())) file->position = *position;
  }
  insert(file, DailyRule::SAME_DAY_OR_LATER);
}

void WatchFiles::remove(const Velun::PathEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto directory = files_.find(Velun::parentPath(entry.getPath()));
  if (directory == files_.end()) return;
  const auto file = directory->second.find(entry.getPath());
  if (file != directory->second.end()) {
    retire(file->second);
    directory->second.erase(file);
  }
  if (directory->second.empty()) files_.erase(directory);
}

void WatchFiles::sync(const std::vector<Velun::PathEntry>& entries, std::uint64_t walkBegan) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries) {
    const auto directory = files_.find(Velun::parentPath(entry.getPath()));
    if (directory != files_.end() && directory->second.count(entry.getPath()) != 0) continue;
    insert(std::make_shared<WatchPath>(entry, syncPosition(entry)), DailyRule::LATER_DAY);
  }
  std::set<std::string, Velun::PathLess> recorded;
  for (const auto& entry : entries) recorded.insert(entry.getPath());
  for (auto directory = files_.begin(); directory != files_.end();) {
    for (auto file = directory->second.begin(); file != directory->second.end();) {
      if (recorded.count(file->first) != 0) {
        ++file;
        continue;
      }
      retire(file->second);
      file = directory->second.erase(file);
    }
    directory = directory->second.empty() ? files_.erase(directory) : std::next(directory);
  }
  stopped_ = false;
  walkedAt_ = walkBegan;
}

std::uint64_t WatchFiles::syncPosition(const Velun::PathEntry& entry) const {
  const std::uint64_t size = entry.getSize() == Velun::PathEntry::NO_SIZE ? 0 : entry.getSize();
  if (!stopped_) return size;
  // After a stop: a file that the walks before it did not see was made since, and had the
  // module run on, a walk would have found it and read it whole. A file they saw and the set
  // did not take did not match the directive then (the edit that stopped the module widened
  // it): only what is written to it from now on is read.
  const auto identity = FollowedFile::identityOf(entry.getPath());
  if (!identity || walkedAt_ < kCreationStampLag || identity->creation + kCreationStampLag >= walkedAt_) return 0;
  return size;
}

void WatchFiles::walked(std::uint64_t began) {
  std::lock_guard lock(mutex_);
  // A stopped set's next walk is the recording walk of the restart, which `sync` takes.
  if (!stopped_) walkedAt_ = began;
}

std::vector<std::shared_ptr<WatchPath>> WatchFiles::selected(const Directory& directory, bool readOrder) const {
  std::vector<std::shared_ptr<WatchPath>> out;
  if (directory.empty() || !directive_) return out;
  const auto type = directive_->getWatchType();
  const auto count = Velun::parseUnsigned32(type.value);
  auto ascending = [&](std::size_t n) {
    for (auto it = directory.begin(); it != directory.end() && out.size() < n; ++it) out.push_back(it->second);
  };
  auto descending = [&](std::size_t n) {
    for (auto it = directory.rbegin(); it != directory.rend() && out.size() < n; ++it) out.push_back(it->second);
  };
  switch (type.code) {
    case WatchDirective::WATCH_ALL:
      ascending(directory.size());
      break;
    case WatchDirective::WATCH_LAST:
      descending(1);
      break;
    case WatchDirective::WATCH_FIRST:
      ascending(1);
      break;
    case WatchDirective::WATCH_FIRST_N:
      ascending(count ? *count : directory.size());
      break;
    case WatchDirective::WATCH_LAST_N:
      descending(count ? *count : directory.size());
      if (!readOrder) std::reverse(out.begin(), out.end());
      break;
    default:
      break;
  }
  return out;
}

bool WatchFiles::forEach(const WatchPath::Reader& reader) {
  std::lock_guard lock(mutex_);
  auto noteDrained = [this](WatchPath& file) {
    if (!file.drained) return;
    drained_.push_back(*file.drained);
    if (drained_.size() > kDrainedRemembered) drained_.erase(drained_.begin());
    file.drained.reset();
  };
  bool result = false;
  for (auto it = retired_.begin(); it != retired_.end();) {
    const auto file = *it;
    file->pending = true;
    const bool more = file->finished ? false : file->process(reader);
    noteDrained(*file);
    if (file->finished) {
      it = retired_.erase(it);
    } else {
      result = result || more;
      ++it;
    }
  }
  for (auto& [path, directory] : files_) {
    for (const auto& file : selected(directory, true)) {
      if (file->process(reader)) result = true;
      noteDrained(*file);
    }
  }
  return result;
}

std::string WatchFiles::describe() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [path, directory] : files_) {
    for (const auto& file : selected(directory, false)) out += file->path() + ",";
  }
  return out;
}

}  // namespace LogAudit
