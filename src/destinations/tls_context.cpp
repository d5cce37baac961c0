/*
 * Builds the context for TLS connections to collectors, and throws rather than hand one out
 * without its version floor.
 */
#include "destinations/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace Velun::detail {

boost::asio::ssl::context makeTlsDestinationContext() {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    throw boost::system::system_error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                boost::asio::error::get_ssl_category()),
                                      "TLS destination context");
  }
  // With compression on, the length of an encrypted record can hint at its content, so it is
  // turned off.
  context.set_options(boost::asio::ssl::context::no_compression);
  return context;
}

}  // namespace Velun::detail
