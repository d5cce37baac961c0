#include "logaudit/watch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>

#include <boost/regex.hpp>

#include "filewalk/file_system_filter.h"
#include "logaudit/ncr.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_match.h"
#include "logaudit/xml_match.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace LogAudit {

namespace fs = std::filesystem;

namespace {

// The separator pattern of the separator line type: the tokens of the line value (cut at ";"
// and blanks), each a regular-expression fragment, as alternatives of one group.
std::string separatorPattern(const std::string& lineValue) {
  std::string alternatives;
  std::string token;
  auto flush = [&] {
    if (token.empty()) return;
    if (!alternatives.empty()) alternatives += '|';
    alternatives += token;
    token.clear();
  };
  for (char c : lineValue) {
    if (c == ';' || c == ' ') {
      flush();
    } else {
      token += c;
    }
  }
  flush();
  return "(" + alternatives + ")";
}

}  // namespace

// ---- WatchErrors, PathRecorder, stripComments ------------------------------------------------

WatchErrors::WatchErrors(std::shared_ptr<WatchDirective> directive) : directive_(std::move(directive)) {}

void WatchErrors::beginWalk() {
  std::lock_guard lock(mutex_);
  walking_.clear();
}

void WatchErrors::add(const std::string& path, const std::error_code& error) {
  std::lock_guard lock(mutex_);
  walking_.emplace_back(path, error);
}

void WatchErrors::endWalk() {
  std::lock_guard lock(mutex_);
  shown_.swap(walking_);
  walking_.clear();
}

std::string WatchErrors::text() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [path, error] : shown_) out += path + ": " + error.message() + ",";
  return out;
}

bool PathRecorder::record(const Velun::PathEntry& entry) {
  if (entry.isRegularFile()) entries.push_back(entry);
  return true;
}

void stripComments(std::string& data, CommentState& state) {
  if (data.empty()) return;
  // Without a "#" and inside a kept line, nothing changes.
  if (state.keep && std::memchr(data.data(), '#', data.size()) == nullptr) {
    state.last = static_cast<unsigned char>(data.back());
    return;
  }
  std::size_t out = 0;
  for (const char c : data) {
    if (c == '\n') {
      if (state.keep) data[out++] = c;
      state.keep = true;
    } else if (c == '#' && (state.last == '\n' || state.last < 0)) {
      state.keep = false;
    } else if (state.keep) {
      data[out++] = c;
    }
    state.last = static_cast<unsigned char>(c);
  }
  data.resize(out);
}

// ---- Watch -----------------------------------------------------------------------------------

Watch::Watch(std::shared_ptr<WatchFiles> files, MessageCallback callback, std::uint32_t maxMessageSize,
             std::uint8_t changeMode)
    : maxMessageSize_(maxMessageSize),
      changeMode_(changeMode),
      files_(std::move(files)),
      callback_(std::move(callback)) {}

Watch::~Watch() = default;

bool Watch::init(const std::shared_ptr<WatchDirective>& directive) {
  try {
    resetFilter();
    std::string lineEnd = LineEndPattern::DEFAULT;
    const auto lineType = directive->getLineType();
    if (lineType.code == WatchDirective::LINE_SEPARATOR) lineEnd = separatorPattern(lineType.value);
    // A line count that is no number must not stop the follower: one line per message.
    const auto lines = linesPerMessageOf(*directive);
    if (!lines) {
      VELUN_LOG("---", error) << "Invalid line count '" << lineType.value << "' for " << directive->getDirFilter()
                              << ": one line per message";
    }
    linesPerMessage_ = lines.value_or(1);

    const std::uint32_t features = directive->getFeatures();
    const int recursion = (features & Velun::FileWatchDirective::RECURSIVE) != 0 ? 1 : 0;
    const std::string root = directive->getRootPath();
    if ((features & Velun::FileWatchDirective::DATED_FILES) != 0) {
      scanFilter_ = std::make_shared<Velun::DateBasedFileSystemFilter>(root, directive->getDirPattern(),
                                                                       directive->getFilePattern(), recursion);
    } else {
      scanFilter_ = std::make_shared<Velun::RegularFileSystemFilter>(root, directive->getDirPattern(),
                                                                     directive->getFilePattern(), recursion, 0);
    }
    if ((features & Velun::FileWatchDirective::DIRECTORY_WILDCARD) != 0) scanFilter_->setDirectoryWildcard();
    lineEnd_ = std::make_shared<const LineEndPattern>(lineEnd);
    observer_ = std::make_shared<Velun::FileSystemObserver>(root, scanFilter_, changeMode_);
    errors_ = std::make_shared<WatchErrors>(directive);
    directive_ = directive;
    observer_->addListener(shared_from_this());
    PathRecorder recorder;
    const std::uint64_t began = FollowedFile::systemTime();
    observer_->scan(recorder);
    files_->sync(recorder.entries, began);
    if (rootMissing_) sayRootMissing(*directive);
    return true;
  } catch (const boost::regex_error& error) {
    VELUN_LOG("---", error) << "Failed to initialise watch filter: " << error.what();
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "Failed to create watch directive: " << error.what();
  }
  if (observer_) observer_->removeListener(shared_from_this());
  return false;
}

