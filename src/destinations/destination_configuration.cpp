/*
 * Turns the settings of an output into text and that text into SHA-1 identities for its queue and
 * cache file. describe() gives the readable part, toString() adds the rate limits, and
 * transportIdentity() adds what the readable part leaves out. The texts are hash input as well as
 * display, so changing their wording changes the identities and separates an output from what is
 * stored under the old ones.
 */
#include "destinations/destination_configuration.h"

#include <locale>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "constants/settings_names.h"
#include "platform/common/digest.h"

namespace Velun {
namespace {

// The classic locale keeps the comparison independent of the locale the process runs under.
bool sameName(const std::string& a, const char* b) { return boost::algorithm::iequals(a, b, std::locale::classic()); }

}  // namespace

std::string NetworkConfiguration::toString() const {
  std::string text = host + ":" + std::to_string(port) + ":" + protocolToString(protocol);
  // TLS_AUTH gets no mode here; its mode reaches the identities through transportIdentity().
  if (protocol == TLS) {
    text += ':';
    text += verificationModeToString(verificationMode);
  }
  return text;
}

std::string RateLimits::toString() const {
  std::string text = "RateLimits(";
  if (enabled) {
    text += "EPS(limit:" + std::to_string(limit) + ",notifyEnabled:" + (notifyEnabled ? "1" : "0") +
            ",notifyMsgFrequency:" + std::to_string(notifyMsgFrequency) + ")";
  }
  return text + ")";
}

std::string DestinationConfiguration::describe() const {
  std::string text = kind != FILE_OUTPUT ? "Network:" + network.toString() : "File:" + file.path;
  return text + ":" + format.toString();
}

std::string DestinationConfiguration::entryName() const {
  // Number 0 means no settings entry, so there is no prefix to build.
  if (number == 0) return {};
  return (kind != FILE_OUTPUT ? KEY_DESTINATION : KEY_FILE_OUTPUT) + std::to_string(number);
}

std::string DestinationConfiguration::toString() const { return describe() + ":" + rateLimits.toString(); }

std::string DestinationConfiguration::transportIdentity() const {
  std::string text = format.renderingIdentity();
  if (kind != FILE_OUTPUT) {
    // Plain TLS already has its mode in describe(), but for TLS_AUTH this is the only place it
    // counts.
    const bool tls = network.protocol == NetworkConfiguration::TLS || network.protocol == NetworkConfiguration::TLS_AUTH;
    if (tls) text += "verification(" + verificationModeToString(network.verificationMode) + ")";
    // A digest of the key: a new key is a new peer session, yet the key never shows in clear.
    if (network.protocol == NetworkConfiguration::TLS_AUTH) text += "key(" + sha1Hex("velun-auth-key:" + network.authKey) + ")";
  } else {
    text += std::string("rotation(") + (file.rotateDaily ? "1" : "0") + "," + (file.useUTCDate ? "1" : "0") + "," +
            std::to_string(file.maxSizeMiB) + ")";
  }
  return text;
}

// Raising an enabled limit from 500 to 600 changes this id but not getCacheId(). While limits are
// disabled their text is just "RateLimits()", so the same edit changes neither.
std::string DestinationConfiguration::getQueueId() const { return sha1Hex(toString() + "\n" + transportIdentity()); }

std::string DestinationConfiguration::getCacheId() const { return sha1Hex(describe() + "\n" + transportIdentity()); }

// Hashes describe() with nothing added, because any extra text would no longer match the names of
// existing files.
std::string DestinationConfiguration::getLegacyCacheId() const { return sha1Hex(describe()); }

std::string protocolToString(std::int32_t protocol) {
  switch (protocol) {
    case NetworkConfiguration::TCP: return "TCP";
    case NetworkConfiguration::TLS: return "TLS";
    case NetworkConfiguration::TLS_AUTH: return "TLS_AUTH";
    // An unknown code becomes UDP here, whereas protocolFromString() throws on an unknown name.
    default: return "UDP";
  }
}

std::int32_t protocolFromString(const std::string& text) {
  // "SSL" is accepted as an alias but is written back as "TLS", so it does not survive a round
  // trip.
  if (sameName(text, "SSL") || sameName(text, "TLS")) return NetworkConfiguration::TLS;
  if (sameName(text, "TLS_AUTH")) return NetworkConfiguration::TLS_AUTH;
  if (sameName(text, "TCP")) return NetworkConfiguration::TCP;
  if (sameName(text, "UDP")) return NetworkConfiguration::UDP;
  throw std::out_of_range("Protocol Unknown: " + text);
}

std::string verificationModeToString(std::int32_t mode) { return mode != 0 ? "STRICT" : "ANY"; }

std::int32_t verificationModeFromString(const std::string& text) {
  if (sameName(text, "STRICT")) return NetworkConfiguration::STRICT;
  if (sameName(text, "ANY")) return NetworkConfiguration::ANY;
  throw std::out_of_range("VerificationMode Unknown: " + text);
}

}  // namespace Velun
