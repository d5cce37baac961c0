#include "service/left_out_misses.h"

#include <utility>

#include "base/logging.h"

namespace Velun {

void LeftOutMisses::update(const std::set<std::string>& leftOut, const std::map<std::string, std::string>& configured) {
  for (auto it = since_.begin(); it != since_.end();) {
    if (leftOut.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (const auto mended = configured.find(it->first); mended != configured.end()) {
      say("Destination " + mended->second + " (" + it->first + ")", it->second);
    }
    it = since_.erase(it);
  }
  const std::uint64_t now = taken_.load(std::memory_order_relaxed);
  for (const std::string& entry : leftOut) since_.emplace(entry, now);
  spells_.store(!since_.empty(), std::memory_order_relaxed);
}

void LeftOutMisses::renumber(const DestinationRenumbering& moves) {
  std::map<std::string, std::uint64_t> renamed;
  for (auto& [entry, since] : since_) {
    std::string name = entry;
    for (const auto& [from, to] : moves) {
      DestinationConfiguration moved;
      moved.kind = from.first;
      moved.number = from.second;
      if (moved.entryName() != entry) continue;
      moved.number = to;
      // A removed entry's spell ends unsaid, as at a start that finds it gone.
      name = moved.entryName();
      break;
    }
    if (!name.empty()) renamed.emplace(std::move(name), since);
  }
  since_ = std::move(renamed);
  spells_.store(!since_.empty(), std::memory_order_relaxed);
}

void LeftOutMisses::sayAll() {
  for (const auto& [entry, since] : since_) say(entry + " (left out now)", since);
  since_.clear();
  spells_.store(false, std::memory_order_relaxed);
}

void LeftOutMisses::say(const std::string& who, std::uint64_t since) const {
  const std::uint64_t missed = taken_.load(std::memory_order_relaxed) - since;
  if (missed == 0) return;
  VELUN_LOG("---", warning) << who << " missed " << missed << " event(s): it was left out of the run when they came";
}

}  // namespace Velun
