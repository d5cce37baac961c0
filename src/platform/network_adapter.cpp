/*
 * Converts an adapter record to and from its stored text and builds its display text. Both writers
 * run validate first, so neither produces text with an empty name, description or address. Reading
 * walks the text from left to right with a shared position that takePart moves past each "|", and
 * the remainder is the address.
 */
#include "platform/network_adapter.h"

#include "platform/host_validator.h"
#include "platform/common/validation_exception.h"

namespace {

// The DHCP state in the stored form: "1" DHCP, "0" static, "2" not reported.
char dhcpDigit(boost::logic::tribool dhcp) {
  // A tribool that is indeterminate is false in both tests, since its negation is indeterminate
  // too, and so reaches the last return.
  if (dhcp) return '1';
  if (!dhcp) return '0';
  return '2';
}

std::string dhcpWord(boost::logic::tribool dhcp) {
  if (dhcp) return "DHCP";
  if (!dhcp) return "STATIC";
  return {};
}

// The part up to the next "|", which must exist and not be the first character.
std::string takePart(const std::string& text, std::size_t& position, const char* missing) {
  const std::size_t bar = text.find('|', position);
  if (bar == std::string::npos || bar == position) throw Velun::ValidationException(missing);
  std::string part = text.substr(position, bar - position);
  position = bar + 1;
  return part;
}

}  // namespace

// The state is set explicitly because a default tribool is false, which would read as static.
NetworkAdapter::NetworkAdapter() : name("00000000-0000-0000-0000-000000000000"), dhcp(boost::logic::indeterminate) {}

void NetworkAdapter::validate(const std::string& address) const {
  if (address.empty()) throw Velun::ValidationException("NetworkAdapter : IP not given");
  if (name.empty()) throw Velun::ValidationException("NetworkAdapter : Name not given");
  if (description.empty()) throw Velun::ValidationException("NetworkAdapter : Description not given");
}

std::string NetworkAdapter::serialize(const std::string& address) const {
  validate(address);
  return name + "|" + description + "|" + dhcpDigit(dhcp) + "|" + address;
}

std::string NetworkAdapter::describe(const std::string& address) const {
  validate(address);
  return description + " " + dhcpWord(dhcp) + " " + address;
}

void NetworkAdapter::parse(const std::string& text) {
  std::size_t position = 0;
  name = takePart(text, position, "Invalid NetworkAdapter : name not found");
  description = takePart(text, position, "Invalid NetworkAdapter : description not found");
  const std::string digit = takePart(text, position, "Invalid NetworkAdapter : DHCP information not found");
  // Text other than "1" and "0" is accepted and read as not reported.
  dhcp = digit == "1"   ? boost::logic::tribool(true)
         : digit == "0" ? boost::logic::tribool(false)
                        : boost::logic::tribool(boost::logic::indeterminate);
  // Nothing follows the third bar, as in "a|b|1|".
  if (position >= text.size()) throw Velun::ValidationException("Invalid NetworkAdapter : IP not found");
  const std::string address = text.substr(position);
  // ADDRESS mode refuses host names, and the last argument turns off the lookup, so parsing never
  // waits on the network.
  Velun::HostValidator validator(Velun::HostValidator::ADDRESS, Velun::HostValidator::IPV6_OR_IPV4, false);
  validator.setValue(address);
  validator.validate();
  // An IPv6 text passes the validator but is no IPv4 address: the parser's system error.
  addresses.assign(1, boost::asio::ip::make_address_v4(address));
}
