// Pumps one queue into one destination on the destination manager's I/O context: waits until
// the destination is usable, spends one unit of its events-per-second budget when the limit is
// on, renders the front event in the destination's format, sends it, and removes it from the
// queue only once the send succeeded. One send is in flight at a time: one event, or, for a
// plain stream destination, the lines of the events queued behind it as well (each with a unit
// of the budget of its own when the limit is on), in one write (a send per event would cost the connection a system call and the collector a
// wake-up each).
//
// A stream destination's event is delivered only once the collector's end has acknowledged its
// whole line: until then it stays at the front of the queue, marked sent (Queue::markSent), so
// that it takes no place there, and the worker sends on from behind such events as long as the
// connection holds more (its send buffer, as the kernel sizes it). A connection that is given up
// or breaks leaves the events it did not acknowledge queued, and they go again, in order, on the
// next connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "destinations/destination_configuration.h"

namespace boost::asio {
class io_context;
}

namespace Velun {

struct SteadyTimer;

class Destination;
class Event;
class LocalRunQueue;
class Queue;

class DestinationWorker : public std::enable_shared_from_this<DestinationWorker> {
 public:
  // Cycles are posted to `runQueue`, which the destination's completions go through as well.
  static std::shared_ptr<DestinationWorker> create(boost::asio::io_context& io, std::shared_ptr<LocalRunQueue> runQueue,
                                                   std::shared_ptr<Queue> queue, std::shared_ptr<Destination> destination);
  ~DestinationWorker();
  DestinationWorker(const DestinationWorker&) = delete;
  DestinationWorker& operator=(const DestinationWorker&) = delete;

  // On the I/O context's thread: hands the queue its wake-up, installs the connected callback
  // and runs the first cycle.
  void start();
  // From any thread: posts the stop onto the I/O context. No new send begins; a send in flight
  // ends at the end of the line it is in, which may take the stop's bound
  // (destination_timing::STOP_WRITE_TIMEOUT) while its collector takes bytes, and no more than
  // destination_timing::STOP_STALL_TIMEOUT once it takes none. Then the destination stops.
  // `stopped` runs on the context's thread once it has.
  void stop(std::function<void()> stopped = nullptr);
  std::shared_ptr<Destination> getDestination() const { return destination_; }
  std::shared_ptr<Queue> getQueue() const { return queue_; }

 private:

  DestinationWorker(boost::asio::io_context& io, std::shared_ptr<LocalRunQueue> runQueue, std::shared_ptr<Queue> queue,
                    std::shared_ptr<Destination> destination);

  void handleQueue(const boost::system::error_code& code);
  // Renders the event, the one at the position in the queue, and sends it (with the events
  // behind it, where the destination carries lines).
  void sendEvent(std::shared_ptr<Event> event, std::size_t position);
  void onSendComplete(const boost::system::error_code& code);
  // Gathers the events queued behind the front one, whose line is in line_, into one text;
  // false when none can join it, and it goes alone.
  bool gatherLines(const std::shared_ptr<Event>& front, std::size_t position);
  // One unit of the events-per-second budget for an event that joins a write; true when the
  // rate limit is off.
  bool takeRateUnit();
  void onLinesComplete(const boost::system::error_code& code, std::size_t taken);
  // A sent event whose line lies from `start` to `end` of the connection's bytes waits for its
  // acknowledgement (a destination that confirms delivery: true, and the caller marks it sent in
  // the queue), else is delivered now. False too for an event that goes again: events of an
  // earlier connection that are not acknowledged go first.
  bool sentWhole(std::shared_ptr<Event> event, std::uint64_t connection, std::uint64_t start, std::uint64_t end,
                 std::size_t bytes);
  // Whether the bytes sent and not acknowledged fill what the connection holds.
  bool connectionFull();
  void deliverEvent(std::shared_ptr<Event> event, std::size_t bytes);
  // Delivers the events the collector has acknowledged; once their connection is over, leaves
  // the others queued to go again (how many, in `left`). Returns whether any event was settled.
  bool settleAcknowledged(std::size_t* left = nullptr);
  std::size_t unacknowledgedCount() const { return unacknowledged_.size() - unacknowledgedHead_; }
  // While events wait for their acknowledgement: looks again soon (sooner while acknowledgements
  // come), and runs a cycle for what was queued meanwhile.
  void pollAcknowledgement();
  // The log lines of a failed send and of the first one that goes through after failures.
  void noteSendFailed(const boost::system::error_code& code);
  void noteSendWentThrough();
  void onConnected(const boost::system::error_code& code);
  void postNextCycle();
  void doStop(std::function<void()> stopped);
  // While a stop waits for the send in flight or for the acknowledgement of what was sent:
  // looks whether its collector still takes bytes.
  void watchStopWait();
  // What the stop watches move: the bytes the send in flight got out plus those acknowledged.
  std::uint64_t stopProgress();
  // The stop waits no longer for the send still in flight: its collector took nothing for a
  // while (`stalled`), or the stop's bound has passed.
  void stopWaitExpired(bool stalled);
  // Stops the destination and reports the stop.
  void finishStop();
  // After a send's completion: the stop that waited for it goes on.
  void finishIfStopping();
  // Before posting a handler that refers to the worker without owning it.
  void holdForHandler();
  // When such a handler has run: the last one lets the worker go, which may destroy it, so it
  // is the handler's last step.
  void releaseHandler();
  struct HandlerRun;

