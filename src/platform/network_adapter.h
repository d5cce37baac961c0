// One network adapter of the host as the agent records it: name, description, DHCP state and
// IPv4 addresses, with the stored text form ("name|description|DHCP digit|address") and the
// display form the network page shows.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/logic/tribool.hpp>
#include <string>
#include <vector>

class NetworkAdapter {
 public:
  NetworkAdapter();

  // Both writers take the address the text stands for as an argument, not from the list.
  // Throw Velun::ValidationException when the address, the name or the description is empty.
  std::string serialize(const std::string& address) const;
  std::string describe(const std::string& address) const;
  void validate(const std::string& address) const;

  // Fills the record from the stored form; throws Velun::ValidationException naming the part
  // that is missing or the validator's message for a bad address. Fields read before a failure
  // keep their new values.
  void parse(const std::string& text);

  std::string name;
  std::string description;
  boost::logic::tribool dhcp;
  std::vector<boost::asio::ip::address_v4> addresses;
};
