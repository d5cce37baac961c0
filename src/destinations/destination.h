// destinations/: the destination records with their output formats and timer, and the UDP, TCP,
// TLS, TLS_AUTH and file destinations with the key exchange of TLS_AUTH. They move rendered bytes;
// they may use platform/ (with common/), constants/, base/ and win/.
//
// The interface of every configured output of the agent (UDP, TCP, TLS, TLS_AUTH, file) and
// the state every output shares: the connected callback, the per-second event budget with its
// one-second refill timer, and the traffic statistics.
//
// A destination only moves bytes: events render themselves before they reach send(). Every
// destination lives on the destination manager's I/O context, and all of its operations except
// the read-only queries run on the thread that runs that context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "destinations/destination_statistics.h"

namespace boost::asio {
class io_context;
}

namespace Velun {

struct SteadyTimer;
class LocalRunQueue;

// The current second's event budget.
struct RateBudget {
  // Lowers the units left when they exceed the new limit; a higher limit counts from the next refill.
  void setLimit(std::uint32_t newLimit);
  void refill() { remaining = limit; }
  // Takes one unit when any is left.
  bool tryTake();

  std::uint32_t limit = 1000000;
  std::uint32_t remaining = 1000000;
};

class Destination {
 public:
  using Completion = std::function<void(const boost::system::error_code&)>;
  // A send of several events' lines: `taken` is how many bytes of the text, from its start, the
  // connection took.
  using LinesCompletion = std::function<void(const boost::system::error_code&, std::size_t taken)>;
  using ConnectedCallback = std::function<void(const boost::system::error_code&)>;

  // Starts the one-second timer at once.
  explicit Destination(boost::asio::io_context& io);
  virtual ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Whether send() may be called now. Also read from other threads.
  virtual bool isAvailable() const = 0;
  // One-line status ending in ":Available:" and 0 or 1. Also read from other threads.
  virtual std::string getStatus() const = 0;
  // The short description the console shows, HTML-escaped already. Also read from other threads.
  virtual std::string getDescription() const = 0;
  // The state as an HTML span. Also read from other threads.
  virtual std::string getStatusHtml() const = 0;
  // Copies the text before returning and posts the completion exactly once (postCompletion);
  // success means the whole text was delivered. After a failure the destination recovers by
  // itself and posts the connected callback when it is usable again. The error message_size
  // means that this destination can never carry the text: the worker drops the event.
  virtual void send(std::string_view text, Completion completion) = 0;
  // Whether sendLines() may be used: a stream that carries the lines of several events in one
  // write and can tell how much of the text the connection took when the write fails.
  virtual bool carriesLines() const { return false; }
  // Sends the lines of several events as one text, as send() does the text of one (copied
  // before returning; the completion posted once, never called inline). On success the
  // connection took the whole text. After a failure, `taken` says how much of it the connection
  // took: an event whose line lies wholly within it is delivered once the collector has
  // acknowledged it (confirmsDelivery()), every other one was not. Only called when
  // carriesLines(); this default fails with operation_not_supported.
  virtual void sendLines(std::string_view text, LinesCompletion completion);
  // Whether part of a line of the send in flight has gone out: closing the connection now would
  // cut a line the collector has begun to receive. A datagram or a file line goes whole.
  virtual bool sendBegun() const { return false; }

