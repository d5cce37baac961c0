/*
 * Sends each event as one datagram to the first address its host resolves to. Construction starts
 * the resolve; its handler opens a non-blocking socket and reports the destination connected,
 * which for UDP means only that there is an address and an open socket. A send goes out directly
 * when the system takes it and through the reactor otherwise, and both ways end in handleSend(). A
 * failed socket or send sets a state and calls advanceState(), which closes the socket and backs
 * off.
 */
#include "destinations/udp_network_destination.h"

#include <boost/asio/io_context.hpp>
#include <limits>
#include <stdexcept>

#include "destinations/destination_timing.h"
#include "base/logging.h"

namespace Velun {

namespace {
// A datagram is at most 65,535 bytes with its 8-byte UDP header, and over IPv4 also with the
// 20-byte IP header.
constexpr std::size_t maxIPv4Payload = 65507;
// IPv6 does not count its own fixed header in the length: 65,535 - 8 = 65,527, against 65,535 - 8
// - 20 = 65,507 over IPv4.
constexpr std::size_t maxIPv6Payload = 65527;
}  // namespace

UDPNetworkDestination::UDPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port)
    : NetworkDestination(io, std::move(host), port), resolver_(io), socket_(io) {
  setState(INITIAL);
  advanceState();
}

UDPNetworkDestination::~UDPNetworkDestination() = default;

std::size_t UDPNetworkDestination::maxDatagramSize() const {
  return target_.protocol() == boost::asio::ip::udp::v6() ? maxIPv6Payload : maxIPv4Payload;
}

// Throws when the destination is not available, but an oversized event is completed with
// message_size and leaves the state alone. An event of 65,520 bytes passes for an IPv6 target and
// is dropped for an IPv4 one.
void UDPNetworkDestination::send(std::string_view text, Completion completion) {
  if (!isAvailable()) throw std::runtime_error("UDPDestination Not Available");
  if (text.size() > maxDatagramSize()) {
    VELUN_LOG("TCP", error) << "UDPNetworkDestination :  Event of " << text.size()
                            << " bytes dropped, larger than one datagram to " << endpointText();
    postCompletion(std::move(completion), boost::asio::error::message_size);
    return;
  }
  // Copied because an asynchronous send reads the buffer after this call has returned, when text
  // may be gone. One buffer means one send at a time.
  payload_.assign(text);
  setState(SENDING);
  // A datagram the system takes at once needs neither the reactor nor the time-out.
  boost::system::error_code code;
  const std::size_t sent = socket_.send_to(boost::asio::buffer(payload_), target_, 0, code);
  if (code != boost::asio::error::would_block) {
    handleSend(code, sent, std::move(completion));
    return;
  }
  // A send that does not end within its limit closes the socket, which ends it with an error.
  armDelay(destination_timing::SEND_TIMEOUT, [this] { handleDelay(SEND_FAILED); });
  socket_.async_send_to(boost::asio::buffer(payload_), target_,
                        guarded([this, completion = std::move(completion)](const boost::system::error_code& code,
                                                                           std::size_t bytes) mutable {
                          handleSend(code, bytes, std::move(completion));
                        }));
}

// Acts only on the states that need a next step; in the others, such as RESOLVING or SENDING, a
// handler moves things on.
void UDPNetworkDestination::advanceState() {
  switch (getState()) {
    case INITIAL:
      startResolve();
      break;
    case RESOLVE_FAILED:
      backOff(RESOLVE_DELAY);
      break;
    case CONNECT_FAILED:
    case SEND_FAILED:
      closeConnection();
      backOff(CONNECT_DELAY);
      break;
    default:
      break;
  }
}

void UDPNetworkDestination::startResolve() {
  setState(RESOLVING);
  resolver_.async_resolve(getHost(), portText(), boost::asio::ip::resolver_base::flags(),
                          guarded([this](const boost::system::error_code& code,
                                         const boost::asio::ip::udp::resolver::results_type& results) {
                            handleResolve(code, results);
                          }));
}

void UDPNetworkDestination::handleResolve(const boost::system::error_code& code,
                                          const boost::asio::ip::udp::resolver::results_type& results) {
  // An empty answer without an error counts as a failure too, so begin() below has an entry to
  // give.
  if (code || results.empty()) {
    resolveFailed("UDPNetworkDestination", "TCP");
    return;
  }
  target_ = results.begin()->endpoint();
  // The socket speaks the family of the address it sends to.
  closeConnection();
  boost::system::error_code opened = openSocket(target_.protocol());
  // Sends made directly must never block the thread of every destination.
  if (!opened) socket_.non_blocking(true, opened);
  // Holds the first failure of the two steps, open and non-blocking mode; either one leads to the
  // back-off.
  if (opened) {
    VELUN_LOG("TCP", error) << "UDPNetworkDestination : Handle resolve destination failed " << endpointText()
                            << " : " << opened.message();
    setState(CONNECT_FAILED);
    advanceState();
    return;
  }
  setState(CONNECTED);
  postConnected(code);
}

boost::system::error_code UDPNetworkDestination::openSocket(const boost::asio::ip::udp& protocol) {
  boost::system::error_code opened;
  socket_.open(protocol, opened);
  return opened;
}

void UDPNetworkDestination::handleSend(const boost::system::error_code& code, std::size_t bytes,
                                       Completion completion) {
  if (delayPending()) cancelDelay();
  if (code == boost::asio::error::message_size) {
    // The system refused the datagram for its size: no later attempt would fare better.
    VELUN_LOG("TCP", error) << "UDPNetworkDestination :  Event of " << payload_.size()
                            << " bytes dropped, larger than one datagram to " << endpointText();
    setState(CONNECTED);
  } else if (code) {
    VELUN_LOG("TCP", trace) << "UDPNetworkDestination :  Error while sending the data : " << code.value() << " : "
                            << code.message();
    setState(SEND_FAILED);
    advanceState();
  } else {
    if (bytes <= std::numeric_limits<std::uint32_t>::max()) statistics().update(static_cast<std::uint32_t>(bytes));
    setState(CONNECTED);
  }
  // Passed on in each outcome, after the state is settled, so an oversized event reports
  // message_size although the destination stays CONNECTED.
  postCompletion(std::move(completion), code);
}

// Can be called with the socket already closed. Closing cancels a waiting send, which then ends
// with an error.
void UDPNetworkDestination::closeConnection() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

}  // namespace Velun
