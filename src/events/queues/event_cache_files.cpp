// The disk cache: every queue's unsent events written at shutdown and read back at start, the
// older shared file of earlier versions, and the removal of files no queue refers to.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/thread/locks.hpp>

#include "events/queues/cache_file.h"
#include "events/queues/cached_event.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"
#include "events/rendering/event_text.h"
#include "events/rendering/heartbeat_event.h"
#include "events/queues/queue.h"
#include "platform/common/private_file.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;
using cache_file::joinWindowsPath;
using cache_file::quote;

namespace {

constexpr const char* HEARTBEAT_KIND = "HeartBeat";

// What a queue's files are read with.
struct ReadContext {
  const Queue::NodeMap& legacyNodes;
  const std::string& host;
  const std::string& osName;
  const std::string& version;
  bool terminated;  // the queue's format ends its lines with a line end
};

std::shared_ptr<EventNode> referencedNode(const Queue::NodeMap& nodes, std::uint64_t sequence) {
  auto it = nodes.find(sequence);
  return it == nodes.end() ? nullptr : it->second;
}

// One line of a queue file of earlier versions: sequence "|" count "|" text; false when the
// line holds nothing that can be read.
bool readLegacyLine(std::string_view line, const ReadContext& context, std::vector<std::shared_ptr<EventNode>>& nodes) {
  const auto first = line.find('|');
  if (line.empty() || first == std::string_view::npos) return false;
  const auto second = line.find('|', first + 1);
  const auto sequence = cache_file::parseSigned(line.substr(0, first));
  const auto count = cache_file::parseSigned(
      second == std::string_view::npos ? line.substr(first + 1) : line.substr(first + 1, second - first - 1));
  if (!sequence || !count) return false;
  const std::string_view text = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
  if (text.empty()) {
    if (auto node = referencedNode(context.legacyNodes, *sequence)) nodes.push_back(std::move(node));
    return true;
  }
  auto event = std::make_shared<HeartBeatEvent>(context.host, HEARTBEAT_KIND, context.osName, context.version,
                                                std::string(text));
  auto node = std::make_shared<EventNode>(std::move(event), *sequence);
  node->count = *count;
  node->queued = 1;
  nodes.push_back(std::move(node));
  return true;
}

// One line of the current layout; false when the line holds nothing that can be read.
bool readCurrentLine(std::string_view text, const ReadContext& context, std::vector<std::shared_ptr<EventNode>>& nodes) {
  bool skip = false;
  auto line = cache_file::parseLine(text, skip);
  if (!line || skip) return false;
  // The line formats keep one event on one line, and the agent writes none with a line break in
  // it: one that an escape would bring back is not the agent's, and raw it would split the event
  // on the wire.
  if (context.terminated) neutraliseLineBreaks(line->text);
  if (line->reference) {
    if (auto node = referencedNode(context.legacyNodes, line->sequence)) nodes.push_back(std::move(node));
    return true;
  }
  auto event = std::make_shared<CachedEvent>(line->source, context.host, line->text, context.terminated);
  auto node = std::make_shared<EventNode>(std::move(event), line->sequence);
  node->count = line->count;
  node->queued = 1;
  nodes.push_back(std::move(node));
  return true;
}

// Calls visit with every line of the text, without its line end.
template <typename Visit>
void forEachLine(const std::string& text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    start = end + 1;
  }
}

enum class ReadResult { MISSING, READ, UNREADABLE, UNKNOWN_LAYOUT };

struct FileRead {
  ReadResult result = ReadResult::MISSING;
  std::size_t skipped = 0;
  std::string reason;  // why the file could not be read
};

