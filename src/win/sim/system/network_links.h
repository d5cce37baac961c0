// Links of the simulated host's network: a peer (an address and a port) that the host reaches
// over a link with a round trip of its own, as a collector on another continent is. The host's
// sockets carry their bytes over the machine's own loopback, where the peer's end acknowledges
// them at once; for a linked peer, what a connection's statistics (SIO_TCP_INFO) tell as
// acknowledged is what its end had acknowledged one round trip before, which is when a far
// peer's acknowledgement would reach the host. The links live in the host database, so
// velun-host can set them for a running agent; a query looks them up in a few nanoseconds while
// none changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace win::sim {

struct NetworkLink {
  std::string address;  // as the host's sockets name their peer: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  std::chrono::milliseconds roundTrip{0};
};

// Sets the link of the address and port, replacing one set before; a round trip of 0 removes it.
void setNetworkLink(const NetworkLink& link);
// The links set, by address and port.
std::vector<NetworkLink> networkLinks();

// What the connected socket's statistics tell as acknowledged of its bytes, given what its end
// has acknowledged now: the same for a peer without a link, else what it had acknowledged a round
// trip ago (as far as this process looked then; 0 before the connection is a round trip old).
std::uint64_t acknowledgedOverLink(int socket, std::uint64_t acknowledgedNow);

}  // namespace win::sim
