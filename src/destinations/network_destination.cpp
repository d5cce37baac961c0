/*
 * Turns a destination's state into its status line, description and HTML span, and runs the one
 * timer behind its waits. The state selects a row of a fixed table; the delay states add a
 * countdown taken from an atomic end time, which other threads may read. Each armed wait gets a
 * new generation number, and its handler runs only while that number is still the current one. A
 * back-off ends in handleDelay, which closes the connection, sets the next state and hands over to
 * the derived class through advanceState.
 */
#include "destinations/network_destination.h"

#include <array>
#include <boost/asio/io_context.hpp>

#include "destinations/destination_timing.h"
#include "destinations/steady_timer.h"
#include "platform/common/html.h"
#include "base/logging.h"
#include "base/timing.h"

namespace Velun {

namespace {

struct StateText {
  const char* text;
  const char* htmlClass;
  const char* html;  // null: the status text
};

// Indexed by the State values, so the rows must keep the order of the enum: CONNECT_DELAY is 6 and
// finds its text in row 6. A new state needs a row at its own number, or known() rejects it and
// its texts come out empty.
constexpr std::array<StateText, 16> stateTexts = {{
    {"Initial", "error", nullptr},
    {"Resolving", "success", nullptr},
    {"Resolve Failed", "error", nullptr},
    {"Resolve Delay", "error", nullptr},
    {"Connecting", "informational", nullptr},
    {"Connect Failed", "error", nullptr},
    {"Connect Delay", "error", nullptr},
    {"Connected", "success", nullptr},
    {"Disconnected", "error", nullptr},
    {"Sending", "success", nullptr},
    {"Send Failed", "error", nullptr},
    {"Handshake", "success", nullptr},
    {"Handshake Failed", "error", nullptr},
    {"Authenticating TLS", "success", "Authenticating"},
    {"TLS Authentication Failed", "error", "Authentication Failed"},
    {"Authentication Key Not Set", "error", nullptr},
}};

bool known(std::int32_t state) { return state >= 0 && static_cast<std::size_t>(state) < stateTexts.size(); }

std::int64_t steadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NetworkDestination::NetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port)
    : Destination(io), host_(std::move(host)), port_(port), delay_(std::make_unique<SteadyTimer>(io)) {}

NetworkDestination::~NetworkDestination() { cancelDelay(); }

bool NetworkDestination::isAvailable() const {
  const auto state = getState();
  return state == CONNECTED || state == SENDING;
}

std::string NetworkDestination::getStatus() const {
  return endpointText() + ":" + protocolName() + ":" + stateText();
}

std::string NetworkDestination::getDescription() const {
  return htmlEscape(host_) + ":" + portText() + " (" + descriptionName() + ")";
}

std::string NetworkDestination::stateName(std::int32_t state) const {
  if (!known(state)) return {};
  std::string text = stateTexts[static_cast<std::size_t>(state)].text;
  if (state == RESOLVE_DELAY || state == CONNECT_DELAY) text += " (" + std::to_string(delaySecondsLeft()) + ")";
  return text;
}

std::string NetworkDestination::stateText() const {
  return stateName(getState()) + ":Available:" + (isAvailable() ? "1" : "0");
}

std::string NetworkDestination::getStatusHtml() const {
  // Read once, so that the class and the text come from the same row even when the state changes
  // meanwhile.
  const std::int32_t state = getState();
  if (!known(state)) return "<span class=''></span>";
  const StateText& entry = stateTexts[static_cast<std::size_t>(state)];
  // Rows without an HTML text go through stateName, so the delay states show their countdown here
  // too.
  const std::string html = entry.html != nullptr ? std::string(entry.html) : stateName(state);
  return std::string("<span class='") + entry.htmlClass + "'>" + html + "</span>";
}

long long NetworkDestination::delaySecondsLeft() const {
  // With a scale of 0.5 and 13,500,000 microseconds left, the result is 27. The cast drops the
  // fraction, so 26.9 shows as 26.
  const double left = static_cast<double>(delayEnd_.load(std::memory_order_relaxed) - steadyMicroseconds());
  // Under a test's time scale the countdown still shows the seconds a production wait has left.
  return static_cast<long long>(left / timing::scale() / 1000000.0);
}

std::uint64_t NetworkDestination::armDelay(std::chrono::microseconds productionDelay, std::function<void()> handler) {
  const auto delay = timing::scaled(productionDelay);
  const std::uint64_t generation = ++delayGeneration_;
  delayPending_ = true;
  delayEnd_.store(steadyMicroseconds() + delay.count(), std::memory_order_relaxed);
  // Setting a new expiry cancels a wait still pending on this timer; its handler then gets
  // operation_aborted.
  delay_->timer.expires_after(delay);
  delay_->timer.async_wait(
      guarded([this, generation, handler = std::move(handler)](const boost::system::error_code& code) {
        // A wait that was cancelled or replaced, or whose expiry was already queued when it
        // was cancelled, is not the current one any more.
        if (code == boost::asio::error::operation_aborted || generation != delayGeneration_) return;
        // Cleared before the handler is called, because the handler may arm the next wait and that
        // wait's flag must survive.
        delayPending_ = false;
        handler();
      }));
  return generation;
}

void NetworkDestination::backOff(std::int32_t delayState) {
  setState(delayState);
  armDelay(destination_timing::BACKOFF_DELAY, [this] { handleDelay(INITIAL); });
}

// The state has to be set before advanceState, which chooses its step by it.
void NetworkDestination::handleDelay(std::int32_t next) {
  closeConnection();
  setState(next);
  advanceState();
}

void NetworkDestination::resolveFailed(const char* className, const char* channel) {
  VELUN_LOG_AT(channel, Severity::error) << className << " :  Handle resolve destination failed " << endpointText();
  setState(RESOLVE_FAILED);
  advanceState();
}

// Raising the number disarms a handler whose expiry is already queued, which the timer's own
// cancel can no longer reach. With no wait pending this merely uses up a number.
void NetworkDestination::cancelDelay() {
  ++delayGeneration_;
  delayPending_ = false;
  delay_->timer.cancel();
}

}  // namespace Velun