FileRead readQueueFile(const fs::path& native, const ReadContext& context, std::vector<std::shared_ptr<EventNode>>& nodes) {
  FileRead read;
  std::string text;
  int error = 0;
  // A cache directory may be shared: a link planted under a cache file's name is not followed.
  if (!readWithoutFollowing(native, text, error)) {
    read.result = error == ENOENT ? ReadResult::MISSING : ReadResult::UNREADABLE;
    read.reason = std::error_code(error, std::generic_category()).message();
    return read;
  }
  read.result = ReadResult::READ;
  bool first = true;
  cache_file::Layout layout = cache_file::Layout::EARLIER;
  forEachLine(text, [&](std::string_view line) {
    if (read.result != ReadResult::READ) return;
    if (first) {
      first = false;
      layout = cache_file::layoutOf(line);
      if (layout == cache_file::Layout::UNKNOWN) {
        read.result = ReadResult::UNKNOWN_LAYOUT;
        read.reason = "its first line \"" + std::string(line) + "\" names a layout this agent cannot read";
        return;
      }
      if (layout == cache_file::Layout::CURRENT) return;
    }
    // The line naming the destination holds no event.
    if (layout == cache_file::Layout::CURRENT && line.substr(0, cache_file::DESTINATION_PREFIX.size()) ==
                                                     cache_file::DESTINATION_PREFIX) {
      return;
    }
    const bool taken = layout == cache_file::Layout::CURRENT ? readCurrentLine(line, context, nodes)
                                                             : readLegacyLine(line, context, nodes);
    if (!taken) ++read.skipped;
  });
  if (read.result != ReadResult::READ) nodes.clear();
  return read;
}

// Logs a file that could not be read and moves it out of the way, so that no later save
// replaces it and no stale-file removal deletes it: its events may still be recovered by hand.
void keepAside(const std::string& windowsPath, const std::string& what, const std::string& reason) {
  const fs::path aside = cache_file::setAside(win::toNativePath(windowsPath));
  if (aside.empty()) {
    VELUN_LOG("---", error) << what << quote(windowsPath) << " cannot be read (" << reason
                            << ") and could not be moved aside: " << std::strerror(errno);
    return;
  }
  VELUN_LOG("---", error) << what << quote(windowsPath) << " cannot be read (" << reason << "); kept as "
                          << quote(win::toWindowsPath(aside));
}

// What the disk cache could not keep: the events lost, and the event-log records among them that
// their reader reads again at the next start (its saved position lies before them).
struct Unsaved {
  std::size_t lost = 0;
  std::size_t readAgain = 0;
};

Unsaved unsavedOf(const std::vector<std::shared_ptr<EventNode>>& nodes, std::size_t from) {
  Unsaved unsaved;
  for (std::size_t i = from; i < nodes.size(); ++i) {
    const auto& node = *nodes[i];
    if (!node.event || node.count == cache_file::UNSAVED_COUNT) continue;
    ++(node.event->isReadAgainWhenUnsaved() ? unsaved.readAgain : unsaved.lost);
  }
  return unsaved;
}

// ", N event-log record(s) not saved are read again at the next start" when there are any.
std::string readAgainText(const Unsaved& unsaved) {
  if (unsaved.readAgain == 0) return {};
  return ", " + std::to_string(unsaved.readAgain) + " event-log record(s) not saved are read again at the next start";
}

bool directoryExists(const std::string& directory) {
  std::error_code code;
  return fs::is_directory(win::toNativePath(directory), code);
}

}  // namespace

