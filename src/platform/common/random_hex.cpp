/*
 * Draws random bytes from OpenSSL and spells them as upper-case hexadecimal by converting the
 * output of toHex. Failures are logged and come back as an empty string, which callers must test
 * for before using the result.
 */
#include "platform/common/random_hex.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <boost/numeric/conversion/cast.hpp>
#include <vector>

#include "platform/common/digest.h"
#include "base/logging.h"

namespace Velun {

namespace {

// The count as the int that OpenSSL takes; logs the overflow and gives false when it does not fit.
bool toOpenSslLength(std::size_t count, int& length) {
  // numeric_cast throws where a plain cast would silently change the number. The overflow types
  // derive from bad_numeric_cast, so that handler has to stay last.
  try {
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

}  // namespace

std::string genRandHexString(std::size_t count) {
  int length = 0;
  // Checked before the buffer is allocated, so an oversized count costs no memory.
  if (!toOpenSslLength(count, length)) return {};
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), length) != 1) {
    VELUN_LOG("---", debug) << "genRandHexString: Error generating random bytes. Error code: " << ERR_get_error();
    return {};
  }
  return toUpperHex(bytes.data(), bytes.size());
}

std::string toUpperHex(const unsigned char* bytes, std::size_t count) {
  std::string text = toHex(bytes, count);
  for (char& c : text) {
    // Decimal digits fall outside the range and stay as they are.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace Velun
