/*
 * Builds the concrete output objects behind the factory interface. Each method passes its
 * arguments to one destination class and returns the result as a shared pointer to the base, so
 * callers need not know the concrete types. Choosing the method, and calling keepContextAlive()
 * and useRunQueue() on the result, is left to the caller.
 */
#include "destinations/destination_factory.h"

#include "destinations/file_destination.h"
#include "destinations/ssl_auth_tcp_network_destination.h"
#include "destinations/ssl_tcp_network_destination.h"
#include "destinations/tcp_network_destination.h"
#include "destinations/udp_network_destination.h"
#include "destinations/destination_configuration.h"

namespace Velun {
namespace {

// Holds no state, so one instance can make any number of outputs on different contexts.
class AgentDestinationFactory : public DestinationFactory {
 public:
  std::shared_ptr<Destination> createUDP(boost::asio::io_context& io, const std::string& host,
                                         std::uint16_t port) override {
    // std::make_shared does not return an empty pointer; an exception from the constructor passes
    // through to the caller. The base class keeps a reference to its context, so the context must
    // outlive the object.
    return std::make_shared<UDPNetworkDestination>(io, host, port);
  }
  std::shared_ptr<Destination> createTCP(boost::asio::io_context& io, const std::string& host,
                                         std::uint16_t port) override {
    return std::make_shared<TCPNetworkDestination>(io, host, port);
  }
  std::shared_ptr<Destination> createTLS(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                                         std::int32_t verificationMode) override {
    return std::make_shared<SSLTCPNetworkDestination>(io, host, port, verificationMode);
  }
  std::shared_ptr<Destination> createTLSAuth(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                                             std::int32_t verificationMode, const std::string& authKey,
                                             const TokenExchangeSettings& exchange) override {
    return std::make_shared<SSLAuthTCPNetworkDestination>(io, host, port, verificationMode, authKey, exchange);
  }
  std::shared_ptr<Destination> createFile(boost::asio::io_context& io, const FileConfiguration& file) override {
    return std::make_shared<FileDestination>(io, file);
  }
};

}  // namespace

std::shared_ptr<DestinationFactory> defaultDestinationFactory() { return std::make_shared<AgentDestinationFactory>(); }

}  // namespace Velun
