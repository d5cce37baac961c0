// The request parser, the form-body decoder, the cookie header and the path decoding on arbitrary
// bytes: the first byte chooses the size of the reads the bytes arrive in, as a connection's
// reads would split them; pipelined requests are parsed one after the other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web/server/http/cookie_header.h"
#include "web/server/http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t at = 0;
  while (at < text.size()) {
    http::server::request req;
    http::server::request_parser parser;
    auto result = http::server::request_parser::indeterminate;
    while (at < text.size() && result == http::server::request_parser::indeterminate) {
      const std::size_t end = std::min(text.size(), at + chunk);
      const auto [parsed, position] = parser.parse(req, text.begin() + static_cast<std::ptrdiff_t>(at),
                                                   text.begin() + static_cast<std::ptrdiff_t>(end));
      result = parsed;
      at = static_cast<std::size_t>(position - text.begin());
    }
    if (result != http::server::request_parser::good) break;
    std::string decoded;
    http::server::url_decode(req.path, decoded);
    std::vector<std::pair<std::string, std::string>> pairs;
    http::server::decodeFormBody(req.content, pairs);
    std::map<std::string, std::string> cookies;
    http::server::parseCookieHeader(req.query, cookies);
  }
  return 0;
}
