// velun-host net: links of the host's network, behind which a peer acknowledges a round trip late.
#include <ostream>

#include "command.h"
#include "win/sim/system/network_links.h"

namespace Velun::HostTool::NetCommands {

namespace {

// Sets and lists the simulated round-trip times towards network peers. link turns its three
// arguments into a NetworkLink and hands it to the simulator, which holds the links; links prints
// what the simulator returns. Both are reached through run.
constexpr std::string_view kUsage =
    "Usage: velun-host net <command> [arguments]\n"
    "  link ADDRESS PORT MILLISECONDS\n"
    "         the peer at ADDRESS (as 127.0.0.1 or ::1) and PORT is behind a link with that round\n"
    "         trip: what a connection to it tells as acknowledged (SIO_TCP_INFO) is what the\n"
    "         peer's end had acknowledged that long before; 0 removes the link\n"
    "  links  the links set: address, port, round trip in milliseconds\n";

int link(std::span<const std::string> args) {
  if (args.size() != 3) throw UsageError("link needs an address, a port and a round trip");
  win::sim::NetworkLink link;
  link.address = args[0];
  // 65535 is the largest port and also the largest uint16_t, so the cast loses nothing.
  link.port = static_cast<std::uint16_t>(parseNumber(args[1], 65535, "port"));
  // The longest round trip accepted is 600000 ms, which is ten minutes. Zero passes as well and
  // goes to setNetworkLink like any other number, as the way to remove a link.
  link.roundTrip = std::chrono::milliseconds(parseNumber(args[2], 600000, "round trip"));
  win::sim::setNetworkLink(link);
  return kExitOk;
}

int links(std::span<const std::string> args, std::ostream& out) {
  if (!args.empty()) throw UsageError("links takes no arguments");
  for (const win::sim::NetworkLink& link : win::sim::networkLinks()) {
    out << link.address << "\t" << link.port << "\t" << link.roundTrip.count() << "\n";
  }
  return kExitOk;
}

// The error stream is unused but stays in the signature, since kGroup holds a pointer to run and
// each group is called with both streams.
int run(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.empty()) throw UsageError("a command is missing");
  const auto rest = args.subspan(1);
  if (args[0] == "link") return link(rest);
  if (args[0] == "links") return links(rest, out);
  throw UsageError("unknown command '" + args[0] + "'");
}

const CommandGroup kGroup{"net", "links of the host's network: peers a round trip away", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::NetCommands