void Watch::setFilters(const Filters& filters) { filters_ = filters; }

bool Watch::poll() {
  const auto self = shared_from_this();
  const auto files = files_;
  if (!files) return false;
  return files->forEach([this](const std::shared_ptr<WatchPath>& file) { return readPath(file); });
}

void Watch::stop() {
  if (observer_) observer_->removeListener(shared_from_this());
  observer_.reset();
  files_.reset();
}

std::string Watch::getMatchingFilesText() { return files_ ? files_->describe() : std::string(); }

std::string Watch::getErrorsText() { return errors_ ? errors_->text() : std::string(); }

// ---- Walk reactions --------------------------------------------------------------------------

void Watch::onScanBegin(Velun::FileSystemObserver& /*observer*/) {
  changedFiles_ = 0;
  walkBegan_ = FollowedFile::systemTime();
  walkMissedPart_ = false;
  rootMissing_ = false;
  VELUN_LOG("---", debug) << "Beginning Change Scan for:" << (scanFilter_ ? scanFilter_->describe() : std::string());
  if (errors_) errors_->beginWalk();
  if (directive_ && directive_->isSingleFile()) {
    checkPath(Velun::joinPath(directive_->getDirFilter(), directive_->getFileFilter()));
  }
}

void Watch::onScanEnd(Velun::FileSystemObserver& /*observer*/) {
  VELUN_LOG("---", debug) << "Scan Finished: " << changedFiles_.load() << " Files modified";
  // The files of a whole walk are in the set now: at a restart, a file older than this walk
  // that the set does not hold did not match the directive.
  if (files_ && !walkMissedPart_) files_->walked(walkBegan_);
  if (files_ && holdsNames_) files_->holdNames();
  if (files_) files_->walkEnded();
  if (errors_) errors_->endWalk();
}

void Watch::onScanFailed(Velun::FileSystemObserver& /*observer*/, const std::error_code& /*error*/) {
  walkMissedPart_ = true;
}

void Watch::onFileAdded(const Velun::PathEntry& entry) {
  if (files_ && entry.isRegularFile()) files_->add(entry);
}

void Watch::onFileRemoved(const Velun::PathEntry& entry) {
  if (files_) files_->remove(Velun::PathEntry(entry.getPath(), entry.getNativePath()));
}

void Watch::onPathError(const std::string& path, const std::error_code& error) {
  walkMissedPart_ = true;
  rootMissing_ = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
  if (errors_) errors_->add(path, error);
  if (files_) files_->remove(Velun::PathEntry(path));
}

void Watch::sayRootMissing(const WatchDirective& directive) const {
  // No mistake: a folder may be made after the agent starts (an application installed later).
  const std::string named = directive.settingKey.empty() ? "Log directive " + directive.uuid : directive.settingKey;
  VELUN_LOG("---", info) << named << " : the folder \"" << directive.getRootPath()
                         << "\" does not exist (yet); the directive reads the files it selects once the folder appears";
}

void Watch::checkPath(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(win::toNativePath(path), error);
  if (status.type() == fs::file_type::not_found) {
    errors_->add(path, std::error_code());
  } else if (error) {
    errors_->add(path, error);
  }
}

// ---- Reading ---------------------------------------------------------------------------------

bool Watch::readPath(const std::shared_ptr<WatchPath>& file) {
  if (file->held) {
    const boost::logic::tribool answer = callback_(file->held);
    if (!answer) return false;
    file->carried = file->held->result().carried;
    file->position += file->held->result().bytesRead;
    file->tail = std::move(file->heldTail);
    file->held.reset();
    file->heldTail.clear();
    if (boost::logic::indeterminate(answer)) return false;
  }
  VELUN_LOG("---", debug) << "File Changed: " << file->path();
  ++changedFiles_;
  if (!file->file.isOpen()) {
    // The set opens what it follows; a retired file without one has nothing left.
    if (file->retired) file->finished = true;
    return false;
  }
  // A file that left its name is read to its end, its last line too.
  const bool draining = file->retired || file->gone;
  Chunk chunk;
  if (!readChunk(*file, chunk)) return false;
  if (chunk.bytesRead == 0) {
    if (!draining) return false;
    if (file->carried.empty()) return endDrain(*file);
  }
  return split(file, chunk, draining && !chunk.more);
}

