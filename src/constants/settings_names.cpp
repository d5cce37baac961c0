/*
 * Decides by parsed octets rather than by text prefix.
 */
#include "constants/settings_names.h"

#include <boost/asio/ip/address_v4.hpp>

namespace Velun {

bool isSkippedAdapterAddress(std::string_view address) {
  boost::system::error_code error;
  // The error_code overload reports malformed text through error instead of throwing.
  const auto parsed = boost::asio::ip::make_address_v4(std::string(address), error);
  if (error) return false;
  const auto bytes = parsed.to_bytes();
  return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) || parsed.is_unspecified();
}

}  // namespace Velun
