// Whom the console's limits count a client as: an IPv4 address, or the /64 network of an IPv6
// address, since one host is commonly given a whole /64 and could otherwise pass for many.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace http::server {

// The address as text for IPv4 (an IPv4-mapped IPv6 address counts as its IPv4 address), the
// network followed by "/64" for IPv6.
std::string address_group(const boost::asio::ip::address& address);
// The same for an address in text form; text that is no address stands for itself.
std::string address_group(const std::string& address);

}  // namespace http::server
