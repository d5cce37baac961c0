// One UDP datagram per event line: resolve the collector once per cycle, take the first
// address, and back off after a failed send before resolving again. Nothing is read.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>

#include "destinations/network_destination.h"

namespace Velun {

class UDPNetworkDestination : public NetworkDestination {
 public:
  // Starts resolving at once.
  UDPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port);
  ~UDPNetworkDestination() override;

  // Throws std::runtime_error "UDPDestination Not Available" while unavailable. A text that no
  // datagram can carry is not sent: the completion reports message_size, and the event is
  // dropped instead of blocking its queue.
  void send(std::string_view text, Completion completion) override;

  // The largest event text one datagram to the current target carries.
  std::size_t maxDatagramSize() const;

 protected:
  // Opens the socket for the family of the target.
  virtual boost::system::error_code openSocket(const boost::asio::ip::udp& protocol);
  const char* protocolName() const override { return "UDP"; }
  void advanceState() override;
  void closeConnection() override;

 private:
  void startResolve();
  void handleResolve(const boost::system::error_code& code, const boost::asio::ip::udp::resolver::results_type& results);
  void handleSend(const boost::system::error_code& code, std::size_t bytes, Completion completion);

  boost::asio::ip::udp::resolver resolver_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint target_;
  std::string payload_;
};

}  // namespace Velun
