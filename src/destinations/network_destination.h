// The common base of the UDP, TCP, TLS and TLS_AUTH destinations: the connection state every
// network destination walks through, its status texts, and the one delay timer that serves the
// back-offs, resets and time-outs of a destination.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "destinations/destination.h"

namespace Velun {

struct SteadyTimer;

class NetworkDestination : public Destination {
 public:
  enum State : std::int32_t {
    INITIAL = 0,
    RESOLVING = 1,
    RESOLVE_FAILED = 2,
    RESOLVE_DELAY = 3,
    CONNECTING = 4,
    CONNECT_FAILED = 5,
    CONNECT_DELAY = 6,
    CONNECTED = 7,
    DISCONNECTED = 8,  // no destination enters it
    SENDING = 9,
    SEND_FAILED = 10,
    HANDSHAKE = 11,
    HANDSHAKE_FAILED = 12,  // no destination enters it
    AUTHENTICATING = 13,
    AUTHENTICATION_FAILED = 14,  // no destination enters it
    // A token-authentication destination whose key is still a placeholder: it never connects.
    AUTHENTICATION_KEY_NOT_SET = 15,
  };

  NetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port);
  ~NetworkDestination() override;

  // Connected or Sending.
  bool isAvailable() const override;
  // host ":" port ":" the protocol ":" and the state text; the host as configured.
  std::string getStatus() const override;
  // The HTML-escaped host ":" port " (" the protocol ")".
  std::string getDescription() const override;
  // "<span class='" class "'>" text "</span>"; an unknown state gives an empty span.
  std::string getStatusHtml() const override;

  // The state's text, ":Available:" and 1 or 0; "Connect Delay (27):Available:0" during a back-off.
  std::string stateText() const;
  std::int32_t getState() const { return state_.load(std::memory_order_relaxed); }
  const std::string& getHost() const { return host_; }
  std::uint16_t getPort() const { return port_; }

 protected:
  void setState(std::int32_t state) { state_.store(state, std::memory_order_relaxed); }

  // The protocol in the status line ("TCP", "TLS TCP", "UDP") and in the description.
  virtual const char* protocolName() const = 0;
  virtual const char* descriptionName() const { return protocolName(); }
  // One step of the state machine, chosen by the current state.
  virtual void advanceState() = 0;
  // Closes the socket of the current connection, errors ignored.
  virtual void closeConnection() = 0;

  // Waits the (production) delay on the delay timer and then calls the handler, unless the wait
  // was cancelled or replaced first: arming the timer always ends the wait before it. Returns
  // the wait's number, by which delayIs tells whether it is still the current one.
  std::uint64_t armDelay(std::chrono::microseconds productionDelay, std::function<void()> handler);
  void cancelDelay();
  bool delayPending() const { return delayPending_; }
  bool delayIs(std::uint64_t wait) const { return delayPending_ && wait == delayGeneration_; }
  // Enters the delay state for the back-off, after which everything starts again from Initial.
  void backOff(std::int32_t delayState);
  // The end of a delay: closes the connection and goes on from the state.
  void handleDelay(std::int32_t next);
  // Logs the failed resolve on the channel and backs off.
  void resolveFailed(const char* className, const char* channel);
  std::string endpointText() const { return host_ + ":" + std::to_string(port_); }
  std::string portText() const { return std::to_string(port_); }

 private:
  // The text of a state, with the back-off countdown where the state has one.
  std::string stateName(std::int32_t state) const;
  // Seconds left of the current wait as the production timer would count them.
  long long delaySecondsLeft() const;

  const std::string host_;
  const std::uint16_t port_;
  std::atomic<std::int32_t> state_{INITIAL};
  std::unique_ptr<SteadyTimer> delay_;
  // Tells a finished wait whether it is still the current one.
  std::uint64_t delayGeneration_ = 0;
  bool delayPending_ = false;
  // The end of the current wait in production microseconds of the steady clock, for the
  // countdown that the console's threads read.
  std::atomic<std::int64_t> delayEnd_{0};
};

}  // namespace Velun
