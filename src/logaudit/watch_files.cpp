#include "logaudit/watch_files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

#include <boost/algorithm/string/predicate.hpp>

#include "filewalk/file_system_filter.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_match.h"
#include "base/logging.h"
#include "settings/validators/number_validator.h"

namespace LogAudit {

namespace {

// How many files read to their end after leaving their path are remembered.
constexpr std::size_t kDrainedRemembered = 64;

// How far a file's creation time may lag the clock it was taken from (one tick of the system's
// coarse clock, on every system), in file-time units of 100 ns: 100 ms.
constexpr std::uint64_t kCreationStampLag = 1000000;

// How many names a walk found gone are remembered with the file they last had.
constexpr std::size_t kDepartedRemembered = 64;

// How long a chain of generations (a file, the one renamed to its name, ...) is followed at most.
constexpr int kGenerationDepth = 16;

}  // namespace

// ---- WatchPath -------------------------------------------------------------------------------

WatchPath::WatchPath(const Velun::PathEntry& pathEntry, std::uint64_t readPosition)
    : entry(pathEntry), encoding(pathEntry.detectEncoding()), position(readPosition) {}

bool WatchPath::needsRead() {
  if (pending || held) return true;
  if (entry.refresh()) return true;
  const std::uint64_t size = entry.getSize();
  if (file.isOpen() && (gone || entry.getError() || size == Velun::PathEntry::NO_SIZE)) {
    // The name leads nowhere: only the open file tells what is left of it.
    const auto open = file.size();
    return open && position < *open;
  }
  return size != 0 && size != Velun::PathEntry::NO_SIZE && position < size;
}

bool WatchPath::open(win::DWORD& error) {
  if (!file.open(path(), error)) return false;
  const FileIdentity opened = file.identity();
  if (identity && *identity != opened) {
    // Another file took the name while none was open: the position was the old file's.
    position = 0;
    carried.clear();
    tail.clear();
    comments = {};
    encoding = Velun::ENCODING_UNKNOWN;
  }
  identity = opened;
  gone = false;
  synced = false;
  if (encoding == Velun::ENCODING_UNKNOWN && position == 0) detectEncoding();
  return true;
}

void WatchPath::detectEncoding() {
  std::string head;
  if (file.read(0, 4, head) && head.size() == 4) {
    unsigned char bytes[4];
    std::memcpy(bytes, head.data(), 4);
    encoding = Velun::encodingOfBytes(bytes);
  }
}

void WatchPath::adopt(WatchPath& other) {
  encoding = other.encoding;
  position = other.position;
  carried = std::move(other.carried);
  tail = std::move(other.tail);
  comments = other.comments;
  file = std::move(other.file);
  identity = other.identity;
  held = std::move(other.held);
  heldTail = std::move(other.heldTail);
  gone = false;
  pending = true;
  for (auto& older : other.before) before.push_back(std::move(older));
  other.before.clear();
}

void WatchPath::keepTail() {
  tail.clear();
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(position, TAIL_SIZE));
  // A file that no longer reaches the position keeps no tail: its first read finds it truncated.
  if (length != 0 && (!file.read(position - length, length, tail) || tail.size() != length)) tail.clear();
}

void WatchPath::restart() {
  file.close();
  identity.reset();
  held.reset();
  heldTail.clear();
  position = 0;
  carried.clear();
  tail.clear();
  comments = {};
  encoding = Velun::ENCODING_UNKNOWN;
  pending = false;
  gone = false;
  synced = false;
  before.clear();
  entry = Velun::PathEntry(entry.getPath(), entry.getNativePath());
}

// ---- WatchFiles ------------------------------------------------------------------------------

WatchFiles::WatchFiles() = default;

