#include "events/delivery/destination_worker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <limits>

#include "destinations/destination.h"
#include "destinations/destination_timing.h"
#include "destinations/local_run_queue.h"
#include "events/queues/async_conditional.h"
#include "events/rendering/event.h"
#include "events/queues/queue.h"
#include "base/logging.h"
#include "destinations/steady_timer.h"
#include "base/timing.h"

namespace Velun {

namespace {
constexpr std::chrono::microseconds rateRetryDelay{1000000};
// A write of several events' lines holds at most this many events and, unless its first line
// alone is longer, this many bytes.
constexpr std::size_t linesPerWrite = 64;
constexpr std::size_t linesWriteBytes = 64 * 1024;
// How soon a worker whose sent events wait for their acknowledgement looks again: soon while
// acknowledgements come, less often while the collector takes nothing. Real time: it follows
// the collector, whose pace no test's time scale changes.
constexpr std::chrono::milliseconds ackPollSoonest{5};
constexpr std::chrono::milliseconds ackPollLatest{100};
}

std::shared_ptr<DestinationWorker> DestinationWorker::create(boost::asio::io_context& io,
                                                             std::shared_ptr<LocalRunQueue> runQueue,
                                                             std::shared_ptr<Queue> queue,
                                                             std::shared_ptr<Destination> destination) {
  return std::shared_ptr<DestinationWorker>(
      new DestinationWorker(io, std::move(runQueue), std::move(queue), std::move(destination)));
}

DestinationWorker::DestinationWorker(boost::asio::io_context& io, std::shared_ptr<LocalRunQueue> runQueue,
                                     std::shared_ptr<Queue> queue, std::shared_ptr<Destination> destination)
    : io_(io), runQueue_(std::move(runQueue)), retryTimer_(std::make_unique<SteadyTimer>(io)),
      queue_(std::move(queue)), destination_(std::move(destination)), ackTimer_(std::make_unique<SteadyTimer>(io)) {}

DestinationWorker::~DestinationWorker() {
  // Too late to wait for anything, or to report: whoever waited for the stop has gone on.
  retryTimer_->timer.cancel();
  ackTimer_->timer.cancel();
  if (running_) queue_->setConditional(nullptr);
  if (running_ || stopping_) {
    destination_->setConnectedCallback(nullptr);
    destination_->stop();
  }
}

void DestinationWorker::start() {
  record_ = queue_->getDestination();
  queue_->setConditional(std::make_shared<AsyncConditional>(io_));
  destination_->setConnectedCallback(
      [self = shared_from_this()](const boost::system::error_code& code) { self->onConnected(code); });
  running_ = true;
  handleQueue({});
}

void DestinationWorker::stop(std::function<void()> stopped) {
  boost::asio::post(io_, [self = shared_from_this(), stopped = std::move(stopped)]() mutable {
    self->doStop(std::move(stopped));
  });
}

// Releases the handler's hold when the handler ends, also by an exception.
struct DestinationWorker::HandlerRun {
  DestinationWorker& worker;
  ~HandlerRun() { worker.releaseHandler(); }
};

void DestinationWorker::holdForHandler() {
  if (pendingHandlers_++ == 0) pendingSelf_ = shared_from_this();
}

void DestinationWorker::releaseHandler() {
  if (--pendingHandlers_ > 0) return;
  // Destroyed at the return, possibly with the worker.
  const auto self = std::move(pendingSelf_);
}

void DestinationWorker::postNextCycle() {
  // One pending cycle serves every reason to run one.
  if (cyclePosted_) return;
  cyclePosted_ = true;
  holdForHandler();
  runQueue_->post([this](const boost::system::error_code&) {
    const HandlerRun run{*this};
    cyclePosted_ = false;
    handleQueue({});
  });
}

void DestinationWorker::handleQueue(const boost::system::error_code& code) {
  if (!running_ || code == boost::asio::error::operation_aborted || inFlight_) return;
  settleAcknowledged();
  // The events that wait for their acknowledgement come first in the queue; the next to send
  // is the one behind them. The event is taken before the checks below, which only ever end the
  // cycle: the queue's lock is taken once per event, and a second time only when there is none.
  const std::size_t position = unacknowledgedCount();
  auto event = position == 0 ? queue_->front() : queue_->eventAt(position);
  if (!event && position > 0) {
    // All of it has gone out: the poll delivers it as it is acknowledged, and the next event
    // queued wakes the worker (the queue wakes it only for events not sent yet).
    pollAcknowledgement();
    queue_->asyncWait([self = shared_from_this()] { self->handleQueue({}); });
    return;
  }
  if (event && position > 0 && connectionFull()) {
    // The connection holds all it can: what goes next waits for acknowledgements to free it.
    pollAcknowledgement();
    return;
  }
  if (!event && queue_->empty()) {
    queue_->asyncWait([self = shared_from_this()] { self->handleQueue({}); });
    return;
  }
  if (!destination_->isAvailable()) {
    VELUN_LOG("DM", trace) << " " << destination_->getStatus()
                           << " destination is unavailable, waiting for it to become available";
    return;
  }
  if (record_.rateLimits.isEnabled()) {
    destination_->setRateLimit(record_.rateLimits.getLimit());
    bool changed = false;
    if (!destination_->tryConsume(changed)) {
      if (changed) queue_->notify(nullptr, Queue::RATE_LIMITED);
      retryTimer_->timer.expires_after(timing::scaled(rateRetryDelay));
      retryTimer_->timer.async_wait(
          [self = shared_from_this()](const boost::system::error_code& waited) { self->handleQueue(waited); });
      return;
    }
    if (changed) queue_->notify(nullptr, Queue::RATE_RESUMED);
  }
  if (!event) {
    // The front had no event when it was taken: either the event cache took it from its node,
    // or the queue was empty and an event has been pushed since. Only the first kind goes; the
    // next cycle sends the second.
    queue_->removeFrontWithoutEvent();
    postNextCycle();
    return;
  }
  sendEvent(std::move(event), position);
}

void DestinationWorker::sendEvent(std::shared_ptr<Event> event, std::size_t position) {
  try {
    event->formatInto(record_.format, line_);
  } catch (const std::exception& e) {
    // An event that cannot be rendered never will be: drop it instead of blocking the queue.
    VELUN_LOG("DM", error) << "Event dropped, it cannot be rendered for " << destination_->getStatus() << ": "
                           << e.what();
    bool full = false;
    queue_->remove(event, full);
    postNextCycle();
    return;
  }
  inFlight_ = true;
  holdForHandler();
  const Destination::StreamMark start = destination_->writeMark();
  sendConnection_ = start.connection;
  sendStart_ = start.bytes;
  if (destination_->carriesLines() && gatherLines(event, position)) {
    destination_->sendLines(linesText_, [this](const boost::system::error_code& sent, std::size_t taken) {
      const HandlerRun run{*this};
      onLinesComplete(sent, taken);
      finishIfStopping();
    });
  } else {
    inFlightEvent_ = std::move(event);
    destination_->send(line_, [this](const boost::system::error_code& sent) {
      const HandlerRun run{*this};
      onSendComplete(sent);
      finishIfStopping();
    });
  }
  // The cycle after the delivery is posted now, behind the completion that a send finished at
  // once has just posted, so that the completion never has to post it. The cycle finds the
  // event still in flight when the write waits for the socket, and the completion then posts
  // it again.
  postNextCycle();
}

void DestinationWorker::onSendComplete(const boost::system::error_code& code) {
  auto event = std::move(inFlightEvent_);
  inFlight_ = false;
  bool full = false;
  if (code == boost::asio::error::message_size) {
    // The destination can never carry this event (a datagram too large): drop it, as an event
    // that cannot be rendered, instead of blocking the queue.
    VELUN_LOG("DM", error) << "Event dropped, too large for " << destination_->getStatus();
    queue_->remove(event, full);
    if (running_) postNextCycle();
    return;
  }
  // A failed send leaves the event at the front; the destination's connected callback resumes.
  // A send that a stop ended is no failure of the destination's.
  if (code) {
    if (running_) noteSendFailed(code);
    return;
  }
  noteSendWentThrough();
  if (destination_->confirmsDelivery()) {
    // The write's bytes end where the connection's do now, unless another connection has begun
    // since: then the event simply goes again.
    const Destination::StreamMark end = destination_->writeMark();
    if (end.connection == sendConnection_ && sentWhole(std::move(event), end.connection, sendStart_, end.bytes, 0)) {
      queue_->markSent(1);
    }
  } else {
    deliverEvent(std::move(event), 0);
  }
  if (running_) postNextCycle();
}

bool DestinationWorker::sentWhole(std::shared_ptr<Event> event, std::uint64_t connection, std::uint64_t start,
                                  std::uint64_t end, std::size_t bytes) {
  if (!destination_->confirmsDelivery()) {
    deliverEvent(std::move(event), bytes);
    return false;
  }
  if (unacknowledgedCount() > 0 && connection != unacknowledgedConnection_) {
    // Events of an earlier connection are settled first: what it did not acknowledge goes
    // again, ahead of this one, which then goes again behind them.
    std::size_t left = 0;
    settleAcknowledged(&left);
    if (left > 0) return false;
  }
  if (connection != unacknowledgedConnection_) ackedBytes_ = 0;
  unacknowledgedConnection_ = connection;
  unacknowledged_.push_back({std::move(event), start, end, bytes});
  pollAcknowledgement();
  return true;
}

bool DestinationWorker::connectionFull() {
  if (!destination_->confirmsDelivery() || unacknowledgedCount() == 0) return false;
  const auto unacknowledged = [this] {
    return unacknowledged_.back().end - std::min(unacknowledged_.back().end, ackedBytes_);
  };
  // The kernel itself refuses a write once its buffer is full (it takes somewhat more than the
  // size it tells): the worker stops only well beyond that, where the kernel learns of
  // acknowledgements sooner than the agent does.
  const auto full = [this, &unacknowledged] {
    return connectionHolds_ != 0 && unacknowledged() >= 2 * connectionHolds_;
  };
  if (connectionHolds_ != 0 && !full()) return false;
  // Before the worker waits: what the collector acknowledged since the last look, and the
  // buffer as the kernel sizes it now (it grows as the connection goes).
  settleAcknowledged();
  if (unacknowledgedCount() == 0) return false;
  connectionHolds_ = destination_->connectionHolds();
  return full();
}

void DestinationWorker::deliverEvent(std::shared_ptr<Event> event, std::size_t bytes) {
  // Each event of a write of lines counts in the traffic as a write of its own would; a send of
  // one event was counted by its destination.
  if (bytes != 0 && bytes <= std::numeric_limits<std::uint32_t>::max()) {
    destination_->statistics().update(static_cast<std::uint32_t>(bytes));
  }
  // Removes the event, marks it sent and reports SENT when this settles the last destination owed.
  queue_->deliver(std::move(event));
}

bool DestinationWorker::settleAcknowledged(std::size_t* left) {
  if (unacknowledgedCount() == 0) return false;
  const Destination::Acknowledgement acknowledged = destination_->acknowledged(unacknowledgedConnection_);
  ackedBytes_ = acknowledged.bytes;
  bool settled = false;
  while (unacknowledgedHead_ < unacknowledged_.size() &&
         unacknowledged_[unacknowledgedHead_].end <= acknowledged.bytes) {
    auto& entry = unacknowledged_[unacknowledgedHead_++];
    deliverEvent(std::move(entry.event), entry.bytes);
    settled = true;
  }
  if (acknowledged.final && unacknowledgedHead_ < unacknowledged_.size()) {
    // Their connection is over without their acknowledgement: they are still at the front of the
    // queue, and go again from there. The collector has the start of the first one when its end
    // acknowledged part of that line: a cut line.
    leftQueued_ = unacknowledged_.size() - unacknowledgedHead_;
    leftCut_ = acknowledged.bytes > unacknowledged_[unacknowledgedHead_].start;
    unacknowledgedHead_ = unacknowledged_.size();
    queue_->unsend();
    if (left != nullptr) *left = leftQueued_;
    // A send that failed, though no write was in flight: said, as its end will be. A connection
    // lost while running (a write deadline, a collector's reset) leaves the collector the start
    // of the line in progress, as a stop does, and says so as a stop does.
    if (running_ && leftCut_) {
      VELUN_LOG("DM", warning) << "Destination " << destination_->getStatus() << " lost its connection with the line "
                               << "cut: the " << leftQueued_ << " event(s) it did not acknowledge go again";
    }
    if (running_) noteSendFailed(boost::asio::error::connection_aborted);
    settled = true;
  }
  if (unacknowledgedHead_ == unacknowledged_.size()) {
    unacknowledged_.clear();
    unacknowledgedHead_ = 0;
  } else if (unacknowledgedHead_ > unacknowledged_.size() / 2) {
    unacknowledged_.erase(unacknowledged_.begin(),
                          unacknowledged_.begin() + static_cast<std::ptrdiff_t>(unacknowledgedHead_));
    unacknowledgedHead_ = 0;
  }
  return settled;
}

void DestinationWorker::pollAcknowledgement() {
  if (ackPollArmed_ || unacknowledgedCount() == 0 || !(running_ || stopping_)) return;
  ackPollArmed_ = true;
  if (ackPollDelay_ < ackPollSoonest) ackPollDelay_ = ackPollSoonest;
  ackTimer_->timer.expires_after(ackPollDelay_);
  ackTimer_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
    self->ackPollArmed_ = false;
    if (waited == boost::asio::error::operation_aborted || !self->running_) return;
    const bool moved = self->settleAcknowledged();
    self->ackPollDelay_ = moved ? ackPollSoonest : std::min(self->ackPollDelay_ * 2, ackPollLatest);
    self->handleQueue({});
    self->pollAcknowledgement();
  });
}

