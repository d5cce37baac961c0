// How long a console connection may take for each of its steps. Production values; the timers
// wait them through the timing seam, so tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace http::server {

// From the accept to the end of the request line and headers (TLS handshake included). A browser
// sends them within a fraction of this; a client that connects and waits holds a descriptor no
// longer.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
// A body may take longer, as long as it keeps coming: no pause in it longer than this...
inline constexpr std::chrono::seconds BODY_PAUSE_TIMEOUT{5};
// ...and the whole request within this, from the accept (a body of the largest size the parser
// takes arrives in it at 4.4 KB/s).
inline constexpr std::chrono::seconds BODY_TIMEOUT{30};
// A client whose turn it is to send its TLS hello is not yet taken for one that stalls for this
// long after its accept: its hello follows its connection within a moment, and the console may
// accept the connection before it arrives. Far below the life of a place under the fastest flood
// the console can accept (256 places at 10,000 connections a second last 25 ms).
inline constexpr std::chrono::milliseconds STALL_GRACE{20};
// A request is judged by how fast it comes, not by the time since its last byte: from its first
// byte on, a client sends its request at its link's speed (a whole request in one flight, a large
// body a window a round trip), while one that sends a byte or a header line now and then, however
// often, is stalled. Past the grace, a peer whose request has come slower on average than this
// since its first byte stalls. The grace is as short as the stall grace above, for the same reason:
// a drip that looked fresh for longer than a place lasts would outlast every far client.
inline constexpr std::chrono::milliseconds REQUEST_GRACE{20};
inline constexpr std::size_t MIN_REQUEST_BYTES_PER_SECOND = 4096;
// For writing the reply, from when it is made.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
// From the reply handed to the kernel to the socket closed: the TLS close alert goes out, and the
// peer's answer to it is waited for no longer than this, whatever the peer does.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
// A busy spell has passed once the console has taken and held no more than QUIET_CONNECTIONS
// connections for this long: it renews its threads and gives the memory of the spell's
// connections back to the system, whether or not a connection lingers.
inline constexpr std::chrono::seconds QUIET_BEFORE_MEMORY_RETURN{2};
inline constexpr std::size_t QUIET_CONNECTIONS = 8;
// How often the console looks whether the WARNING of connections it turned away is due.
inline constexpr std::chrono::seconds TURNED_AWAY_LOOK{1};
// The pause after an accept that failed (out of descriptors, out of memory) before the next one.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{500};

}  // namespace http::server