WatchFiles::~WatchFiles() {
  std::vector<std::shared_ptr<WatchPath>> all;
  forAll([&all](const std::shared_ptr<WatchPath>& file) { all.push_back(file); });
  for (const auto& file : all) {
    if (file->finished || unsaid_) continue;
    if (file->held && file->held->queued() != 0) {
      VELUN_LOG("---", warning) << "Log file " << file->path() << ": " << file->held->queued()
                                << " message(s) that full queues refused were not sent";
    }
    if (file->file.isOpen()) {
      sayUnread(*file);
    } else {
      sayUnopened(*file);
    }
  }
  // A refused hand-over refers to its file: the pair would outlive the set.
  for (const auto& file : all) {
    file->held.reset();
    file->before.clear();
  }
}

// The next start picks a file up at its end: what was not read now never will be. A member whose
// name left its file since the last read (while nothing was read, all destinations away) is
// said as the file that left, and the file that took the name, which the set has not met, with
// all it holds.
void WatchFiles::sayUnread(const WatchPath& file) {
  bool left = file.retired || file.gone;
  std::optional<std::uint64_t> successor;
  if (!left) {
    const auto now = FollowedFile::identityOf(file.path());
    left = !now || !(*now == file.file.identity());
    if (now && left) {
      const Velun::PathEntry entry(file.path(), file.entry.getNativePath());
      if (entry.getSize() != Velun::PathEntry::NO_SIZE && entry.getSize() != 0) successor = entry.getSize();
    }
  }
  // What the refused messages were read from is counted with them.
  const std::uint64_t read = file.position + (file.held ? file.held->result().bytesRead : 0);
  const auto size = file.file.size();
  if (size && *size > read) {
    if (left) {
      VELUN_LOG("---", warning) << "Log file " << file.path() << " was renamed away or deleted and is given up with "
                                << *size - read << " byte(s) not read";
    } else {
      VELUN_LOG("---", warning) << "Log file " << file.path() << " is given up with " << *size - read
                                << " byte(s) not read";
    }
  }
  if (successor) {
    VELUN_LOG("---", warning) << "Log file " << file.path() << ", made again since, is given up with " << *successor
                              << " byte(s) not read";
  }
}

// A followed file the set could not open (its writer holds it without read sharing): what it
// holds past the position is lost all the same, and said so, with the size its name shows now.
void WatchFiles::sayUnopened(const WatchPath& file) {
  if (file.retired || file.gone || file.identity) return;
  const Velun::PathEntry now(file.path(), file.entry.getNativePath());
  if (now.getSize() == Velun::PathEntry::NO_SIZE || now.getSize() <= file.position) return;
  VELUN_LOG("---", warning) << "Log file " << file.path() << " could not be opened and is given up with "
                            << now.getSize() - file.position << " byte(s) not read";
}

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

template <typename Visit>
void WatchFiles::forAll(Visit visit) {
  for (const auto& [directory, members] : files_) {
    for (const auto& [path, file] : members) visit(file);
  }
  for (const auto& file : retired_) visit(file);
}

