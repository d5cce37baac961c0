#include "remote/curl/curl_error.h"

#include <curl/curl.h>

namespace Curl {

const char* curlcode_error_category::name() const noexcept { return "curlcode"; }

std::string curlcode_error_category::message(int code) const {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

const curlcode_error_category& curlcodeCategory() {
  static const curlcode_error_category category;
  return category;
}

boost::system::error_code makeCurlError(int curlCode) { return {curlCode, curlcodeCategory()}; }

}  // namespace Curl