bool Queue::save(const std::string& directory, const std::string& prefix, bool settle) {
  const DestinationConfiguration record = getDestination();
  const std::string path = joinWindowsPath(directory, prefix + record.getCacheId() + ".cache");
  VELUN_LOG("---", info) << "Queue: Saving Cache for queue: \"" << record.describe() << "\", to file: " << quote(path);
  std::lock_guard lock(mutex_);
  // Saved once its worker has stopped: what it had sent unacknowledged is queued again.
  sent_ = 0;
  bool full = false;
  if (ring_.empty()) {
    VELUN_LOG("---", debug) << "Queue: buffer empty no cache to save";
    return true;
  }
  const fs::path native = win::toNativePath(path);
  // Events a smaller queue could not take at the last start come first: they are older.
  const auto carried = cache_file::readCarriedLines(native);
  std::vector<std::shared_ptr<EventNode>> nodes;
  nodes.reserve(ring_.size());
  for (const auto& node : ring_) nodes.push_back(std::make_shared<EventNode>(node));
  const auto result = cache_file::writeWhole(native, record.entryName(), record.describe(), carried, nodes, record.format);
  if (!result.opened) {
    // The agent is ending: events that cannot be saved now are gone, and that must show.
    const Unsaved unsaved = unsavedOf(nodes, 0);
    VELUN_LOG("---", error) << "Queue: Unable to open cache file, path does not exists or not writable:" << quote(path)
                            << " " << result.error << ", " << unsaved.lost << " unsent event(s) lost"
                            << readAgainText(unsaved);
    return false;
  }
  if (!result.ok) {
    // Of what did not fit, the event-log records are not lost: their reader reads them again.
    Unsaved unsaved = unsavedOf(nodes, result.nodesDone);
    unsaved.lost = result.lost - std::min(result.lost, unsaved.readAgain);
    VELUN_LOG("---", error) << "Queue: Failed to write cache to file: " << quote(path) << " " << unsaved.lost
                            << " events discarded" << readAgainText(unsaved) << ". Error: " << result.error;
    if (result.replaced) VELUN_LOG("---", error) << "Queue: " << result.written << " unsent event(s) saved";
    // What is in the file is saved; the rest stays queued.
    for (std::size_t saved = 0; saved < result.nodesDone && !ring_.empty(); ++saved) {
      releaseTakenNode(ring_.front(), full);
      ring_.pop_front();
    }
    return false;
  }
  VELUN_LOG("---", debug) << "Queue: " << result.written << " unsent event(s) saved";
  for (auto& node : ring_) {
    if (settle) settleDropped(node);
    releaseTakenNode(node, full);
  }
  ring_.clear();
  sent_ = 0;
  return true;
}

