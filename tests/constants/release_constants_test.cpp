#include "constants/release_constants.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "constants/curl_global_initer.h"
#include "constants/curl_library.h"

namespace Velun {
namespace {

TEST(ReleaseConstants, PrefixAndPublicKey) {
  EXPECT_EQ(TEXT_VERIFICATION_CODE, "Verification-Code");
  const std::string& prefix = *TEXT_VERIFICATION_PREFIX;
  EXPECT_EQ(prefix.size(), 29u);
  EXPECT_TRUE(std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) { return std::isdigit(c); }));

  const std::string& pem = *TEXT_RELEASE_PUBLIC_KEY;
  EXPECT_EQ(pem.size(), 451u);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST(CurlGlobalIniter, SharedWhileHeldAndMadeAfreshAfterward) {
  ASSERT_TRUE(CURL_GLOBAL_INITER_REF.expired());
  auto first = acquireCurlGlobalIniter();
  auto second = acquireCurlGlobalIniter();
  EXPECT_EQ(first, second);
  EXPECT_EQ(CURL_GLOBAL_INITER_REF.lock(), first);

  first.reset();
  EXPECT_FALSE(CURL_GLOBAL_INITER_REF.expired());
  second.reset();
  EXPECT_TRUE(CURL_GLOBAL_INITER_REF.expired());

  auto third = acquireCurlGlobalIniter();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(CURL_GLOBAL_INITER_REF.lock(), third);
}

// libcurl comes in with an initialiser (the program does not link it), and a handle works through
// the loaded entry points.
TEST(CurlLibrary, LoadedWithAnInitialiser) {
  const auto initer = acquireCurlGlobalIniter();
  EXPECT_TRUE(curlLibraryLoaded());
  const CurlLibrary& curl = curlLibrary();
  EXPECT_STREQ("No error", curl.easy_strerror(CURLE_OK));
  CURL* easy = curl.easy_init();
  ASSERT_NE(nullptr, easy);
  EXPECT_EQ(CURLE_OK, curl.easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:1/"));
  char* url = nullptr;
  EXPECT_EQ(CURLE_OK, curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url));
  EXPECT_STREQ("https://127.0.0.1:1/", url);
  curl.easy_cleanup(easy);
}

}  // namespace
}  // namespace Velun