bool WatchFiles::insert(const std::shared_ptr<WatchPath>& file, DailyRule rule) {
  const std::string directory = Velun::parentPath(file->path());
  auto found = files_.find(directory);
  if (found == files_.end()) {
    files_[directory].emplace(file->path(), file);
    return true;
  }
  Directory& members = found->second;
  if (members.count(file->path()) != 0) return false;
  if (dates_) {
    // A daily directory follows one file: a newer one takes over after the older is read to its
    // end.
    for (const auto& [path, followed] : members) {
      if (!replaces(*file, *followed, rule)) return false;
    }
    for (auto& [path, older] : members) {
      if (retire(older)) file->before.push_back(older);
    }
    members.clear();
  }
  members.emplace(file->path(), file);
  return true;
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

bool WatchFiles::retire(const std::shared_ptr<WatchPath>& file) {
  if (!file->file.isOpen() && !file->held) {
    // Nothing left to read; whoever waited for it goes on.
    file->finished = true;
    return false;
  }
  file->retired = true;
  retired_.push_back(file);
  return true;
}

std::optional<std::uint64_t> WatchFiles::knownPosition(const FileIdentity& identity) const {
  for (auto it = drained_.rbegin(); it != drained_.rend(); ++it) {
    if (it->first == identity) return it->second;
  }
  return std::nullopt;
}

void WatchFiles::relink(const std::shared_ptr<WatchPath>& from, const std::shared_ptr<WatchPath>& to) {
  forAll([&](const std::shared_ptr<WatchPath>& file) {
    for (auto& older : file->before) {
      if (older == from) older = to;
    }
  });
  for (auto& departed : departed_) {
    if (departed.second == from) departed.second = to;
  }
  std::erase_if(to->before, [&](const std::shared_ptr<WatchPath>& older) { return older == to || older == from; });
}

bool WatchFiles::claim(const std::shared_ptr<WatchPath>& member, int depth) {
  const auto previous = member->identity;
  // A file the set found under its name when it synchronised with a walk was there before any
  // rotation the set saw: no other followed name led to it.
  const bool mayBeRenamed = !member->synced;
  win::DWORD error = 0;
  if (!member->open(error)) return false;
  const FileIdentity now = *member->identity;
  if (!previous && member->unmetSince != 0) meetAfterSetUp(member);
  if (previous && *previous == now) return true;
  std::shared_ptr<WatchPath> holder;
  if (mayBeRenamed && depth < kGenerationDepth) {
    const auto [first, last] = opened_.equal_range(now.index);
    for (auto it = first; it != last && !holder; ++it) {
      auto other = it->second.lock();
      if (other && other != member && !other->finished && other->file.isOpen() && other->identity == now) {
        holder = std::move(other);
      }
    }
  }
  opened_.emplace(now.index, member);
  // A followed name that still leads to the file (a second link to it) keeps it.
  if (holder && !holder->retired && FollowedFile::identityOf(holder->path()) == now) holder.reset();
  if (!holder) {
    if (mayBeRenamed && member->position == 0) {
      if (const auto position = knownPosition(now)) member->position = *position;
    }
    return true;
  }
  // The file was renamed to this name from another one the set follows: it is read on from where
  // that one stood.
  member->file.close();
  member->adopt(*holder);
  relink(holder, member);
  if (holder->retired) {
    holder->finished = true;
    return true;
  }
  // The other name leads to another file now, if any, which comes after this one.
  holder->restart();
  holder->before.push_back(member);
  claim(holder, depth + 1);
  return true;
}

void WatchFiles::meetAfterSetUp(const std::shared_ptr<WatchPath>& member) {
  const std::uint64_t walked = member->unmetSince;
  member->unmetSince = 0;
  // Made before the walk began: the file the walk saw, read on from where it stood.
  if (member->identity->creation + kCreationStampLag < walked) return;
  const std::uint64_t position = member->position;
  member->position = 0;
  member->carried.clear();
  member->tail.clear();
  member->comments = {};
  member->encoding = Velun::ENCODING_UNKNOWN;
  member->detectEncoding();
  if (auto older = walkedFileMoved(*member, walked, position)) {
    retired_.push_back(older);
    member->before.push_back(std::move(older));
    return;
  }
  VELUN_LOG("---", warning) << "Log file " << member->path()
                            << " was replaced before it could be opened: the file it named at the set-up cannot be "
                               "found and is given up with what was written to it after its first "
                            << position << " byte(s)";
}

std::shared_ptr<WatchPath> WatchFiles::walkedFileMoved(const WatchPath& member, std::uint64_t walked,
                                                       std::uint64_t position) const {
  // Seconds since 1970 of the walk's file time, a second early: write times are kept in seconds.
  constexpr std::uint64_t kFileTimeTo1970 = 116444736000000000ULL;
  const auto walkedSecond = static_cast<std::int64_t>((walked - std::min(walked, kFileTimeTo1970)) / 10000000) - 1;
  // A folder of a few files is looked through; one of thousands is not guessed at.
  constexpr std::size_t kLookedAt = 256;
  std::error_code error;
  const std::filesystem::path folder = member.entry.getNativePath().parent_path();
  // A rotated name keeps the name's stem ("app" of app.log: app.log.1, app.1.log, app-2026.log);
  // another application's log in the folder is no candidate.
  const std::string ownName = member.entry.getNativePath().filename().string();
  const std::string stem = ownName.substr(0, ownName.find('.'));
  std::shared_ptr<WatchPath> found;
  std::size_t looked = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    if (++looked > kLookedAt) return nullptr;
    std::error_code kind;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(kind) || name == ownName || !boost::algorithm::istarts_with(name, stem)) continue;
    const Velun::PathEntry entry(Velun::joinPath(Velun::parentPath(member.path()), name), it->path());
    if (entry.getSize() == Velun::PathEntry::NO_SIZE || entry.getSize() < position ||
        entry.getLastWriteTime() < walkedSecond) {
      continue;
    }
    const auto identity = FollowedFile::identityOf(entry.getPath());
    if (!identity || *identity == *member.identity || identity->creation + kCreationStampLag >= walked) continue;
    if (found) return nullptr;
    found = std::make_shared<WatchPath>(entry, position);
    win::DWORD openError = 0;
    if (!found->open(openError) || found->identity != identity) return nullptr;
    found->retired = true;
  }
  return found;
}

