// The TLS context shared by every connection to a TLS collector, and the line end of the
// token-authentication exchange. Kept apart so that only the TLS destinations include Asio's SSL.
//
// The context carries only what all those connections share: TLS 1.2 and above, no compression,
// the library's default security level. What differs per destination (verification mode and
// callback) is set on each new stream, never on the context; no stream names a server in its
// hello. The web console and the remote-management client have contexts of their own.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "constants/lazy.h"

namespace Velun {

namespace detail {
boost::asio::ssl::context makeTlsDestinationContext();
}  // namespace detail

// Made on first use; streams are created from it without a lock. Non-const because a stream
// takes its context by reference.
inline constinit Lazy<boost::asio::ssl::context> TLS_DESTINATION_CONTEXT{&detail::makeTlsDestinationContext};

// Ends every message of the token-authentication exchange, in both directions.
inline const std::string TEXT_TLS_AUTH_LINE_END = "\n";

}  // namespace Velun