  // What a stop does with the send in flight (the destination manager's thread only):
  // A stop has begun: the send ends at the end of the line it is in, and the lines behind it
  // stay queued. A send that stands between two lines completes at once with what the
  // connection took; one in the middle of a line completes once the connection has taken the
  // rest of that line.
  virtual void endSendAtLine() {}
  // A count that grows while the connection takes bytes of the send in flight: the stop waits
  // for the send only while it moves.
  virtual std::uint64_t sendProgress() const { return 0; }
  // The stop waits no longer: the send completes now (posted, as ever) with what the connection
  // took (a send of lines reports the whole lines in it, which count as delivered once
  // acknowledged), and nothing more of it goes out. A
  // destination that cannot end a send leaves it to complete when it will.
  virtual void abandonSend() {}
  // Delivery confirmed by the collector's end (the stream destinations): an event that a send
  // completed is delivered only once the connection's bytes through the end of its line are
  // acknowledged. The worker asks where a completed send ended (writeMark(), right after its
  // completion) and then how much of that connection the collector has acknowledged.
  virtual bool confirmsDelivery() const { return false; }
  // A position in the bytes written on one connection: its number and the bytes written on it
  // before that point (for TLS, the records and the handshake, so that a line counts as
  // acknowledged only with the whole record that ends it).
  struct StreamMark {
    std::uint64_t connection = 0;
    std::uint64_t bytes = 0;
  };
  // Where the bytes written so far on the latest connection end; once that connection is lost,
  // where they ended then, until the next one begins.
  virtual StreamMark writeMark() const { return {}; }
  // The bytes of the connection the collector's end has acknowledged: while it is live, as the
  // socket tells now; once it was given up or broke, as the socket told then, and `final`: no
  // more will come, whatever was not acknowledged was not delivered. An older connection: none.
  struct Acknowledgement {
    std::uint64_t bytes = 0;
    bool final = true;
  };
  virtual Acknowledgement acknowledged(std::uint64_t /*connection*/) { return {}; }
  // The bytes the live connection holds at most, written and not acknowledged: its send buffer,
  // as the kernel sizes it now (it grows as the connection goes). 0: no bound known.
  virtual std::uint64_t connectionHolds() { return 0; }
  // Posted (never called inline) with success each time the destination becomes usable; an
  // empty callable disables it.
  virtual void setConnectedCallback(ConnectedCallback callback);
  // Drops the connected callback and cancels the one-second timer.
  virtual void stop();

  // The events-per-second budget, used only while the destination's rate limit is on.
  void setRateLimit(std::uint32_t limit);
  // Takes one unit; `changed` tells whether the outcome differs from the previous call's
  // (the first call compares with "allowed").
  bool tryConsume(bool& changed);

  // Keeps the I/O context alive while the destination lives, so that whoever holds the
  // destination last (a console page, say) never outlives the context its I/O objects use.
  // The destination manager hands every destination it makes a share of its context.
  void keepContextAlive(std::shared_ptr<void> owner) { contextOwner_ = std::move(owner); }
  // Send completions and connected callbacks go through this queue of the context's thread
  // instead of the context's own, so that a worker's next cycle and its completion run in
  // batches. Both go the same way, so they keep the order they were posted in. Set once, before
  // the first send.
  void useRunQueue(std::shared_ptr<LocalRunQueue> queue);

  DestinationStatistics& statistics() { return statistics_; }
  const DestinationStatistics& statistics() const { return statistics_; }
  boost::asio::io_context& ioContext() { return io_; }

 protected:
  // Posts the connected callback, when one is set, with the given code. Never calls it inline:
  // the worker it resumes may be in the middle of a call into this destination.
  void postConnected(const boost::system::error_code& code);
  // Posts a send's completion (never calls it inline) with the code: through the run queue
  // when one is set, else onto the I/O context.
  void postCompletion(Completion completion, const boost::system::error_code& code);
  // The same for a send of lines, with the bytes the connection took.
  void postCompletion(LinesCompletion completion, const boost::system::error_code& code, std::size_t taken);

  // Wraps a handler of an asynchronous operation of this destination so that it does nothing
  // once the destination is gone: handlers refer to their destination without owning it, and
  // one may still be queued on the I/O context when its destination is released.
  template <typename Handler>
  auto guarded(Handler handler) const {
    return [alive = aliveToken(), handler = std::move(handler)](auto&&... arguments) mutable {
      if (!alive.expired()) handler(std::forward<decltype(arguments)>(arguments)...);
    };
  }
  // Expires when the destination goes.
  std::weak_ptr<bool> aliveToken() const { return alive_; }

 private:
  void armTimer();
  void onTimer(const boost::system::error_code& code);

  // First member, so destroyed last: after every I/O object of the destination and its subclass.
  std::shared_ptr<void> contextOwner_;
  // Destroyed before the context it posts to.
  std::shared_ptr<LocalRunQueue> runQueue_;
  DestinationStatistics statistics_;
  boost::asio::io_context& io_;
  ConnectedCallback connected_;
  RateBudget budget_;
  bool allowed_ = true;
  std::unique_ptr<SteadyTimer> timer_;
  // Expires with the destination, so that no queued timer handler reaches a destroyed object.
  std::shared_ptr<bool> alive_;
};

}  // namespace Velun