bool DestinationWorker::gatherLines(const std::shared_ptr<Event>& front, std::size_t position) {
  linesEvents_.clear();
  linesEvents_.push_back(front);
  queue_->eventsBehind(front, position, linesPerWrite - 1, linesEvents_);
  if (linesEvents_.size() == 1) {
    linesEvents_.clear();
    return false;
  }
  // The front's line opens the text; line_ renders the others one by one.
  linesText_.swap(line_);
  linesEnds_.assign(1, linesText_.size());
  for (std::size_t i = 1; i < linesEvents_.size(); ++i) {
    try {
      linesEvents_[i]->formatInto(record_.format, line_);
    } catch (const std::exception&) {
      // It is dropped, with its error, when it comes to the front of the queue.
      linesEvents_.resize(i);
      break;
    }
    if (linesText_.size() + line_.size() > linesWriteBytes || !takeRateUnit()) {
      linesEvents_.resize(i);
      break;
    }
    linesText_ += line_;
    linesEnds_.push_back(linesText_.size());
  }
  if (linesEvents_.size() > 1) return true;
  linesText_.swap(line_);
  linesEvents_.clear();
  return false;
}

bool DestinationWorker::takeRateUnit() {
  if (!record_.rateLimits.isEnabled()) return true;
  // As the event's own cycle would: a refusal that starts a spell of them is reported, and the
  // event waits at the front for the budget.
  bool changed = false;
  if (destination_->tryConsume(changed)) return true;
  if (changed) queue_->notify(nullptr, Queue::RATE_LIMITED);
  return false;
}

