/*
 * Draws 16 bytes from OpenSSL, stamps the UUID bits and writes dashed hex.
 */
#include "platform/common/uuid.h"

#include "platform/common/digest.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace Velun {

std::string generateUuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("random generator failed: " + std::to_string(ERR_get_error()));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
  std::string out = toHex(bytes, sizeof bytes);
  // Ascending order matters, as each position counts the dashes already inserted: 13 is hex digit
  // 12 plus one.
  for (std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

}  // namespace Velun