bool WatchFiles::claimMember(const std::shared_ptr<WatchPath>& member) {
  if (!claim(member)) return false;
  // Opened through the handle held on the file its writer shared none of: the file the set met,
  // which may have left its name since.
  if (member->file.reopened()) lookAgain(member);
  return true;
}

void WatchFiles::succeed(const std::shared_ptr<WatchPath>& member) {
  const auto directory = files_.find(Velun::parentPath(member->path()));
  if (directory == files_.end()) return;
  const auto slot = directory->second.find(member->path());
  if (slot == directory->second.end() || slot->second != member) return;
  retire(member);
  auto next = std::make_shared<WatchPath>(Velun::PathEntry(member->path(), member->entry.getNativePath()), 0);
  next->before.push_back(member);
  slot->second = next;
  claim(next);
}

bool WatchFiles::caughtUp(const WatchPath& file, int depth) {
  if (file.finished || depth > kGenerationDepth) return true;
  if (file.retired || file.held || file.pending) return false;
  if (file.file.isOpen()) {
    const auto size = file.file.size();
    if (size && file.position < *size) return false;
  }
  return std::all_of(file.before.begin(), file.before.end(),
                     [depth](const std::shared_ptr<WatchPath>& older) { return caughtUp(*older, depth + 1); });
}

void WatchFiles::add(const Velun::PathEntry& entry) {
  std::lock_guard lock(mutex_);
  follow(entry);
}

void WatchFiles::follow(const Velun::PathEntry& entry) {
  std::erase_if(vacated_, [&entry](const Vacancy& vacancy) {
    return Velun::comparePaths(vacancy.entry.getPath(), entry.getPath()) == 0;
  });
  const auto directory = files_.find(Velun::parentPath(entry.getPath()));
  if (directory != files_.end()) {
    const auto followed = directory->second.find(entry.getPath());
    if (followed != directory->second.end()) {
      // A name the set follows that a walk found again after missing it: the file it leads to
      // now may live shorter than the time to the next poll, so it is held open at once.
      lookAgain(followed->second);
      return;
    }
  }
  auto file = std::make_shared<WatchPath>(entry, 0);
  // The name was deleted (or renamed away) and made again: its older files come first.
  auto isThisName = [&entry](const auto& departed) { return Velun::comparePaths(departed.first, entry.getPath()) == 0; };
  for (const auto& departed : departed_) {
    if (isThisName(departed) && !caughtUp(*departed.second)) file->before.push_back(departed.second);
  }
  if (!insert(file, DailyRule::SAME_DAY_OR_LATER)) return;
  std::erase_if(departed_, isThisName);
  // Held open from now on, so that it is read whatever happens to its name; a followed file
  // renamed to this name is read on from where it was.
  claim(file);
}