  boost::asio::io_context& io_;
  std::shared_ptr<LocalRunQueue> runQueue_;
  std::unique_ptr<SteadyTimer> retryTimer_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Destination> destination_;
  bool running_ = false;
  bool inFlight_ = false;
  // Set from the stop request until the destination has stopped.
  bool stopping_ = false;
  // While a stop waits for the send in flight: when it began, the send's progress last seen and
  // when it last moved.
  std::chrono::steady_clock::time_point stopBegan_{};
  std::chrono::steady_clock::time_point stopProgressAt_{};
  std::uint64_t stopProgress_ = 0;
  // Once the stop waits no longer: nothing more goes out, and after a short grace for the
  // acknowledgement of what the collector has received, the stop ends; why it waited no longer.
  bool stopGaveUp_ = false;
  std::chrono::steady_clock::time_point stopGraceEnd_{};
  std::string stopWhy_;
  // What the last connection that ended left queued unacknowledged, and whether the collector
  // has the start of the first of those lines.
  std::size_t leftQueued_ = 0;
  bool leftCut_ = false;
  std::function<void()> stopped_;
  // A cycle is posted and has not run yet.
  bool cyclePosted_ = false;
  // The handlers posted and not run yet (the next cycle, the completion of the send in flight).
  // They refer to the worker without owning it, so that posting one allocates nothing; while
  // any is pending the worker holds itself. A steady stream of events always has one pending,
  // so it takes no reference count per event.
  int pendingHandlers_ = 0;
  std::shared_ptr<DestinationWorker> pendingSelf_;
  // Sends that failed since the last one that went through: an outage is logged at its start
  // and at its end.
  std::uint64_t failedSends_ = 0;
  // The queue's record, copied once per start: the records only change while no worker runs.
  DestinationConfiguration record_;
  // The rendering buffer, reused for every event.
  std::string line_;
  // While a send is in flight: its event. The completion holds nothing but a plain pointer, so
  // it is stored inside its callable and a send allocates nothing for it.
  std::shared_ptr<Event> inFlightEvent_;
  // While a write of several events' lines is in flight: the events in order, where each one's
  // line ends in the text, and the text (all reused from write to write).
  std::vector<std::shared_ptr<Event>> linesEvents_;
  std::vector<std::size_t> linesEnds_;
  std::string linesText_;
  // Where the send in flight began: its connection and the bytes written on it before.
  std::uint64_t sendConnection_ = 0;
  std::uint64_t sendStart_ = 0;
  // The events sent whole and not acknowledged yet, oldest first from the head (the queue's
  // first nodes, in the same order), with where each one's line ends in the connection's bytes.
  struct Unacknowledged {
    std::shared_ptr<Event> event;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t bytes = 0;
  };
  std::vector<Unacknowledged> unacknowledged_;
  std::size_t unacknowledgedHead_ = 0;
  std::uint64_t unacknowledgedConnection_ = 0;
  // What the connection's end had acknowledged at the last look, and what the connection holds
  // as last asked (0: not asked yet).
  std::uint64_t ackedBytes_ = 0;
  std::uint64_t connectionHolds_ = 0;
  std::unique_ptr<SteadyTimer> ackTimer_;
  bool ackPollArmed_ = false;
  std::chrono::milliseconds ackPollDelay_{0};
};

}  // namespace Velun
