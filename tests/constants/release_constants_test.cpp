/*
 * Checks the verification prefix and the release public key. The key text is parsed with OpenSSL
 * and must give an RSA key of 2048 bits.
 */
#include "constants/release_constants.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace Velun {
namespace {

TEST(ReleaseConstants, PrefixAndPublicKey) {
  EXPECT_EQ(TEXT_VERIFICATION_CODE, "Verification-Code");
  const std::string& prefix = *TEXT_VERIFICATION_PREFIX;
  EXPECT_EQ(prefix.size(), 29u);
  // Taken as unsigned char because isdigit is undefined for negative values other than EOF.
  EXPECT_TRUE(std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) { return std::isdigit(c); }));

  const std::string& pem = *TEXT_RELEASE_PUBLIC_KEY;
  EXPECT_EQ(pem.size(), 451u);
  // The BIO reads the string's memory in place, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // A text that cannot be parsed gives null, and the calls below need a key.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

}  // namespace
}  // namespace Velun
