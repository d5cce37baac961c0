/*
 * Issues and checks signed login tickets without keeping a list of them. issue() joins the time, a
 * random part and an HMAC over both; verify() splits the text again, recomputes the HMAC with the
 * same key and only then judges the age.
 */
#include "web/server/login_ticket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "platform/common/digest.h"

namespace Velun {

namespace {

// Random bytes of each ticket: two tickets of the same second differ.
constexpr std::size_t RANDOM_BYTES = 16;
// The seconds since 1970 in decimal: a ticket with more digits is no ticket of ours.
constexpr std::size_t MAX_TIME_DIGITS = 12;
constexpr char SEPARATOR = '-';
// The time, the random part and the signature with their separators fit in this.
constexpr std::size_t MAX_TICKET = 128;

std::int64_t wholeSeconds(timing::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

LoginTicket::LoginTicket() {
  // RAND_bytes returns 1 on success; throwing here means no object exists without its random key.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("no random key for the login page's tickets");
  }
}

std::string LoginTicket::issue(timing::TimePoint now) const {
  std::array<unsigned char, RANDOM_BYTES> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw std::runtime_error("no random part for a login page's ticket");
  }
  const std::string signedPart = std::to_string(wholeSeconds(now)) + SEPARATOR + toHex(random.data(), random.size());
  return signedPart + SEPARATOR + signature(signedPart);
}

bool LoginTicket::verify(std::string_view ticket, timing::TimePoint now) const {
  if (ticket.size() > MAX_TICKET) return false;
  const std::size_t timeEnd = ticket.find(SEPARATOR);
  const std::size_t signatureStart = ticket.rfind(SEPARATOR);
  // Equal positions mean a single separator, so a part is missing.
  if (timeEnd == std::string_view::npos || timeEnd == 0 || timeEnd > MAX_TIME_DIGITS || signatureStart == timeEnd) {
    return false;
  }
  const std::string_view time = ticket.substr(0, timeEnd);
  if (!std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const std::string expected = signature(ticket.substr(0, signatureStart));
  const std::string_view given = ticket.substr(signatureStart + 1);
  // The sizes must match first, as CRYPTO_memcmp reads the same number of bytes from both. Its
  // running time does not depend on where they differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return false;
  }
  // Cannot throw or overflow: the text is 1 to 12 decimal digits by now.
  const std::int64_t issued = std::stoll(std::string(time));
  const std::int64_t current = wholeSeconds(now);
  // Both ends count: a ticket is good in the second of its issue and still when its age equals
  // LIFETIME.
  return issued <= current && current - issued <= LIFETIME.count();
}

std::string LoginTicket::signature(std::string_view signedPart) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  // HMAC sets length to the 32 bytes of SHA-256, so only that much of the larger buffer is written
  // out.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(signedPart.data()),
       signedPart.size(), mac.data(), &length);
  return toHex(mac.data(), length);
}

}  // namespace Velun
