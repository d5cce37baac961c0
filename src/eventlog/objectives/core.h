// The base of the event-log readers as the agent service drives them: the service opens the
// reader, runs its passes on the service thread while the running flag is set, closes it, and
// saves a log's reading position once every network destination has delivered an event. The
// readers (and the objective matching behind them) fill it in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/logic/tribool.hpp>

#include "service/driver.h"
#include "service/event_buffer.h"

class WindowsAgentEvent;
// The raw event record that USB device notices are queued as for the reader.
struct _msgcache;

class Core {
 public:
  // Open results besides success.
  enum OpenResult : std::int32_t { OBJECTIVES_FAILED = 1, SUBSCRIPTION_FAILED = 2 };
  // The Windows errors of the three main logs' subscriptions, 0 for a log that subscribed.
  struct SubscriptionErrors {
    std::uint32_t application = 0;
    std::uint32_t system = 0;
    std::uint32_t security = 0;
  };

  explicit Core(Velun::EventCallback callback) : callback_(std::move(callback)) {}
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Finds the logs, loads the objectives and subscribes.
  virtual std::int32_t Open(SubscriptionErrors& errors) = 0;
  // One pass over every log; the USB notices first when a cache is given.
  virtual void ProcessEvents(Velun::EventBuffer<_msgcache>* usbCache) = 0;
  virtual void Close() = 0;
  virtual void UserCommand() {}
  // Stores the event's log position; called from the destination manager's thread.
  virtual void SaveBookmark(const std::shared_ptr<WindowsAgentEvent>& event) = 0;

  // Set by the service before the passes start.
  std::string hostAddress;
  bool useUTC = false;
  bool critAudit = false;
  // Cleared by a stop, shutdown or restart request; the pass loop tests it once per turn.
  std::atomic<bool> running{false};

 protected:
  // Hands a made event to the service; false when the queues refuse it (taken by a queue that is
  // full now still counts as taken).
  bool SendEvent(const std::shared_ptr<Velun::Event>& event) {
    const boost::logic::tribool taken = callback_(event);
    return static_cast<bool>(taken) || boost::logic::indeterminate(taken);
  }

 private:
  Velun::EventCallback callback_;
};
