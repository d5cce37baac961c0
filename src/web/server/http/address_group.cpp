/*
 * Reduces an address to the text key under which clients are counted together.
 */
#include "web/server/http/address_group.h"

#include <algorithm>

namespace http::server {

std::string address_group(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  // Unwrapped before the masking below, since all mapped addresses share their first 8 bytes and
  // would fall into one /64 group.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string address_group(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(address, error);
  return error ? address : address_group(parsed);
}

}  // namespace http::server
