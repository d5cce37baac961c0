// Makes the destination objects of the agent on the destination manager's I/O context. The
// manager decides which kind a record needs; a factory only constructs it, so tests hand the
// manager one that builds recording destinations instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace Velun {

class Destination;
struct FileConfiguration;
struct TokenExchangeSettings;

class DestinationFactory {
 public:
  virtual ~DestinationFactory() = default;

  // Each returns the new destination, which has started its own work (resolving, connecting,
  // opening its file), or an empty pointer when it cannot be made.
  virtual std::shared_ptr<Destination> createUDP(boost::asio::io_context& io, const std::string& host,
                                                 std::uint16_t port) = 0;
  virtual std::shared_ptr<Destination> createTCP(boost::asio::io_context& io, const std::string& host,
                                                 std::uint16_t port) = 0;
  virtual std::shared_ptr<Destination> createTLS(boost::asio::io_context& io, const std::string& host,
                                                 std::uint16_t port, std::int32_t verificationMode) = 0;
  virtual std::shared_ptr<Destination> createTLSAuth(boost::asio::io_context& io, const std::string& host,
                                                     std::uint16_t port, std::int32_t verificationMode,
                                                     const std::string& authKey,
                                                     const TokenExchangeSettings& exchange) = 0;
  virtual std::shared_ptr<Destination> createFile(boost::asio::io_context& io, const FileConfiguration& file) = 0;
};

// The agent's own factory: the UDP, TCP, TLS, TLS_AUTH and file destinations.
std::shared_ptr<DestinationFactory> defaultDestinationFactory();

}  // namespace Velun