void DestinationWorker::onLinesComplete(const boost::system::error_code& code, std::size_t taken) {
  inFlight_ = false;
  // The events whose whole line the connection took are delivered, in order, once acknowledged;
  // the others stay in the queue, to go again once the destination is usable.
  std::size_t whole = 0;
  while (whole < linesEvents_.size() && linesEnds_[whole] <= taken) ++whole;
  if (code) {
    if (running_) noteSendFailed(code);
  } else {
    noteSendWentThrough();
  }
  std::size_t sent = 0;
  for (std::size_t i = 0; i < whole; ++i) {
    const std::size_t bytes = linesEnds_[i] - (i == 0 ? 0 : linesEnds_[i - 1]);
    if (sentWhole(std::move(linesEvents_[i]), sendConnection_, sendStart_ + linesEnds_[i] - bytes,
                  sendStart_ + linesEnds_[i], bytes)) {
      ++sent;
    }
  }
  // One lock for the write's events: they wait for their acknowledgement apart from the queue.
  if (sent > 0) queue_->markSent(sent);
  linesEvents_.clear();
  // A write that failed may have ended its connection: what it did not acknowledge goes again.
  if (code) settleAcknowledged();
  if (!code && running_) postNextCycle();
}

void DestinationWorker::noteSendFailed(const boost::system::error_code& code) {
  // The destinations log their failures at a low level: the first failure of an outage is
  // what must show at the default level, once, and so is its end.
  if (failedSends_++ == 0) {
    VELUN_LOG("DM", warning) << "Sending to " << destination_->getStatus() << " failed: " << code.message()
                             << "; the event stays queued";
  }
}

