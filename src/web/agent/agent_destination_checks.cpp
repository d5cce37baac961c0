// Warnings about destinations a central collector or the agent itself does not expect: ports,
// protocols, formats, local hosts, placeholder keys and delimiters. They never refuse a setting.
#include <string>

#include "constants/security_constants.h"
#include "destinations/destination_configuration.h"
#include "destinations/output_format.h"
#include "platform/system.h"
#include "settings/agent/agent_settings.h"
#include "web/agent/agent_web_site.h"
#include "web/server/notification_area.h"

namespace Velun {

namespace {

// JSON counts as syslog here, so it is held to ports 514 and 6514 as well.
bool isSyslogLike(std::int32_t format) {
  return format == OutputFormat::SYSLOG || format == OutputFormat::SYSLOG_ALT || format == OutputFormat::SYSLOG_5424 ||
         format == OutputFormat::JSON;
}

bool isOwnFormat(std::int32_t format) { return format == OutputFormat::VELUN || format == OutputFormat::VELUN_V2; }

}  // namespace

// The tests are independent, so one destination can raise several warnings: a remote host with
// VELUN format over TLS on port 6161 gets both the warning about TLS on 6161 and the one that
// expects 6163. The two flags gather which kinds of host appear across the list, for the closing
// test.
void AgentWebSite::checkDestinationPorts(NotificationArea& notices) const {
  using Net = NetworkConfiguration;
  const std::string hostName = getFullyQualifiedHostName();
  bool localSeen = false;
  bool remoteSeen = false;
  const auto warn = [&notices](const std::string& text) { notices.add(text, NotificationArea::WARNING, false); };
  for (const DestinationConfiguration& destination : settings_->getDestinations()) {
    if (!destination.isNetwork()) continue;
    const std::string& h = destination.network.host;
    const std::uint16_t p = destination.network.port;
    const std::int32_t r = destination.network.protocol;
    const std::int32_t f = destination.format.type;
    const std::string port = std::to_string(p);
    const std::string protocol = protocolToString(r);
    const std::string format = formatTypeToString(f);
    // An empty own name must not count, or a destination without a host would pass as local. The
    // comparison is exact, so ::1 or another spelling of the own name is treated as remote.
    const bool local = h == "127.0.0.1" || h == "localhost" || (!hostName.empty() && h == hostName);
    // A destination with an empty host sets neither flag, yet the tests for non-local hosts still
    // run on it.
    if (local) {
      localSeen = true;
    } else if (!h.empty()) {
      remoteSeen = true;
    }
    // Only plain SYSLOG is tested here; the other syslog-like formats on 6161 are caught by the
    // syslog port test below.
    if (p == 6161 && f == OutputFormat::SYSLOG && !local) {
      warn("You have configured to send SYSLOG format logs for host " + h + " to a port 6161 that normally is VELUN format");
    }
    if (p == 6163 && r != Net::TLS && !local) {
      warn("You have configured 6163 as the port for host " + h + " to use protocol " + protocol +
           ", whereas Velun Central uses protocol TLS for port 6163");
    }
    if (p == 6161 && r == Net::TLS && !local) {
      warn("You have configured TLS as the protocol for host " + h +
           " to connect to a port 6161 that is normally a 'UDP/TCP port' in Velun Central");
    }
    // UDP is left out because its ports are separate from the TCP ports a web server listens on.
    if (p == 6161 && r != Net::UDP && local) {
      warn("You have configured TCP/TLS/TLS_AUTH as the protocol for host " + h +
           " to connect to a port 6161, this is the port the webUI of the agent is running on and may "
           "render the webUI inaccessible.");
    }
    // This test and the next check the pairing from both sides: TLS_AUTH on another port warns
    // here, another protocol on 6164 warns there.
    if (r == Net::TLS_AUTH && p != 6164) {
      warn("You have configured TLS_AUTH as the protocol for host " + h + " to a port " + port +
           ", whereas Velun Central uses port 6164 for TLS_AUTH");
    }
    if (p == 6164 && r != Net::TLS_AUTH) {
      warn("You have configured 6164 as the port for host " + h + " to use protocol " + protocol +
           ", whereas Velun Central uses protocol TLS_AUTH for port 6164");
    }
    if (isOwnFormat(f) && (r == Net::UDP || r == Net::TCP) && p != 6161) {
      warn("You have configured to send " + format + " format logs for " + protocol + " host " + h + " to a port " + port +
           ", whereas Velun Central uses port 6161");
    }
    if (isOwnFormat(f) && r == Net::TLS && p != 6163) {
      warn("You have configured to send " + format + " format logs for TLS host " + h + " to a port " + port +
           ", whereas Velun Central uses port 6163 for TLS");
    }
    if (!isSyslogLike(f) && (p == 514 || p == 6514)) {
      warn("You have configured to send " + format + " format logs for host " + h +
           " to ports 514 or 6514 that is normally SYSLOG format");
    }
    // The accepted pairs are 514 with UDP or TCP and 6514 with TLS. TLS_AUTH is in neither, so a
    // syslog-like destination using it warns whatever its port.
    if (isSyslogLike(f) && !((p == 514 && (r == Net::UDP || r == Net::TCP)) || (p == 6514 && r == Net::TLS))) {
      warn("You have configured to send SYSLOG format logs for host " + h + " to a port " + port +
           ", whereas SYSLOG normally uses port 514 for UDP/TCP or port 6514 for TLS.");
    }
    // remoteSeen covers the list up to and including this destination, so a remote one satisfies
    // it by itself.
    if (destination.network.authKey == TEXT_TLS_AUTH_KEY_PLACEHOLDER && remoteSeen && r == Net::TLS_AUTH && p == 6164) {
      warn("You have not configured TLS Authentication Key yet for destination " + h +
           ". Using default Authentication Key.");
    }
  }
  // Runs after the loop because the local and the remote destination may come in either order.
  if (localSeen && remoteSeen) {
    warn("You have configured to send logs to a non-local network destination. Please remove 127.0.0.1/localhost when "
         "a valid network destination is configured.");
  }
}

void AgentWebSite::checkDestinationDelimiters(NotificationArea& notices) const {
  for (const DestinationConfiguration& destination : settings_->getDestinations()) {
    if (!isOwnFormat(destination.format.type) || destination.format.delimiterKind == 0) continue;  // kind 0 is the TAB
    // Destinations that are not network ones are checked too and appear with an empty host.
    const std::string host = destination.isNetwork() ? destination.network.host : std::string();
    notices.add("You have specified VELUN or VELUN V2 format for destination " + host +
                    ". If this destination is going to a Velun Central the delimiter should be set to TAB.",
                NotificationArea::WARNING, false);
  }
}

}  // namespace Velun
