/*
 * Keeps what the outputs share: a repeating timer, an event budget and the posting of callbacks.
 * The constructor arms the timer; an expiry updates the statistics, refills the budget and arms
 * the timer again, while tryConsume() draws the budget down in between. Completions and connected
 * callbacks take the same route, the run queue when one is set and the I/O context otherwise.
 */
#include "destinations/destination.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "destinations/local_run_queue.h"
#include "destinations/steady_timer.h"
#include "base/timing.h"

namespace Velun {

namespace {
constexpr std::chrono::microseconds refillPeriod{1000000};
}

void RateBudget::setLimit(std::uint32_t newLimit) {
  limit = newLimit;
  if (remaining > newLimit) remaining = newLimit;
}

bool RateBudget::tryTake() {
  // With a limit of 0 each refill leaves nothing, so every later call is refused.
  if (remaining == 0) return false;
  --remaining;
  return true;
}

Destination::Destination(boost::asio::io_context& io)
    : io_(io), timer_(std::make_unique<SteadyTimer>(io)), alive_(std::make_shared<bool>(true)) {
  armTimer();
}

Destination::~Destination() {
  // Expires the token before the timer is cancelled, so a handler still queued returns without
  // touching members.
  alive_.reset();
  Destination::stop();
}

void Destination::setConnectedCallback(ConnectedCallback callback) { connected_ = std::move(callback); }

void Destination::stop() {
  connected_ = nullptr;
  timer_->timer.cancel();
}

void Destination::setRateLimit(std::uint32_t limit) { budget_.setLimit(limit); }

bool Destination::tryConsume(bool& changed) {
  // With a limit of 2, three calls in one period return true, true, false and set changed to
  // false, false, true. The first call after the refill returns true and sets changed again.
  const bool result = budget_.tryTake();
  changed = result != allowed_;
  allowed_ = result;
  return result;
}

void Destination::useRunQueue(std::shared_ptr<LocalRunQueue> queue) { runQueue_ = std::move(queue); }

void Destination::postConnected(const boost::system::error_code& code) {
  if (!connected_) return;
  if (runQueue_) {
    runQueue_->post(connected_, code);
    return;
  }
  // The handler holds its own copy, so clearing connected_ later does not withdraw a call already
  // posted.
  boost::asio::post(io_, [callback = connected_, code] { callback(code); });
}

void Destination::postCompletion(Completion completion, const boost::system::error_code& code) {
  if (runQueue_) {
    runQueue_->post(std::move(completion), code);
    return;
  }
  boost::asio::post(io_, [completion = std::move(completion), code] { completion(code); });
}

void Destination::postCompletion(LinesCompletion completion, const boost::system::error_code& code,
                                 std::size_t taken) {
  postCompletion(Completion([completion = std::move(completion), taken](const boost::system::error_code& result) {
                   completion(result, taken);
                 }),
                 code);
}

void Destination::sendLines(std::string_view /*text*/, LinesCompletion completion) {
  postCompletion(std::move(completion), boost::asio::error::operation_not_supported, 0);
}

void Destination::armTimer() {
  // Measured from when the handler runs, not from the previous expiry.
  timer_->timer.expires_after(timing::scaled(refillPeriod));
  // A handler that was already queued when the destination went away finds the token expired.
  timer_->timer.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& code) {
    if (code == boost::asio::error::operation_aborted || alive.expired()) return;
    onTimer(code);
  });
}

void Destination::onTimer(const boost::system::error_code&) {
  // Any other error counts as an expiry.
  statistics_.update(0);
  // Sets the budget back to the limit rather than adding to it, so unused units do not carry over.
  budget_.refill();
  armTimer();
}

}  // namespace Velun
