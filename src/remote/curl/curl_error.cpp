/*
 * Gives libcurl's result codes a Boost error category, with message texts from the library loaded
 * at run time.
 */
#include "remote/curl/curl_error.h"

#include <curl/curl.h>

#include <exception>
#include <string>

#include "remote/curl/curl_library.h"

namespace Curl {

const char* curlcode_error_category::name() const noexcept { return "curlcode"; }

std::string curlcode_error_category::message(int code) const {
  try {
    return Velun::curlLibrary().easy_strerror(static_cast<CURLcode>(code));
  } catch (const std::exception& failure) {
    // Reached when libcurl cannot be loaded: the number still identifies the error.
    return "libcurl error " + std::to_string(code) + " (" + failure.what() + ")";
  }
}

// One shared instance, since Boost compares categories by address by default.
const curlcode_error_category& curlcodeCategory() {
  static const curlcode_error_category category;
  return category;
}

boost::system::error_code makeCurlError(int curlCode) { return {curlCode, curlcodeCategory()}; }

}  // namespace Curl
