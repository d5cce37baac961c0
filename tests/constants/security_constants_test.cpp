/*
 * Checks the form of the built-in keys and the two password hash schemes. The schemes are taken
 * from their table by position and their results compared with fixed reference hashes.
 */
#include "constants/security_constants.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <string>

namespace Velun {
namespace {

TEST(SecurityConstants, BuiltInKeysAreAes256KeysInHex) {
  // 64 hexadecimal digits stand for 32 bytes, the length of an AES-256 key; lower case is refused.
  const boost::regex key("[0-9A-F]{64}");
  for (const auto* text : {&TEXT_VDQ_AUTH_LEGACY_KEY, &TEXT_TLS_AUTH_LEGACY_KEY, &TEXT_KEY_DERIVATION_CONSTANT}) {
    EXPECT_TRUE(boost::regex_match(*text, key));
  }
  EXPECT_TRUE(TEXT_VDQ_AUTH_LEGACY_IV.empty());
  EXPECT_TRUE(TEXT_TLS_AUTH_LEGACY_IV.empty());
}

// Reference values from an independent PBKDF2 implementation (Python's hashlib); the salt is
// taken as its characters, not decoded from hexadecimal.
TEST(SecurityConstants, PasswordSchemesMatchAReferencePbkdf2) {
  const auto& sha3_512 = TABLE_PASSWORD_HASH_ALGORITHMS[0];
  const auto& sha3_256 = TABLE_PASSWORD_HASH_ALGORITHMS[1];
  // Position and schemeIndex must agree: entry 0 is SHA3-512, entry 1 SHA3-256.
  EXPECT_EQ(sha3_512.schemeIndex, 0);
  EXPECT_EQ(sha3_512.schemeName, "PBKDF2_SHA3_512");
  EXPECT_EQ(sha3_256.schemeIndex, 1);
  EXPECT_EQ(sha3_256.schemeName, "PBKDF2_SHA3_256");

  EXPECT_EQ(sha3_512.deriveHash(1000, "00AB", "Secret pass"),
            "88311DD63088E0D68FF53FD60AE1038CF6E104EBE840EADBBEF1BD160619B01E"
            "2D3FD5F7D32A1AC7FB6049635CCBC20086068DF8B4A06CA6FE19237B3744BA73");
  EXPECT_EQ(sha3_256.deriveHash(1000, "00AB", "Secret pass"),
            "D9DE82DC0D59288A6BC6885ACB13F30B58FD159E3B8486E266323DCC893B1726");
  // An empty salt and an empty password are still hashed.
  EXPECT_EQ(sha3_256.deriveHash(1, "", ""), "1C18FF4FE43C2B352765FA1BED79513EF8A61A6FD02B7948DBCCB448186A3CFA");
  // hashLength counts bytes, and each byte is written as two digits.
  EXPECT_EQ(sha3_512.deriveHash(1, "salt", "pw").size(), 2 * sha3_512.hashLength);
}

}  // namespace
}  // namespace Velun
