// libcurl result codes as Boost.System error codes, so that transfer outcomes reach their handlers
// in the same form as the I/O context's own errors.
#pragma once

#include <boost/system/error_code.hpp>

namespace Curl {

// Name "curlcode"; the message of a code is libcurl's text for it. A code holds the CURLcode
// value unchanged.
class curlcode_error_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const curlcode_error_category& curlcodeCategory();

boost::system::error_code makeCurlError(int curlCode);

}  // namespace Curl
