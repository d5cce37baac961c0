// How much of a TLS client hello the bytes at the start of a connection hold: the hello is one
// handshake message, whose own header states its length, and may span several records. Looked at
// before the TLS library reads the socket, to tell a peer that has said its part from one that
// still owes it.
#pragma once

#include <cstddef>

namespace http::server {

enum class hello_state {
  Partial,  // a hello so far, not all of it
  Whole,    // the whole hello message
  Other,    // not the records of a TLS handshake
};

hello_state clientHelloIn(const unsigned char* bytes, std::size_t size);

}  // namespace http::server
