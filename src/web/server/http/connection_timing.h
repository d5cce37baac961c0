// How long a console connection may take for each of its steps. Production values; the timers
// wait them through the timing seam, so tests can shorten them.
#pragma once

#include <chrono>

namespace http::server {

// From the accept to the end of the request (TLS handshake included). A browser sends its request
// within a fraction of this; a client that connects and waits holds a descriptor no longer.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
// For writing the reply, from when it is made (and the TLS close exchange after it).
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
// The pause after an accept that failed (out of descriptors, out of memory) before the next one.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{500};

}  // namespace http::server
