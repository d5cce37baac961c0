/*
 * Draws random bytes from OpenSSL and writes them as upper-case hex, two digits a byte, so a count
 * of 16 gives 32 characters. A count that does not fit OpenSSL's int length and a failed draw are
 * both logged and yield an empty string, which a count of 0 yields too.
 */
#include "web/server/random_hex.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <boost/numeric/conversion/cast.hpp>
#include <vector>

#include "service/base/logging.h"

namespace Velun {

bool toOpenSslLength(std::size_t count, int& length) {
  try {
    // numeric_cast throws where a plain cast would change the value; the overflow types derive
    // from bad_numeric_cast, so that handler comes last.
    length = boost::numeric_cast<int>(count);
    return true;
  } catch (const boost::numeric::positive_overflow& e) {
    VELUN_LOG("---", error) << "Positive overflow: Casting size_t to int. " << e.what();
  } catch (const boost::numeric::negative_overflow& e) {
    VELUN_LOG("---", error) << "Negative overflow: Casting size_t to int. " << e.what();
  } catch (const boost::numeric::bad_numeric_cast& e) {
    VELUN_LOG("---", error) << "Bad numeric cast. " << e.what();
  }
  return false;
}

std::string genRandHexString(std::size_t count) {
  int length = 0;
  if (!toOpenSslLength(count, length)) return {};
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), length) != 1) {
    VELUN_LOG("---", debug) << "genRandHexString: Error generating random bytes. Error code: " << ERR_get_error();
    return {};
  }
  return toUpperHex(bytes.data(), bytes.size());
}

std::string toUpperHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text(2 * count, '0');
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: 0xAF becomes "AF".
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace Velun
