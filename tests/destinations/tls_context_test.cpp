/*
 * Checks the TLS context from which several streams are created: its protocol, compression and
 * verification defaults, and that one stream's verify mode changes neither the context nor another
 * stream.
 */
#include "destinations/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace Velun {
namespace {

TEST(TlsDestinationContext, Tls12AndAboveWithoutCompression) {
  SSL_CTX* native = TLS_DESTINATION_CONTEXT->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  // The default level depends on how OpenSSL was built, so a fresh context supplies the expected
  // value.
  SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_get_security_level(native), SSL_CTX_get_security_level(plain)) << "the library's default level";
  SSL_CTX_free(plain);
  // Zero means no upper bound, so the newest version the library supports stays negotiable.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), 0);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_COMPRESSION, 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
}

TEST(TlsDestinationContext, StreamSettingsStayOnTheirStream) {
  boost::asio::io_context io;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> first(io, *TLS_DESTINATION_CONTEXT);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> second(io, *TLS_DESTINATION_CONTEXT);
  // Each connection copies the context's verify mode when it is created, so this call reaches only
  // the first stream.
  first.set_verify_mode(boost::asio::ssl::verify_peer);
  EXPECT_EQ(SSL_get_verify_mode(first.native_handle()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_get_verify_mode(second.native_handle()), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_verify_mode(TLS_DESTINATION_CONTEXT->native_handle()), SSL_VERIFY_NONE);
  EXPECT_EQ(TEXT_TLS_AUTH_LINE_END, "\n");
}

}  // namespace
}  // namespace Velun
