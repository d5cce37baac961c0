// How long a console connection may take for each of its steps. Production values; the timers
// wait them through the timing seam, so tests can shorten them.
#pragma once

#include <chrono>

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
// For writing the reply, from when it is made.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
// From the reply handed to the kernel to the socket closed: the TLS close alert goes out, and the
// peer's answer to it is waited for no longer than this, whatever the peer does.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
// How long the console stays without a connection after a busy spell before it renews its threads
// and gives the memory of the spell's connections back to the system.
inline constexpr std::chrono::seconds QUIET_BEFORE_MEMORY_RETURN{2};
// The pause after an accept that failed (out of descriptors, out of memory) before the next one.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{500};

}  // namespace http::server