bool Queue::load(const std::string& directory, const NodeMap& legacyNodes, const std::string& host,
                 const std::string& osName, const std::string& version, const std::string& prefix,
                 const std::vector<std::string>& earlierFiles) {
  const DestinationConfiguration record = getDestination();
  VELUN_LOG("---", debug) << "Queue: Loading Cache for queue: " << record.describe();
  const std::string path = joinWindowsPath(directory, prefix + record.getCacheId() + ".cache");
  const std::string legacyPath = joinWindowsPath(directory, prefix + record.getLegacyCacheId() + ".cache");
  const bool terminated = record.format.type >= OutputFormat::VELUN && record.format.type <= OutputFormat::JSON;
  const ReadContext context{legacyNodes, host, osName, version, terminated};

  // The files of the destination's entry as it was configured before (another host, format or
  // delimiter) hold older events than its own file; a file of earlier versions, named after the
  // description alone, holds older events too.
  std::vector<const std::string*> files;
  for (const auto& earlier : earlierFiles) files.push_back(&earlier);
  files.push_back(&legacyPath);
  files.push_back(&path);
  std::vector<std::shared_ptr<EventNode>> nodes;
  bool whole = true;
  for (const auto* file : files) {
    std::vector<std::shared_ptr<EventNode>> read;
    const auto result = readQueueFile(win::toNativePath(*file), context, read);
    if (result.result == ReadResult::MISSING) {
      if (file == &path) {
        VELUN_LOG("---", debug) << "Queue: No cache file found or permissions denied to cache file:" << quote(path);
      }
      continue;
    }
    if (result.result != ReadResult::READ) {
      keepAside(*file, "Queue: Failed to load cache for: " + record.describe() + " from ", result.reason);
      whole = false;
      continue;
    }
    if (result.skipped != 0) {
      VELUN_LOG("---", warning) << "Queue: " << result.skipped << " line(s) of cache file " << quote(*file)
                                << " could not be read and were skipped";
    }
    if (file != &path && file != &legacyPath) {
      VELUN_LOG("---", info) << "Queue: " << read.size() << " event(s) of cache file " << quote(*file) << " queued for "
                             << record.entryName() << " as it was configured before go to it as it is now: "
                             << record.describe();
    }
    nodes.insert(nodes.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }

  std::vector<std::shared_ptr<EventNode>> rest;
  std::size_t loaded = 0;
  {
    std::lock_guard lock(mutex_);
    // The file holds what the queue held at the stop, and what its connection had not had
    // acknowledged then, which went back ahead of it: all of it is queued again, ahead of what
    // comes, though it may be more than the capacity (producers wait until it has drained).
    for (auto& node : nodes) {
      if (capacity_ > 0 && mode_ != 0) {
        appendLocked(*node);
      } else if (hasRoomLocked()) {
        appendLocked(*node);
      } else {
        rest.push_back(std::move(node));
      }
    }
    loaded = ring_.size();
  }
  VELUN_LOG("---", info) << "Queue: Loaded " << loaded << " event(s) from file:" << quote(path);

  std::error_code code;
  const fs::path native = win::toNativePath(path);
  if (!rest.empty()) {
    // What does not fit stays on disk for the next start instead of pushing out older events.
    const auto result = cache_file::writeWhole(native, record.entryName(), record.describe(), {}, rest, record.format);
    if (result.ok) {
      VELUN_LOG("---", info) << "Queue: " << result.written << " event(s) beyond the queue's capacity kept in file:"
                             << quote(path);
    } else {
      VELUN_LOG("---", error) << "Queue: Failed to keep " << result.lost << " event(s) beyond the queue's capacity in file: "
                              << quote(path) << " " << result.error;
    }
  } else if (fs::exists(fs::symlink_status(native, code)) && !fs::remove(native, code) && code) {
    VELUN_LOG("---", error) << "Queue: Failed deleting referrenced cache file: " << quote(path) << " " << code.message();
  }
  // What they held is in the queue now (or in its own file).
  for (const auto& earlier : earlierFiles) {
    const fs::path file = win::toNativePath(earlier);
    if (fs::exists(fs::symlink_status(file, code)) && !fs::remove(file, code) && code) {
      VELUN_LOG("---", error) << "Queue: Failed deleting referrenced cache file: " << quote(earlier) << " " << code.message();
    }
  }
  return whole;
}

bool EventCache::loadLegacyCache(const std::string& directory, const std::string& prefix, const std::string& host,
                                 const std::string& osName, const std::string& version, NodeMap& nodes) {
  VELUN_LOG("---", debug) << "EventCache: Loading event cache";
  const std::string path = joinWindowsPath(directory, prefix + "Event.cache");
  std::string text;
  int error = 0;
  if (!readWithoutFollowing(win::toNativePath(path), text, error)) {
    if (error == ENOENT) {
      VELUN_LOG("---", debug) << "EventCache: No cache file found or permissions denied to cache file:" << quote(path);
      return true;
    }
    keepAside(path, "EventCache: Failed to load cache from ", std::error_code(error, std::generic_category()).message());
    return false;
  }
  std::size_t skipped = 0;
  forEachLine(text, [&](std::string_view line) {
    std::string_view rest(line);
    auto nextField = [&rest](std::string_view& field) {
      const auto bar = rest.find('|');
      if (bar == std::string_view::npos) return false;
      field = rest.substr(0, bar);
      rest.remove_prefix(bar + 1);
      return true;
    };
    std::string_view first, hostField, sequenceField, countField, flagsField;
    // A line without the fields it needs is skipped; the lines after it are read all the same.
    if (!nextField(first)) {
      ++skipped;
      return;
    }
    bool layoutB = true;
    std::optional<std::uint64_t> sequence;
    if (!first.empty() && first.front() >= '0' && first.front() <= '9') {
      sequence = cache_file::parsePrefixed(first);
      if (sequence) {
        layoutB = false;
      } else {
        VELUN_LOG("---", error) << "EventCache: Failed to read event, out of range exception." << line;
      }
    } else {
      VELUN_LOG("---", info) << "EventCache: Found cache from v5.6+";
    }
    if (layoutB) {
      if (!nextField(hostField) || !nextField(sequenceField)) {
        ++skipped;
        return;
      }
      sequence = cache_file::parsePrefixed(sequenceField);
    }
    if (!nextField(countField) || !nextField(flagsField)) {
      ++skipped;
      return;
    }
    const auto count = cache_file::parsePrefixed(countField);
    const auto flags = cache_file::parsePrefixed(flagsField);
    if (!sequence || !count || !flags || *flags > 0xFFFF) {
      VELUN_LOG("---", error) << "EventCache: Failed to load event from " << quote(path);
      return;
    }
    auto event = std::make_shared<HeartBeatEvent>(host, HEARTBEAT_KIND, osName, version, std::string(rest));
    if (layoutB) {
      event->setSourceName(std::string(first));
      event->setHostname(std::string(hostField));
    }
    auto node = std::make_shared<EventNode>(std::move(event), *sequence);
    node->count = *count;
    node->queued = static_cast<std::uint8_t>(*flags & 0xFF);
    node->secondFlag = static_cast<std::uint8_t>(*flags >> 8);
    nodes[*sequence] = std::move(node);
  });
  if (skipped != 0) {
    VELUN_LOG("---", warning) << "EventCache: " << skipped << " line(s) of cache file " << quote(path)
                              << " could not be read and were skipped";
  }
  VELUN_LOG("---", info) << "EventCache: Loaded " << nodes.size() << " event(s) from file:" << quote(path);
  return true;
}

void EventCache::load(const std::string& directory, const std::string& prefix, const std::string& host,
                      const std::string& osName, const std::string& version) {
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  VELUN_LOG("---", debug) << "EventCache: Loading Cache for " << registry_.size() << " queue(s)";
  if (directory.empty()) {
    VELUN_LOG("---", warning) << "EventCache: No cache directory set, no cache loaded";
    return;
  }
  if (!directoryExists(directory)) {
    VELUN_LOG("---", error) << "EventCache: cache directory " << quote(directory)
                            << " doesn't exist, unable to load cache if exists";
    return;
  }
  // The files of an entry as it was configured before go to the destination the entry holds now.
  std::map<std::string, std::vector<std::string>> earlierFiles;
  for (const auto& file : unreferencedFilesLocked(directory, prefix)) {
    const std::string entryName = cache_file::entryOfFile(file);
    if (!entryName.empty()) earlierFiles[entryName].push_back(joinWindowsPath(directory, file.filename().string()));
  }
  for (auto& [id, entry] : registry_) {
    NodeMap legacyNodes;
    // An unreadable shared file only leaves its references unresolved.
    entry.nodeCache->loadLegacyCache(directory, prefix, host, osName, version, legacyNodes);
    const std::string entryName = entry.queue->getDestination().entryName();
    const auto earlier = entryName.empty() ? earlierFiles.end() : earlierFiles.find(entryName);
    // A file that cannot be read is kept aside; the queue keeps whatever else it read.
    entry.queue->load(directory, legacyNodes, host, osName, version, prefix,
                      earlier == earlierFiles.end() ? std::vector<std::string>() : earlier->second);
    // Two queues of one entry (a rate limit of its own) are one destination: the first takes them.
    if (earlier != earlierFiles.end()) earlierFiles.erase(earlier);
  }
  removeStaleFilesLocked(directory, prefix);
}

bool EventCache::save(const std::string& directory, const std::string& prefix) {
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  VELUN_LOG("---", debug) << "EventCache: Saving Cache for " << registry_.size() << " queue(s)";
  std::size_t waiting = 0;
  for (const auto& entry : registry_) waiting += entry.second.queue->size();
  if (waiting == 0) {
    VELUN_LOG("---", debug) << "EventCache: All queues are empty. Nothing to save.";
    return true;
  }
  if (directory.empty()) {
    // Never fall back to the current directory: the events stay unsaved, and say so.
    VELUN_LOG("---", warning) << "EventCache: No cache directory set, " << waiting << " unsent event(s) not saved";
    return false;
  }
  if (!directoryExists(directory)) {
    VELUN_LOG("---", error) << "EventCache: Cache directory ( " << quote(directory)
                            << ") doesn't exist, unable to save cache, " << waiting << " unsent event(s) lost";
    return false;
  }
  bool saved = true;
  for (const auto& entry : registry_) {
    if (!entry.second.queue->empty() && !entry.second.queue->save(directory, prefix)) saved = false;
  }
  return saved;
}

void EventCache::removeStaleFiles(const std::string& directory, const std::string& prefix) {
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  removeStaleFilesLocked(directory, prefix);
}

std::vector<fs::path> EventCache::unreferencedFilesLocked(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> referenced;
  // Files named after a queue's description alone (earlier versions) and the older shared file
  // are read by the queues at a start.
  std::vector<std::string> readNow;
  for (const auto& entry : registry_) {
    const DestinationConfiguration destination = entry.second.queue->getDestination();
    referenced.push_back(destination.getCacheId());
    readNow.push_back(prefix + destination.getLegacyCacheId() + ".cache");
  }
  readNow.push_back(prefix + "Event.cache");

  std::vector<fs::path> files;
  std::error_code code;
  fs::directory_iterator it(win::toNativePath(directory), code);
  for (; !code && it != fs::directory_iterator(); it.increment(code)) {
    const bool regular = it->is_regular_file(code);
    if (code) break;
    const fs::path& file = it->path();
    const std::string name = file.filename().string();
    if (!regular || file.extension() != ".cache" || name.find(prefix) == std::string::npos) continue;
    const std::string stem = file.stem().string();
    const bool inUse = std::any_of(referenced.begin(), referenced.end(),
                                   [&stem](const std::string& id) { return stem.find(id) != std::string::npos; });
    if (inUse || std::find(readNow.begin(), readNow.end(), name) != readNow.end()) continue;
    files.push_back(file);
  }
  if (code) VELUN_LOG("---", error) << "Failed to list the disk cache " << quote(directory) << ": " << code.message();
  return files;
}

void EventCache::removeStaleFilesLocked(const std::string& directory, const std::string& prefix) {
  VELUN_LOG("---", debug) << "EventCache: Removing stale cache files";
  if (directory.empty()) {
    VELUN_LOG("---", warning) << "EventCache: No cache directory set, no cache files removed";
    return;
  }
  std::vector<std::string> readNow;
  for (const auto& entry : registry_) {
    readNow.push_back(prefix + entry.second.queue->getDestination().getLegacyCacheId() + ".cache");
  }
  readNow.push_back(prefix + "Event.cache");
  std::error_code code;
  const fs::path native = win::toNativePath(directory);
  for (fs::directory_iterator it(native, code); !code && it != fs::directory_iterator(); it.increment(code)) {
    const std::string name = it->path().filename().string();
    // Read at this start: removing them drops nothing.
    if (std::find(readNow.begin(), readNow.end(), name) == readNow.end()) continue;
    std::error_code removeCode;
    if (!fs::remove(it->path(), removeCode) && removeCode) {
      VELUN_LOG("---", error) << "EventCache: Failed deleting unreferenced cache file, ignoring for now: "
                              << quote(joinWindowsPath(directory, name)) << " " << removeCode.message();
    }
  }
  for (const auto& file : unreferencedFilesLocked(directory, prefix)) {
    const std::string path = joinWindowsPath(directory, file.filename().string());
    // Events queued for a destination whose entry is configured no more: they go with the file,
    // and that must show.
    cache_file::Contents dropped;
    std::string text;
    int error = 0;
    if (readWithoutFollowing(file, text, error)) dropped = cache_file::contentsOf(text);
    if (!dropped.entry.empty() && heldEntries_.count(dropped.entry) != 0) {
      // Its entry is left out of this run, not removed: the mend reads the file into its queue.
      VELUN_LOG("---", info) << "EventCache: Cache file " << quote(path) << " holds " << dropped.events
                             << " unsent event(s) of " << dropped.entry << ", which is left out now: kept until the "
                             << "entry is mended or removed";
      continue;
    }
    if (dropped.events != 0) {
      std::string owner = "a destination it does not name";
      if (!dropped.destination.empty()) owner = "destination " + dropped.destination;
      if (!dropped.entry.empty()) owner += " (" + dropped.entry + ")";
      VELUN_LOG("---", warning) << "EventCache: Cache file " << quote(path) << " belongs to " << owner
                                << ", which is not configured now: removing it drops its " << dropped.events
                                << " unsent event(s)";
    } else {
      VELUN_LOG("---", debug) << "EventCache: Non referenced cache file found, removing: " << quote(path);
    }
    std::error_code removeCode;
    if (!fs::remove(file, removeCode) && removeCode) {
      VELUN_LOG("---", error) << "EventCache: Failed deleting unreferenced cache file, ignoring for now: " << quote(path)
                              << " " << removeCode.message();
    }
  }
  if (code) VELUN_LOG("---", error) << "Failed deleting the existing disk cache: " << code.message();
}

void EventCache::renumberHeldLocked(const DestinationRenumbering& moves) {
  // The name each moved entry had and the one it has now, empty for a removed entry.
  std::map<std::string, std::string> names;
  for (const auto& [entry, now] : moves) {
    DestinationConfiguration moved;
    moved.kind = entry.first;
    moved.number = entry.second;
    std::string then = moved.entryName();
    moved.number = now;
    if (!then.empty()) names[std::move(then)] = moved.entryName();
  }
  std::set<std::string> held;
  for (const auto& name : heldEntries_) {
    const auto moved = names.find(name);
    const std::string& now = moved == names.end() ? name : moved->second;
    if (!now.empty()) held.insert(now);
  }
  heldEntries_ = std::move(held);
  if (heldDirectory_.empty()) return;
  // Every file is read before one is rewritten: an entry may take the number another leaves.
  struct Renamed {
    fs::path file;
    std::string then;
    std::string now;
  };
  std::vector<Renamed> files;
  std::error_code code;
  for (fs::directory_iterator it(win::toNativePath(heldDirectory_), code); !code && it != fs::directory_iterator();
       it.increment(code)) {
    const bool regular = it->is_regular_file(code);
    if (code) break;
    const fs::path& file = it->path();
    if (!regular || file.extension() != ".cache" || file.filename().string().find(heldPrefix_) == std::string::npos) {
      continue;
    }
    const std::string then = cache_file::entryOfFile(file);
    const auto moved = then.empty() ? names.end() : names.find(then);
    if (moved != names.end()) files.push_back({file, then, moved->second});
  }
  if (code) VELUN_LOG("---", error) << "Failed to list the disk cache " << quote(heldDirectory_) << ": " << code.message();
  for (const auto& renamed : files) {
    const std::string path = joinWindowsPath(heldDirectory_, renamed.file.filename().string());
    std::string error;
    if (!cache_file::renameEntry(renamed.file, renamed.now, error)) {
      VELUN_LOG("---", error) << "EventCache: Cache file " << quote(path) << " of " << renamed.then
                              << " could not follow the entry to its new number, it still names " << renamed.then
                              << ": " << error;
    } else if (renamed.now.empty()) {
      VELUN_LOG("---", info) << "EventCache: Cache file " << quote(path) << " of " << renamed.then
                             << " names no entry now: the entry is removed";
    } else {
      VELUN_LOG("---", info) << "EventCache: Cache file " << quote(path) << " of " << renamed.then << " names "
                             << renamed.now << " now: a removal renumbered the entry";
    }
  }
}

}  // namespace Velun