void WatchFiles::refill() {
  const auto vacated = vacated_;
  for (const auto& vacancy : vacated) {
    if (FollowedFile::identityOf(vacancy.entry.getPath())) {
      follow(Velun::PathEntry(vacancy.entry.getPath(), vacancy.entry.getNativePath()));
    }
  }
}

void WatchFiles::walkEnded() {
  std::lock_guard lock(mutex_);
  ++walks_;
  std::erase_if(vacated_, [this](const Vacancy& vacancy) { return vacancy.walk + 1 < walks_; });
  std::erase_if(departed_, [](const auto& departed) { return caughtUp(*departed.second); });
  std::erase_if(opened_, [](const auto& entry) {
    const auto file = entry.second.lock();
    return !file || file->finished || !file->file.isOpen() || !file->identity || file->identity->index != entry.first;
  });
}

void WatchFiles::remove(const Velun::PathEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto directory = files_.find(Velun::parentPath(entry.getPath()));
  if (directory == files_.end()) return;
  const auto found = directory->second.find(entry.getPath());
  if (found != directory->second.end()) {
    const auto file = found->second;
    directory->second.erase(found);
    vacated_.push_back({Velun::PathEntry(file->path(), file->entry.getNativePath()), walks_});
    // What a file that takes the name later is read after: this one, or, when it had nothing of
    // its own yet, the older ones it waited for.
    std::vector<std::shared_ptr<WatchPath>> last = file->before;
    if (retire(file)) {
      last = {file};
    } else if (!file->identity) {
      const std::uint64_t size = file->entry.getSize();
      if (size != Velun::PathEntry::NO_SIZE && size > file->position) {
        VELUN_LOG("---", warning) << "Log file " << file->path() << " was removed before it could be opened: "
                                  << size - file->position << " byte(s) not read";
      }
    }
    for (const auto& generation : last) {
      if (caughtUp(*generation)) continue;
      if (departed_.size() >= kDepartedRemembered) departed_.erase(departed_.begin());
      departed_.emplace_back(file->path(), generation);
    }
  }
  if (directory->second.empty()) files_.erase(directory);
}

