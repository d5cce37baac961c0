// What a test reads from the console's pages as a browser would: the nonces it posts back, and the
// option a list shows selected.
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

// The text of the option that the named list shows selected, or "" when it shows none.
inline std::string selectedOption(const std::string& page, const std::string& name) {
  const auto list = page.find("id=\"" + name + "\"");
  if (list == std::string::npos) return "";
  const auto end = page.find("</select>", list);
  const auto selected = page.find(" selected>", list);
  if (selected == std::string::npos || selected > end) return "";
  const auto text = selected + std::string(" selected>").size();
  return page.substr(text, page.find('<', text) - text);
}

}  // namespace Velun::test
