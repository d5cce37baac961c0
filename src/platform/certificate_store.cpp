/*
 * Brings thumbprints to one spelling, so that "AB:CD" and "ab cd" both become "abcd" and compare
 * equal as strings.
 */
#include "platform/certificate_store.h"

#include <cctype>

namespace Velun {

std::string normalizeThumbprint(const std::string& thumbprint) {
  std::string digits;
  digits.reserve(40);
  for (const char c : thumbprint) {
    if (c == ' ' || c == ':' || c == '-' || c == '\t') continue;
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

}  // namespace Velun