void DestinationWorker::noteSendWentThrough() {
  if (failedSends_ == 0) return;
  VELUN_LOG("DM", info) << "Sending to " << destination_->getStatus() << " resumed after " << failedSends_
                        << " failed attempt(s)";
  failedSends_ = 0;
}

void DestinationWorker::onConnected(const boost::system::error_code& code) {
  VELUN_LOG("DM", trace) << destination_->getStatus() << " has become available";
  handleQueue(code);
}

void DestinationWorker::doStop(std::function<void()> stopped) {
  retryTimer_->timer.cancel();
  // Once only: a worker released later must not take the wake-up of its successor on the queue.
  if (!running_) {
    if (stopped) stopped();
    return;
  }
  running_ = false;
  stopping_ = true;
  stopped_ = std::move(stopped);
  queue_->setConditional(nullptr);
  destination_->setConnectedCallback(nullptr);
  settleAcknowledged();
  if (!inFlight_ && unacknowledgedCount() == 0) {
    finishStop();
    return;
  }
  if (inFlight_) {
    // A line the collector has begun to receive is finished rather than cut: cut, it would
    // reach the collector as a broken event and, sent again after the next start, once more
    // whole. The lines behind it stay queued for the disk cache. The wait lasts only while the
    // collector takes bytes: the reader is stopped meanwhile, and a log may wrap.
    const auto bound = destination_timing::STOP_WRITE_TIMEOUT;
    VELUN_LOG("DM", info) << "Stopping: the write in progress to " << destination_->getStatus()
                          << " may take up to " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
                          << " seconds to finish its line, while the collector takes it";
  }
  // Lines sent whole are delivered once the collector acknowledges them, which one that reads
  // does within moments; the stop waits for that under the same rule, and what is still not
  // acknowledged when it ends stays queued, its connection reset.
  stopBegan_ = std::chrono::steady_clock::now();
  stopProgressAt_ = stopBegan_;
  stopProgress_ = stopProgress();
  // A send that stands between two lines completes at once; its completion ends the stop.
  if (inFlight_) destination_->endSendAtLine();
  watchStopWait();
}