bool Watch::readChunk(WatchPath& file, Chunk& chunk) {
  const auto size = file.file.size();
  if (!size) {
    if (!file.openFailed) VELUN_LOG("---", error) << "Failed to read file: " << file.path();
    file.openFailed = true;
    return false;
  }
  if (file.position > *size || !holdsWhatWasRead(file)) {
    // Truncated, or written anew in place (copied and truncated, and grown again): what was
    // carried belonged to the content that is gone.
    VELUN_LOG("---", info) << "Log file " << file.path() << " was truncated or written anew: read again from its start";
    file.position = 0;
    file.carried.clear();
    file.tail.clear();
    file.comments = {};
  }
  std::uint64_t amount = *size - file.position;
  file.unread = amount;
  if (amount > READ_CHUNK) {
    amount = READ_CHUNK;
    chunk.more = true;
  }
  if (amount != 0 && !file.file.read(file.position, static_cast<std::size_t>(amount), chunk.data)) {
    if (!file.openFailed) VELUN_LOG("---", error) << "Failed to read file: " << file.path();
    file.openFailed = true;
    return false;
  }
  file.openFailed = false;
  chunk.bytesRead = chunk.data.size();
  // The last bytes before the position that this chunk moves to, taken before comments go.
  if (chunk.data.size() >= WatchPath::TAIL_SIZE) {
    chunk.tail.assign(chunk.data, chunk.data.size() - WatchPath::TAIL_SIZE, WatchPath::TAIL_SIZE);
  } else {
    const std::size_t kept = std::min(file.tail.size(), WatchPath::TAIL_SIZE - chunk.data.size());
    chunk.tail.assign(file.tail, file.tail.size() - kept, kept);
    chunk.tail += chunk.data;
  }
  if ((directive_->getFeatures() & Velun::FileWatchDirective::KEEP_COMMENTS) == 0) {
    stripComments(chunk.data, file.comments);
  }
  return true;
}

bool Watch::holdsWhatWasRead(WatchPath& file) {
  if (file.tail.empty() || file.tail.size() > file.position) return true;
  std::string now;
  // A file that cannot be read here fails the read that follows, which says so.
  if (!file.file.read(file.position - file.tail.size(), file.tail.size(), now)) return true;
  return now == file.tail;
}

bool Watch::split(const std::shared_ptr<WatchPath>& file, Chunk& chunk, bool final) {
  auto commit = [&file, &chunk](const MatchResult& result) {
    file->carried = result.carried;
    file->position += result.bytesRead;
    file->tail = std::move(chunk.tail);
  };
  // Read on at once after a step of a file being drained, so it is left as soon as it is done.
  const bool more = chunk.more || final;
  if (chunk.data.empty() && !(final && !file->carried.empty())) {
    // Nothing but comment lines: they are consumed.
    file->position += chunk.bytesRead;
    file->tail = std::move(chunk.tail);
    return more;
  }
  const auto match = makeMatch(file);
  match->setFinal(final);
  const MatchResult& result = match->process(chunk.data, chunk.bytesRead);
  if (result.messageCount == 0 || !match->applyFilters(filters_)) {
    commit(result);
    return more;
  }
  const boost::logic::tribool answer = callback_(match);
  if (answer) {
    commit(result);
    return more;
  }
  if (boost::logic::indeterminate(answer)) {
    commit(result);
    return false;
  }
  file->held = match;
  file->heldTail = std::move(chunk.tail);
  return false;
}

bool Watch::endDrain(WatchPath& file) {
  if (file.identity) file.drained = std::make_pair(*file.identity, file.position);
  file.file.close();
  // A retired file is done. A member whose name leads nowhere keeps its identity and position,
  // so the next open can tell whether the file that then has the name is another one.
  if (file.retired) file.finished = true;
  return false;
}

std::shared_ptr<WatchMatch> Watch::makeMatch(const std::shared_ptr<WatchPath>& file) const {
  if (directive_->getLogType().code == WatchDirective::LOG_TYPE_NCR) {
    if (file->encoding == Velun::ENCODING_UTF16LE || file->encoding == Velun::ENCODING_UTF16BE) {
      return std::make_shared<basic_xml_locale<char16_t>>(NCR::getTagName(), NCR::getMaxMessageSize(), directive_,
                                                          file, file->encoding == Velun::ENCODING_UTF16BE);
    }
    return std::make_shared<XMLMatchUTF8>(NCR::getTagName(), NCR::getMaxMessageSize(), directive_, file);
  }
  return std::make_shared<GenericMatch>(lineEnd_, maxMessageSize_, directive_, file, linesPerMessage_);
}

}  // namespace LogAudit
