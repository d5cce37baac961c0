// The agent's registry of queues (one per destination, shared by every group that names it) and
// the keeper of the disk cache of unsent events. Every queue also owns an instance of its own,
// which makes its nodes and whose lock is that queue's node lock.
//
// Lock order: this registry lock, then a group's lock, then a queue mutex, then a node lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "destinations/destination_configuration.h"

namespace Velun {

class Event;
class EventNode;
class Queue;
class QueueGroup;

class EventCache {
 public:
  struct Entry {
    // The number of groups that hold the queue.
    std::uint64_t useCount = 0;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<EventCache> nodeCache;
  };
  // Sorted by queue id.
  using Registry = std::vector<std::pair<std::string, Entry>>;
  using NodeMap = std::map<std::uint64_t, std::shared_ptr<EventNode>>;

  // mode 1: full queues refuse events (the agent's instance); 0: they drop their oldest.
  explicit EventCache(int mode);
  ~EventCache();
  EventCache(const EventCache&) = delete;
  EventCache& operator=(const EventCache&) = delete;

  int getMode() const { return mode_; }
  boost::shared_mutex& lock() { return lock_; }

  // Node role: a new node for the event, or none when `full` is set and the mode refuses.
  std::shared_ptr<EventNode> makeNode(const std::shared_ptr<Event>& event, bool full);
  // Node role: under the lock, a node with count 0 gives up its event and clears `full`; the
  // reference is dropped.
  void releaseNode(std::shared_ptr<EventNode>& node, bool& full);

  // Called with the registry lock held.
  std::shared_ptr<Queue> getOrCreateQueue(std::size_t capacity, const DestinationConfiguration& destination);
  void removeQueue(const std::shared_ptr<Queue>& queue);

  // Makes the group hold exactly one queue per record, sharing queues with other groups. The
  // unsent events of a queue that no group holds any more go to the queue that serves the same
  // destination now (another rate limit makes another queue), else to the queue of the
  // destination its settings entry holds now (the entry edited: another host, port, format or
  // delimiter), else they are dropped and logged.
  void updateQueues(QueueGroup& group, std::size_t capacity, const std::vector<DestinationConfiguration>& records);
  // The settings entries ("Destination2", "FileOutput1") left out of this run (a value of
  // theirs cannot be used now), and the disk cache: what is queued for them is kept in their
  // cache files until the entry is mended (then read into its queue) or removed. Given before the
  // queues are updated.
  void holdEntries(std::set<std::string> entries, const std::string& directory, const std::string& prefix);
  // Gives the queues' destinations the numbers their entries have after an edit of the
  // settings renumbered them; a removed entry's destination keeps none. The cache files kept in
  // the held entries' directory (an entry's left out of the run, what did not fit into a queue at
  // the start) name their entry's new number, or none for a removed entry.
  void renumber(const DestinationRenumbering& moves);
  Registry getQueues();

  // The disk cache in `directory` (a Windows path), files named prefix + cache id + ".cache".
  // Reads every queue's file (and the older shared file, and the files of its settings entry as
  // it was configured before), deletes what was read and removes files that no queue refers to
  // (with a WARNING that counts the events they drop). A file that cannot be read (or is of a
  // later layout) is moved aside under a name of its own and logged; the queue keeps whatever
  // else it read.
  void load(const std::string& directory, const std::string& prefix, const std::string& host,
            const std::string& osName, const std::string& version);
  // Writes every non-empty queue to its file; with no directory set nothing is written. Events
  // that cannot be saved are counted in an ERROR line. True when every unsent event is in its
  // file (or there was none).
  bool save(const std::string& directory, const std::string& prefix);
  void removeStaleFiles(const std::string& directory, const std::string& prefix);
  // Reads prefix + "Event.cache" of earlier versions into the map; false when it is unreadable.
  bool loadLegacyCache(const std::string& directory, const std::string& prefix, const std::string& host,
                       const std::string& osName, const std::string& version, NodeMap& nodes);

 private:
  // With the registry lock held, after the retired queue has left every group.
  void handOverUnsent(Queue& retired);
  Registry::iterator find(const std::string& id);
  // The cache files of the directory that no queue reads as its own (by its cache id or its
  // description) and that are not the older shared file.
  std::vector<std::filesystem::path> unreferencedFilesLocked(const std::string& directory, const std::string& prefix);
  void removeStaleFilesLocked(const std::string& directory, const std::string& prefix);
  // renumber's part for the held entries and their cache files, with the registry lock held.
  void renumberHeldLocked(const DestinationRenumbering& moves);

  boost::shared_mutex lock_;
  Registry registry_;
  int mode_;
  std::set<std::string> heldEntries_;
  std::string heldDirectory_;
  std::string heldPrefix_;
};

}  // namespace Velun