std::uint64_t DestinationWorker::stopProgress() {
  const std::uint64_t acknowledged =
      unacknowledgedCount() > 0 ? destination_->acknowledged(unacknowledgedConnection_).bytes : 0;
  return destination_->sendProgress() + acknowledged;
}

void DestinationWorker::watchStopWait() {
  // Real time for the look and for the stall, scaled for the bound, as their durations are.
  constexpr auto look = std::chrono::milliseconds(10);
  retryTimer_->timer.expires_after(look);
  retryTimer_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
    if (waited == boost::asio::error::operation_aborted || !self->stopping_) return;
    self->settleAcknowledged();
    if (!self->inFlight_ && self->unacknowledgedCount() == 0) {
      self->finishStop();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (self->stopGaveUp_) {
      if (now >= self->stopGraceEnd_) {
        self->finishStop();
      } else {
        self->watchStopWait();
      }
      return;
    }
    const std::uint64_t progress = self->stopProgress();
    if (progress != self->stopProgress_) {
      self->stopProgress_ = progress;
      self->stopProgressAt_ = now;
    }
    if (now - self->stopProgressAt_ >= destination_timing::STOP_STALL_TIMEOUT) {
      self->stopWaitExpired(true);
    } else if (now - self->stopBegan_ >= timing::scaled(destination_timing::STOP_WRITE_TIMEOUT)) {
      self->stopWaitExpired(false);
    } else {
      self->watchStopWait();
    }
  });
}

