// The nonces a test reads from the console's pages as a browser would post them back.
#pragma once

#include <string>

namespace Velun::test {

// The text after the marker up to the next quote; empty when the page has no marker.
inline std::string quotedAfter(const std::string& page, const std::string& marker) {
  const auto at = page.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

inline std::string loginPageNonce(const std::string& page) { return quotedAfter(page, "name=\"nonce\" value=\""); }
inline std::string formPageNonce(const std::string& page) { return quotedAfter(page, "id=\"nonce\"  value=\""); }

}  // namespace Velun::test
