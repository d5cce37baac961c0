// The events a producer has handed to the queues, in the order it handed them over, each with the
// position its producer would go back to for it: the place before its record, or its change. A
// position the producer saves while it runs must never pass an event that a destination's queue
// still holds (a crash would lose it), and must pass every event each queue has delivered or
// refused (a restart would send it again): the trail answers with the oldest event still owed,
// whose position is the one to save, or with none, when the producer may save how far it got.
//
// An event is owed while a queue that tracks deliveries holds it (Event::pendingDeliveries): a
// queue that missed it (full) owes it nothing, and one that dropped it unsent has settled it.
// The trail learns that an entry is no longer owed from its producer (settle, when it hears of
// the last delivery) or by asking the event itself (holder, and the sweeps of offer), so a
// producer that never hears of deliveries can use it too.
//
// What the trail keeps is bounded by what the queues hold. An entry that has gone holds nothing
// back and is destroyed, wherever it stands, once the entries that have gone outnumber the live
// ones; and since an entry whose producer is not told of its delivery looks live until asked,
// the live entries are asked again whenever the trail has doubled since it last asked them. A
// destination that is stalled or down for hours therefore costs the entries of the events its
// queue holds (twice that at most), not one for every event handed over while it lasts.
//
// Not synchronised: the owner serialises every call (its mutex, or one thread). Entries are
// destroyed by offer only, on the producer's thread, so that what their positions hold is freed
// where it was made.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace Velun {

class Event;

// Whether no queue owes the event a delivery any more: it was delivered, refused or dropped by
// every queue that took it, or it is gone.
bool deliveryOwedNothing(const std::weak_ptr<Event>& held);

template <class Position>
class DeliveryTrail {
 public:
  struct Entry {
    std::uint64_t key = 0;
    std::weak_ptr<Event> event;
    Position before{};
    // The queues took the event. An entry still being offered holds nothing back: its producer
    // has not moved past it yet.
    bool confirmed = false;
    // Settled, withdrawn or found owed nothing: it holds nothing back, and a later offer
    // destroys it.
    bool gone = false;
  };

  // An event is about to be offered to the queues; `before` is the position to go back to for
  // it. The key the producer passes to the calls below.
  std::uint64_t offer(const std::shared_ptr<Event>& event, Position before) {
    dropGone();
    held_.push_back(Entry{nextKey_++, event, std::move(before), false, false});
    ++live_;
    return held_.back().key;
  }

  // The queues took the event of the key.
  void confirm(std::uint64_t key) {
    // Its delivery may have been reported already, which took the entry.
    if (Entry* entry = find(key)) entry->confirmed = true;
  }

  // The queues refused the event: its entry goes, and the position offered with it comes back
  // (none when the entry had gone).
  std::optional<Position> withdraw(std::uint64_t key) {
    Entry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    goneOf(*entry);
    return std::move(entry->before);
  }

  // The event of the key has reached every queue that took it.
  void settle(std::uint64_t key) {
    if (Entry* entry = find(key)) goneOf(*entry);
  }

  // The oldest confirmed entry whose event a queue still owes, or null when there is none.
  // Entries at the front that are owed nothing go first.
  const Entry* holder() {
    for (; dead_ < held_.size(); ++dead_) {
      Entry& front = held_[dead_];
      if (front.gone) continue;
      if (!front.confirmed || !deliveryOwedNothing(front.event)) break;
      // Its reference goes with the entry, on the producer's thread.
      front.gone = true;
      --live_;
    }
    // The entry of an event still being offered is not counted; only the newest can be one.
    for (std::size_t i = dead_; i < held_.size(); ++i) {
      if (!held_[i].gone && held_[i].confirmed) return &held_[i];
    }
    return nullptr;
  }

  // On the producer's thread: asks every entry's event whether a queue still owes it, and
  // destroys the entries of those that are owed nothing and of those that have gone. An event
  // dropped from its queues, or delivered without its producer being told, is found here,
  // wherever it stands: its entry would otherwise count as live until the entries before it had
  // gone. Offers sweep by themselves when due; a producer that offers no more events but keeps
  // the trail sweeps it itself.
  void sweep() {
    for (Entry& entry : held_) {
      if (!entry.gone && entry.confirmed && deliveryOwedNothing(entry.event)) {
        entry.gone = true;
        --live_;
      }
    }
    held_.erase(std::remove_if(held_.begin(), held_.end(), [](const Entry& entry) { return entry.gone; }),
                held_.end());
    dead_ = 0;
    sweepAt_ = 2 * live_ + kGoneSlack;
  }

  // The entries not known to have gone: an event's entry counts until the trail learns that no
  // queue owes it any more.
  std::size_t live() const { return live_; }
  // The entries kept, those that have gone and wait to be destroyed included.
  std::size_t kept() const { return held_.size() - dead_; }
  void clear() {
    held_.clear();
    dead_ = 0;
    live_ = 0;
    sweepAt_ = kGoneSlack;
  }

 private:
  // Entries that have gone may wait between live ones up to this many, or as many as the live
  // ones: a sweep costs a pass over the trail, paid once for that many offers.
  static constexpr std::size_t kGoneSlack = 256;

  // The live entry of the key, or null when it has gone.
  Entry* find(std::uint64_t key) {
    if (held_.empty() || key < held_.front().key || key > held_.back().key) return nullptr;
    // The producer asks for the newest entry. Until entries between live ones are destroyed, an
    // entry stands at its key's distance from the front; after that it is searched for.
    Entry* entry = nullptr;
    if (held_.back().key == key) {
      entry = &held_.back();
    } else if (const std::uint64_t offset = key - held_.front().key; offset < held_.size() && held_[offset].key == key) {
      entry = &held_[offset];
    } else {
      const auto at = std::lower_bound(held_.begin(), held_.end(), key,
                                       [](const Entry& e, std::uint64_t wanted) { return e.key < wanted; });
      if (at == held_.end() || at->key != key) return nullptr;
      entry = &*at;
    }
    return entry->gone ? nullptr : entry;
  }

  // The entry goes; its event is alive (the caller holds it), so letting the reference go frees
  // nothing here.
  void goneOf(Entry& entry) {
    entry.gone = true;
    entry.event.reset();
    --live_;
  }

  // On the producer's thread: destroys the entries that have gone at the front, and every other
  // one once they outnumber the live entries or the trail has doubled since the last sweep.
  void dropGone() {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(dead_));
    dead_ = 0;
    if (held_.size() - live_ <= std::max(live_, kGoneSlack) && held_.size() <= sweepAt_) return;
    sweep();
  }

  // The entries in the order of their keys, which are given in sequence. The first dead_ have
  // gone; others that have gone may stand between the live ones until dropGone.
  std::deque<Entry> held_;
  std::size_t dead_ = 0;
  std::size_t live_ = 0;
  std::uint64_t nextKey_ = 1;
  // The size at which the live entries are asked again.
  std::size_t sweepAt_ = kGoneSlack;
};

}  // namespace Velun
