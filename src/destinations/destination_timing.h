// Every wait of the destinations in one table. The values are the production durations; the
// timers pass them through timing::scaled, so tests shorten them all by one factor.
#pragma once

#include <chrono>

namespace Velun::destination_timing {

// The pause between a failure and closing the connection, and between file open attempts.
inline constexpr std::chrono::microseconds RESET_DELAY{1000000};
// How long the collector may take to answer the token exchange.
inline constexpr std::chrono::microseconds AUTHENTICATION_TIMEOUT{5000000};
// How long one connection attempt and one TLS handshake may take.
inline constexpr std::chrono::microseconds CONNECT_TIMEOUT{10000000};
inline constexpr std::chrono::microseconds HANDSHAKE_TIMEOUT{10000000};
// The back-off after a failed resolve, connection or send.
inline constexpr std::chrono::microseconds BACKOFF_DELAY{30000000};
// How long a collector may leave the connection unable to take an event before the connection
// is given up: a collector that accepts and stops reading must not hold a destination for ever.
inline constexpr std::chrono::microseconds WRITE_TIMEOUT{60000000};
// How long a stop waits at most for a write that has begun to finish before the connection
// closes: a collector that has not taken the line by then gets it cut where it stands.
inline constexpr std::chrono::microseconds STOP_WRITE_TIMEOUT{10000000};
// How long a stop waits for a write whose collector takes nothing of it. In real time, not
// scaled by a test's time scale: it judges a peer, whose pace (a window opened now and then by a
// slow reader) no scale changes; short, since the reader is stopped while the stop lasts and a
// log may wrap meanwhile.
inline constexpr std::chrono::milliseconds STOP_STALL_TIMEOUT{1000};
// How long one datagram send may take.
inline constexpr std::chrono::microseconds SEND_TIMEOUT{60000000};
// The longest pause between attempts to write to a file that keeps failing.
inline constexpr std::chrono::microseconds FILE_RETRY_LIMIT{30000000};

}  // namespace Velun::destination_timing
