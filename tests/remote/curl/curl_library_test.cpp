/*
 * Checks how the shared libcurl initialiser is held and released, and that libcurl's functions
 * work while one is held. Ownership lies with the callers, as the global reference only observes.
 */
#include "remote/curl/curl_library.h"

#include <gtest/gtest.h>

#include "remote/curl/curl_global_initer.h"

namespace Velun {
namespace {

TEST(CurlGlobalIniter, SharedWhileHeldAndMadeAfreshAfterward) {
  // Needs a process in which nothing else still holds an initialiser.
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
  // Declared first so that it outlives every use of the handle below.
  const auto initer = acquireCurlGlobalIniter();
  EXPECT_TRUE(curlLibraryLoaded());
  const CurlLibrary& curl = curlLibrary();
  EXPECT_STREQ("No error", curl.easy_strerror(CURLE_OK));
  CURL* easy = curl.easy_init();
  ASSERT_NE(nullptr, easy);
  // No transfer is performed, so nothing has to listen on this port.
  EXPECT_EQ(CURLE_OK, curl.easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:1/"));
  char* url = nullptr;
  EXPECT_EQ(CURLE_OK, curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url));
  // The string belongs to the handle, so it is compared before easy_cleanup.
  EXPECT_STREQ("https://127.0.0.1:1/", url);
  curl.easy_cleanup(easy);
}

}  // namespace
}  // namespace Velun
