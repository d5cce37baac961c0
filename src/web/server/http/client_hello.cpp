#include "web/server/http/client_hello.h"

namespace http::server {

namespace {

constexpr unsigned char HANDSHAKE_RECORD = 22;
constexpr std::size_t RECORD_HEADER = 5;
constexpr std::size_t MESSAGE_HEADER = 4;

}  // namespace

hello_state clientHelloIn(const unsigned char* bytes, std::size_t size) {
  // The message's bytes are gathered record by record: a record that is whole says nothing of the
  // message, which may go on in the next one.
  unsigned char header[MESSAGE_HEADER] = {};
  std::size_t gathered = 0;
  for (std::size_t at = 0; at < size;) {
    if (bytes[at] != HANDSHAKE_RECORD) return hello_state::Other;
    if (size - at < RECORD_HEADER) return hello_state::Partial;
    const std::size_t length = std::size_t{bytes[at + 3]} << 8 | bytes[at + 4];
    const std::size_t start = at + RECORD_HEADER;
    const std::size_t present = size - start < length ? size - start : length;
    for (std::size_t i = 0; i < present && gathered + i < MESSAGE_HEADER; ++i) header[gathered + i] = bytes[start + i];
    gathered += present;
    if (gathered >= MESSAGE_HEADER) {
      const std::size_t message = std::size_t{header[1]} << 16 | std::size_t{header[2]} << 8 | header[3];
      if (gathered >= MESSAGE_HEADER + message) return hello_state::Whole;
    }
    at = start + length;
  }
  return hello_state::Partial;
}

}  // namespace http::server
