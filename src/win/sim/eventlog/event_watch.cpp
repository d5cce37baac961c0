#include "win/sim/eventlog/event_watch.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "win/sim/eventlog/event_store.h"
#include "win/sim/host/host_db.h"
#include "win/sim/sync/sync_object.h"

namespace win::sim {

class EventWatch::Impl {
 public:
  std::uint64_t add(std::int64_t channel, std::uint64_t next, std::uint64_t clears,
                    std::shared_ptr<sync::Object> event) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastId_;
    watches_.emplace(id, Watch{channel, next, clears, std::move(event)});
    if (!started_) {
      // Runs until the process ends; it only ever blocks in the wait for a commit.
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    watches_.erase(id);
  }

 private:
  struct Watch {
    std::int64_t channel;
    std::uint64_t next;
    std::uint64_t clears;
    std::shared_ptr<sync::Object> event;
  };

  void run() {
    EventStore& store = EventStore::instance();
    HostDb& db = HostDb::instance();
    for (;;) {
      // Read the generation before the states: a commit after this read wakes the next wait.
      const std::uint64_t seen = db.generation(kEventRecordsFacility);
      std::vector<ChannelState> states;
      try {
        states = store.channels();
      } catch (const std::exception&) {
        // The store could not be read (busy beyond its time-out): look again at the next commit.
      }
      // The reader's next records are on their way before it is woken.
      store.afterCommit();
      signalChanged(states);
      db.waitForChange(kEventRecordsFacility, seen, std::chrono::hours(1));
    }
  }

  void signalChanged(const std::vector<ChannelState>& states) {
    std::vector<std::shared_ptr<sync::Object>> due;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, watch] : watches_) {
        for (const ChannelState& s : states) {
          if (s.id != watch.channel) continue;
          if (s.next != watch.next || s.clears != watch.clears) {
            watch.next = s.next;
            watch.clears = s.clears;
            due.push_back(watch.event);
          }
        }
      }
    }
    for (const auto& event : due) sync::signal(event);
  }

  std::mutex mutex_;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, Watch> watches_;
  bool started_ = false;
};

EventWatch& EventWatch::instance() {
  static EventWatch* const watch = new EventWatch();
  return *watch;
}

EventWatch::Impl& EventWatch::impl() {
  static Impl* const impl = new Impl();
  return *impl;
}

std::uint64_t EventWatch::add(std::int64_t channelId, std::uint64_t next, std::uint64_t clears,
                              std::shared_ptr<sync::Object> event) {
  return impl().add(channelId, next, clears, std::move(event));
}

void EventWatch::remove(std::uint64_t id) { impl().remove(id); }

}  // namespace win::sim
