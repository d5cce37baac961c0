#pragma once

#include <cstdint>

#include "destinations/destination_configuration.h"
#include "destinations/output_format.h"

namespace Velun::bench {

// The destination the TCP benches deliver to: syslog lines over TCP to the counting receiver on
// 127.0.0.1.
inline DestinationConfiguration tcpSyslogDestination(std::uint16_t port) {
  DestinationConfiguration destination;
  destination.network.host = "127.0.0.1";
  destination.network.port = port;
  destination.network.protocol = NetworkConfiguration::TCP;
  destination.format.type = OutputFormat::SYSLOG;
  return destination;
}

}  // namespace Velun::bench
