#include "destinations/destination_factory.h"

#include "destinations/destination.h"
#include "events/destination_configuration.h"
#include "service/base/logging.h"

namespace Velun {
namespace {

// Stands in until the network and file destinations are part of the build: every record is
// refused with a logged reason, so the manager creates no worker for it.
class UnavailableDestinationFactory : public DestinationFactory {
 public:
  std::shared_ptr<Destination> createUDP(boost::asio::io_context&, const std::string& host, std::uint16_t port) override {
    return refuse("UDP", host, port);
  }
  std::shared_ptr<Destination> createTCP(boost::asio::io_context&, const std::string& host, std::uint16_t port) override {
    return refuse("TCP", host, port);
  }
  std::shared_ptr<Destination> createTLS(boost::asio::io_context&, const std::string& host, std::uint16_t port,
                                         std::int32_t) override {
    return refuse("TLS", host, port);
  }
  std::shared_ptr<Destination> createTLSAuth(boost::asio::io_context&, const std::string& host, std::uint16_t port,
                                             std::int32_t, const std::string&) override {
    return refuse("TLS_AUTH", host, port);
  }
  std::shared_ptr<Destination> createFile(boost::asio::io_context&, const FileConfiguration& file) override {
    VELUN_LOG("DM", error) << "File destinations are not available in this build: " << file.path;
    return nullptr;
  }

 private:
  static std::shared_ptr<Destination> refuse(const char* protocol, const std::string& host, std::uint16_t port) {
    VELUN_LOG("DM", error) << protocol << " destinations are not available in this build: " << host << ":" << port;
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<DestinationFactory> defaultDestinationFactory() { return std::make_shared<UnavailableDestinationFactory>(); }

}  // namespace Velun
