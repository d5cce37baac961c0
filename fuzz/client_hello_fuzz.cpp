// The gauge of a TLS client hello (how much of it the first bytes of a connection hold) on
// arbitrary bytes, as a peer may send anything first. The first byte chooses where the bytes are
// cut, as a peek may find only the start of what comes: what the start says of itself is never
// taken back by more bytes (a hello whole, or bytes that are no handshake, stay so), since the
// console moves a connection on by what it has peeked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "web/server/http/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char* bytes = data + 1;
  const std::size_t length = size - 1;
  const std::size_t cut = length == 0 ? 0 : data[0] % (length + 1);
  using http::server::hello_state;
  const hello_state start = http::server::clientHelloIn(bytes, cut);
  const hello_state whole = http::server::clientHelloIn(bytes, length);
  if (start != hello_state::Partial && whole != start) std::abort();
  return 0;
}