void DestinationWorker::stopWaitExpired(bool stalled) {
  if (!stopping_) return;
  const std::string stall =
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(destination_timing::STOP_STALL_TIMEOUT).count()) +
      " ms";
  stopWhy_ = stalled ? "it took nothing for " + stall
                     : "within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              destination_timing::STOP_WRITE_TIMEOUT)
                                              .count()) +
                           " seconds";
  if (inFlight_) {
    const std::string why = stalled ? "it took nothing of it for " + stall : stopWhy_;
    // A line of which nothing has gone out is not cut: the collector never sees any of it.
    const bool cut = destination_->sendBegun();
    VELUN_LOG("DM", warning) << "Stopping: " << destination_->getStatus()
                             << " did not take the write in progress (" << why << "); its connection closes "
                             << (cut ? "with the line cut" : "before any of the line went out")
                             << ", and the event stays queued";
    // The whole lines the connection took are delivered once acknowledged; the rest goes to the
    // disk cache.
    destination_->abandonSend();
  }
  // Nothing more goes out. What a collector still reading has received is acknowledged within
  // its delayed acknowledgement, so it counts as delivered and is not sent again.
  stopGaveUp_ = true;
  stopGraceEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  watchStopWait();
}

void DestinationWorker::finishIfStopping() {
  if (!stopping_) return;
  // Once the send in flight has ended, the stop waits on only for what was sent and is not
  // acknowledged yet.
  settleAcknowledged();
  if (unacknowledgedCount() > 0) return;
  retryTimer_->timer.cancel();
  finishStop();
}

void DestinationWorker::finishStop() {
  stopping_ = false;
  ackTimer_->timer.cancel();
  retryTimer_->timer.cancel();
  destination_->setConnectedCallback(nullptr);
  destination_->stop();
  // The connection is over: what its collector acknowledged up to its end is delivered, and the
  // rest stays queued for the disk cache, none of it to reach the collector from this connection.
  leftQueued_ = 0;
  leftCut_ = false;
  settleAcknowledged();
  if (leftQueued_ > 0) {
    VELUN_LOG("DM", warning) << "Stopping: " << destination_->getStatus() << " did not acknowledge " << leftQueued_
                             << " event(s) it was sent (" << stopWhy_ << "); its connection closes "
                             << (leftCut_ ? "with the line cut" : "with a reset") << ", and they stay queued";
  }
  if (auto stopped = std::move(stopped_)) {
    stopped_ = nullptr;
    stopped();
  }
}

}  // namespace Velun
