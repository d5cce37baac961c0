// What the destinations left out of the run miss. An entry with a value that cannot be used now
// is left out (what its queue held waits in its cache file for the mend), and the events the
// queues take meanwhile are never queued for it: its collector will lack them. One number counts
// them for every such entry: the events taken since each entry's spell began. A spell is said once,
// in a WARNING as the misses of a full queue are, when the entry is mended or when the agent stops.
//
// Threads: taken() on every producer's thread; the rest on the service thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "destinations/destination_configuration.h"

namespace Velun {

class LeftOutMisses {
 public:
  // An event the queues took: a relaxed load while no entry is left out, an add while one is.
  void taken() {
    if (spells_.load(std::memory_order_relaxed)) taken_.fetch_add(1, std::memory_order_relaxed);
  }
  // At a start, with the entries left out now and the configured ones (entry name, description).
  // A spell that ends with its entry configured again is said; one whose entry was removed is not:
  // nothing is sent to it any more.
  void update(const std::set<std::string>& leftOut, const std::map<std::string, std::string>& configured);
  // A removal on the console renumbered the entries: a spell follows its entry.
  void renumber(const DestinationRenumbering& moves);
  // At the agent's stop: the spells going on are said and end.
  void sayAll();

 private:
  void say(const std::string& who, std::uint64_t since) const;

  std::atomic<bool> spells_{false};
  std::atomic<std::uint64_t> taken_{0};
  // Per entry left out: the count of taken events when its spell began.
  std::map<std::string, std::uint64_t> since_;
};

}  // namespace Velun
