/*
 * Validates one address or host name, or a separated list of them, and reports the first problem
 * as a ValidationException. A single value is trimmed, tried as an IPv6 and an IPv4 address as
 * mode and family ask, and then checked as a host name segment by segment, with an optional
 * lookup. The list splits its value and runs a new single validator on each entry.
 */
#include "platform/host_validator.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>
#include <vector>

namespace Velun {

namespace {

// Line breaks are not trimmed, so they stay in the value and fail the later checks.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The index counts from 0 in the trimmed name, not in the text as it was entered.
[[noreturn]] void fail(const std::string& text, std::size_t index) {
  throw ValidationException(text + std::to_string(index));
}

// The segment [begin, end) of a dotted host name.
void checkSegment(const std::string& name, std::size_t begin, std::size_t end) {
  // The segment must not be empty, since its first and last characters are read below;
  // checkHostName handles empty ones itself.
  if (end - begin > 63) fail("Invalid segment length at index ", begin);
  if (!isAsciiAlnum(name[begin])) fail("Invalid first character in segment at index ", begin);
  if (!isAsciiAlnum(name[end - 1])) fail("Invalid last character in segment at index ", end - 1);
  for (std::size_t i = begin + 1; i + 1 < end; ++i) {
    const char c = name[i];
    if (!isAsciiAlnum(c) && c != '-' && c != '_') fail("Invalid character in segment at index ", i);
  }
}

void checkHostName(const std::string& name) {
  if (name.empty()) throw ValidationException("Input ip/hostname is empty.");
  if (name.size() >= 256) throw ValidationException("Input ip/hostname length exceeds 255 characters.");
  if (name.front() == '.') throw ValidationException("Input ip/hostname cannot start with '.' character");
  std::size_t begin = 0;
  while (begin < name.size()) {
    std::size_t dot = name.find('.', begin);
    const std::size_t end = dot == std::string::npos ? name.size() : dot;
    // In "host.." the second dot is at index 5, the last one, and passes; in "a..b" the empty
    // segment's dot is at 2 while the last index is 3, so it fails.
    if (end == begin) {
      // A name may end with one or two dots; an empty label anywhere else is an error.
      if (dot != name.size() - 1) fail("Empty segment found at index ", begin);
    } else {
      checkSegment(name, begin, end);
    }
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
}

void resolveHostName(const std::string& name) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code error;
  // Blocks until the system resolver answers. Only success matters here; the addresses found are
  // dropped.
  resolver.resolve(name, "", boost::asio::ip::resolver_base::v4_mapped, error);
  if (error) throw ValidationException("Hostname Resolution error: " + name + ": " + error.message());
}

}  // namespace

HostValidator::HostValidator(std::int32_t mode, std::int32_t family, bool resolve)
    : family_(family), mode_(mode), resolve_(resolve) {}

void HostValidator::validate() {
  // An empty value passes, but one of blanks alone does not: with a known family it is trimmed to
  // nothing and then fails as an address or as an empty host name.
  if (value_.empty()) return;
  // Trims the stored value itself, so getValue returns the trimmed text afterwards.
  boost::algorithm::trim_if(value_, isBlank);
  if (family_ != IPV4 && family_ != IPV6 && family_ != IPV6_OR_IPV4) return;

  const bool addressMode = mode_ == ADDRESS || mode_ == ADDRESS_OR_HOSTNAME;
  boost::system::error_code error;
  if ((family_ == IPV6 || family_ == IPV6_OR_IPV4) && addressMode) {
    boost::asio::ip::make_address_v6(value_, error);
    if (!error) return;
    if (mode_ == ADDRESS && family_ == IPV6)
      throw ValidationException("Invalid IPv6 paddress: " + value_ + ": " + error.message());
  }
  if (addressMode) {
    boost::asio::ip::make_address_v4(value_, error);
    if (!error) return;
    if (mode_ == ADDRESS)
      throw ValidationException("Invalid IPv4 address: " + value_ + ": " + error.message());
  }
  checkHostName(value_);
  if (resolve_) resolveHostName(value_);
}

HostValidatorList::HostValidatorList(bool resolve, std::string separator, bool required)
    : separator_(std::move(separator)), resolve_(resolve), required_(required) {}

void HostValidatorList::validate() {
  if (value_.empty()) {
    if (required_) throw ValidationException("Empty IP/Hostname list");
    return;
  }
  std::vector<std::string> hosts;
  // Adjacent separators are not merged, so "a,,b" split at "," yields an empty entry, which is
  // refused below.
  boost::algorithm::split(hosts, value_, boost::algorithm::is_any_of(separator_));
  for (std::string& host : hosts) {
    boost::algorithm::trim_if(host, isBlank);
    // Tested here because HostValidator accepts an empty value.
    if (host.empty()) throw ValidationException("Empty or null IP/Hostname:  " + host);
    HostValidator validator(mode_, family_, resolve_);
    validator.setValue(host);
    validator.validate();
  }
}

}  // namespace Velun
