/*
 * Stands in for real destinations in tests by keeping each accepted line in memory and posting its
 * result through the base class. The outcome of a send depends on the test controls: a hold comes
 * first, then unavailability, then pending failures, and otherwise the line is recorded. One mutex
 * guards the lines, the counters and the held completions, while the availability and hold flags
 * are atomics. The factory turns every create call into an endpoint string and files the new
 * object under it, where get() and waitFor() find it from the test's thread.
 */
#include "recording_destination.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "destinations/destination_configuration.h"
#include "platform/common/html.h"

namespace Velun::test {

RecordingDestination::RecordingDestination(boost::asio::io_context& io, std::string name, bool available)
    : Destination(io), name_(std::move(name)), available_(available) {}

std::string RecordingDestination::getStatus() const {
  return name_ + ":Recording:Available:" + (isAvailable() ? "1" : "0");
}

std::string RecordingDestination::getDescription() const { return htmlEscape(name_) + " (Recording)"; }

std::string RecordingDestination::getStatusHtml() const {
  return isAvailable() ? "<span class='success'>Connected</span>" : "<span class='error'>Disconnected</span>";
}

void RecordingDestination::stop() {
  std::vector<Completion> held;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the member under the lock, so a second stop() finds nothing and no
    // completion is posted twice.
    held.swap(heldCompletions_);
  }
  for (auto& completion : held) postCompletion(std::move(completion), boost::asio::error::operation_aborted);
  Destination::stop();
}

void RecordingDestination::holdSends(bool begun) {
  // Set before held_, so that a sendBegun() that sees the hold also sees the matching answer.
  heldBegun_ = begun;
  held_ = true;
}

void RecordingDestination::send(std::string_view text, Completion completion) {
  boost::system::error_code code;
  bool recovered = false;
  {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is chosen, so attempts() includes held and failed sends while
    // lines() has only the recorded ones.
    ++attempts_;
    if (held_) {
      heldCompletions_.push_back(std::move(completion));
      return;
    }
    // Checked before the pending failures, so a send while unavailable uses none of them up. After
    // failNext(2), three sends while available give two resets and one recorded line, with
    // attempts() at 3.
    if (!available_) {
      code = boost::asio::error::not_connected;
    } else if (failures_ > 0) {
      --failures_;
      code = boost::asio::error::connection_reset;
      recovered = true;
    } else {
      lines_.emplace_back(text);
    }
  }
  if (!code) {
    statistics().update(static_cast<std::uint32_t>(text.size()));
    delivered_.notify_all();
  }
  postCompletion(std::move(completion), code);
  // Handed over after the failed completion, so the error goes out ahead of the news that the
  // destination is usable again.
  if (recovered) postConnected({});
}

void RecordingDestination::failNext(std::size_t sends) {
  std::lock_guard lock(mutex_);
  // Replaces the pending count instead of adding to it; 0 cancels failures not yet used.
  failures_ = sends;
}

void RecordingDestination::setAvailable(bool available) {
  // Callbacks and state changes belong on the I/O thread, as for a real destination.
  boost::asio::post(ioContext(), [weak = weak_from_this(), available] {
    // The handler holds only a weak pointer, so a queued change does not keep the destination
    // alive and does nothing once it is gone.
    auto self = weak.lock();
    if (!self) return;
    // The exchange yields the old value, so a repeated setAvailable(true) posts the connected
    // callback only on the real change.
    const bool was = self->available_.exchange(available);
    if (available && !was) self->postConnected({});
  });
}

std::vector<std::string> RecordingDestination::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t RecordingDestination::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool RecordingDestination::waitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all lines since construction, so lines recorded before the call satisfy it at once.
  return delivered_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

std::shared_ptr<Destination> RecordingDestinationFactory::make(boost::asio::io_context& io, const std::string& endpoint) {
  auto destination = std::make_shared<RecordingDestination>(io, endpoint, startAvailable_.load());
  {
    std::lock_guard lock(mutex_);
    // A second destination for the same endpoint replaces the first here, while made_ goes on
    // counting both.
    destinations_[endpoint] = destination;
    ++made_;
  }
  madeOne_.notify_all();
  return destination;
}

std::shared_ptr<Destination> RecordingDestinationFactory::createUDP(boost::asio::io_context& io, const std::string& host,
                                                                    std::uint16_t port) {
  return make(io, "UDP:" + host + ":" + std::to_string(port));
}

std::shared_ptr<Destination> RecordingDestinationFactory::createTCP(boost::asio::io_context& io, const std::string& host,
                                                                    std::uint16_t port) {
  return make(io, "TCP:" + host + ":" + std::to_string(port));
}

std::shared_ptr<Destination> RecordingDestinationFactory::createTLS(boost::asio::io_context& io, const std::string& host,
                                                                    std::uint16_t port, std::int32_t) {
  return make(io, "TLS:" + host + ":" + std::to_string(port));
}

std::shared_ptr<Destination> RecordingDestinationFactory::createTLSAuth(boost::asio::io_context& io,
                                                                        const std::string& host, std::uint16_t port,
                                                                        std::int32_t, const std::string&,
                                                                        const TokenExchangeSettings&) {
  return make(io, "TLS_AUTH:" + host + ":" + std::to_string(port));
}

std::shared_ptr<Destination> RecordingDestinationFactory::createFile(boost::asio::io_context& io,
                                                                     const FileConfiguration& file) {
  return make(io, "File:" + file.path);
}

std::shared_ptr<RecordingDestination> RecordingDestinationFactory::get(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = destinations_.find(endpoint);
  return it == destinations_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordingDestination> RecordingDestinationFactory::waitFor(const std::string& endpoint,
                                                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The result is ignored because the lookup below decides: a time-out leaves no entry and gives
  // null.
  madeOne_.wait_for(lock, timeout, [&] { return destinations_.count(endpoint) > 0; });
  auto it = destinations_.find(endpoint);
  return it == destinations_.end() ? nullptr : it->second;
}

std::size_t RecordingDestinationFactory::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace Velun::test
