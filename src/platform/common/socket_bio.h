// A socket BIO for TLS connections on a descriptor we own: the library's socket method but for
// its writes, which send with MSG_NOSIGNAL. The library's own socket BIO writes with write(),
// which raises SIGPIPE when the peer has gone and so ends the whole program unless it ignores
// the signal; no program of ours depends on a signal setting for that.
#pragma once

#include <openssl/types.h>

namespace Velun {

// A new BIO over the descriptor, which it never closes; null when none can be made. Hand it
// to SSL_set_bio as both the read and the write BIO (one reference serves both).
BIO* newSocketBio(int descriptor);

}  // namespace Velun
