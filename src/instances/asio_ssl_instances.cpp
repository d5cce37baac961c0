// Asio's SSL functions, apart from the core ones so that a program without TLS pulls no OpenSSL
// code in through them.
#include <boost/asio/ssl/impl/src.hpp>