void WatchFiles::sync(const std::vector<Velun::PathEntry>& entries, std::uint64_t walkBegan) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries) {
    const auto directory = files_.find(Velun::parentPath(entry.getPath()));
    if (directory != files_.end() && directory->second.count(entry.getPath()) != 0) continue;
    auto file = std::make_shared<WatchPath>(entry, syncPosition(entry));
    file->synced = true;
    if (insert(file, DailyRule::LATER_DAY)) hold(file, walkBegan);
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

void WatchFiles::hold(const std::shared_ptr<WatchPath>& file, std::uint64_t walkBegan) {
  // Held open from the set-up on, as every file the set knows: a file renamed away or deleted in
  // the seconds before the first poll is read to its end, and the file that takes its name after
  // it from its start. Opened by name only at the first poll, the new file would be read from the
  // old one's position and the old one never met.
  if (!claim(file)) {
    // Not even its facts could be had: the first open tells the walked file from a new one.
    if (!file->file.isHeld() && file->position != 0) file->unmetSince = walkBegan;
    return;
  }
  // The name leads to a file smaller than the walk saw: made or emptied since, so all it holds
  // came after the walk.
  const auto size = file->file.size();
  if (size && *size < file->position) file->position = 0;
  // What lies before the position now, as a read would have left it: a file copied and truncated
  // before the first read, and grown past the position again by then, is told by it and read
  // from its start instead of from the middle of its new lines.
  file->keepTail();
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
  ++pass_;
  bool more = false;
  if (!vacated_.empty()) refill();
  // Visits may retire more files: those wait for the next pass.
  const auto retired = retired_;
  for (const auto& file : retired) visit(file, reader, more);
  for (auto& [path, directory] : files_) {
    for (const auto& file : selected(directory, true)) visit(file, reader, more);
  }
  std::erase_if(retired_, [](const std::shared_ptr<WatchPath>& file) { return file->finished; });
  return more;
}

void WatchFiles::visit(const std::shared_ptr<WatchPath>& file, const WatchPath::Reader& reader, bool& more) {
  if (file->visited == pass_ || file->finished) return;
  file->visited = pass_;
  if (!file->before.empty()) {
    // The older generations first, whether or not the directive selects their names. A link
    // back to a file whose turn this is would hold both forever: it is dropped.
    file->visiting = true;
    std::erase_if(file->before, [](const std::shared_ptr<WatchPath>& generation) { return generation->visiting; });
    const auto older = file->before;
    for (const auto& generation : older) visit(generation, reader, more);
    file->visiting = false;
    std::erase_if(file->before, [](const std::shared_ptr<WatchPath>& generation) { return caughtUp(*generation); });
    if (!file->before.empty()) {
      if (!file->retired) keepWaiting(file);
      return;
    }
  }
  if (file->retired) {
    file->pending = true;
    read(file, reader, more);
    return;
  }
  visitMember(file, reader, more);
}

void WatchFiles::visitMember(const std::shared_ptr<WatchPath>& file, const WatchPath::Reader& reader, bool& more) {
  // Held open from the first pass on: a file emptied of news can still be renamed away with
  // lines written just before.
  bool opened = false;
  if (!file->file.isOpen() && !file->openFailed) opened = claimMember(file);
  if (!file->needsRead()) {
    file->pending = false;
    return;
  }
  if (!file->file.isOpen()) {
    opened = claimMember(file);
    if (!opened) {
      // Logged once for as long as the file stays unreadable.
      if (!file->openFailed) VELUN_LOG("---", error) << "Failed to open file: " << file->path();
      file->openFailed = true;
      return;
    }
  }
  if (opened) {
    file->openFailed = false;
  } else {
    // Whether the name still leads to the open file: a file renamed away or deleted is read to
    // its end, and the one that took its name after it.
    const auto now = FollowedFile::identityOf(file->path());
    if (!now) {
      file->gone = true;
    } else if (*now == file->file.identity()) {
      file->gone = false;
    } else {
      succeed(file);
    }
  }
  // A file taken over from another name brings the older generations that one still waited for.
  std::erase_if(file->before, [](const std::shared_ptr<WatchPath>& generation) { return caughtUp(*generation); });
  if (!file->before.empty()) return;
  read(file, reader, more);
}

void WatchFiles::holdNames() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<WatchPath>> members;
  forAll([&members](const std::shared_ptr<WatchPath>& file) {
    if (!file->retired) members.push_back(file);
  });
  for (const auto& member : members) lookAgain(member);
}

void WatchFiles::keepWaiting(const std::shared_ptr<WatchPath>& member) {
  if (member->file.isOpen() && !member->entry.refresh()) return;
  lookAgain(member);
}

void WatchFiles::lookAgain(const std::shared_ptr<WatchPath>& member) {
  if (!member->file.isOpen()) {
    if (!member->openFailed) claimMember(member);
    return;
  }
  const auto now = FollowedFile::identityOf(member->path());
  if (!now) {
    member->gone = true;
  } else if (*now != member->file.identity()) {
    succeed(member);
  }
}

void WatchFiles::read(const std::shared_ptr<WatchPath>& file, const WatchPath::Reader& reader, bool& more) {
  file->pending = true;
  file->pending = reader(file);
  if (file->drained) {
    drained_.push_back(*file->drained);
    if (drained_.size() > kDrainedRemembered) drained_.erase(drained_.begin());
    file->drained.reset();
  }
  if (file->pending && !file->finished) more = true;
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
