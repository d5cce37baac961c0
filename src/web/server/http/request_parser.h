// Builds an HTTP request byte by byte from what a connection reads. Only a strict request syntax
// is accepted; a request (line, headers and body together) holds at most 131073 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "web/server/http/request.h"

namespace http::server {

class request_parser {
 public:
  enum result_type { good, bad, indeterminate };

  // The largest number of bytes consumed before a byte that may still belong to the request.
  static constexpr std::uint64_t MAX_REQUEST_BYTES = 0x20000;

  request_parser() = default;

  // One byte: good when the request is complete, bad when it cannot be valid, indeterminate while
  // more bytes are needed.
  result_type consume(request& req, char input);

  // Feeds the bytes in order until the result is not indeterminate; the result and the position
  // after the last byte consumed (bytes after it belong to the next request).
  template <typename InputIterator>
  std::pair<result_type, InputIterator> parse(request& req, InputIterator begin, InputIterator end) {
    while (begin != end) {
      result_type result = consume(req, *begin++);
      if (result != indeterminate) return {result, begin};
    }
    return {indeterminate, begin};
  }

  // True once the header block is complete and the body is being read.
  bool readingBody() const;

  // A parser for the header block and data of one multipart piece of `length` bytes.
  static request_parser forPart(std::uint64_t length);

 private:
  result_type interpretHeader(request& req);
  result_type finishBody(request& req);

  std::string methodName_;
  std::string pendingName_;
  std::string pendingValue_;
  std::uint64_t bodyCount_ = 0;
  std::uint64_t contentLength_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t consumed_ = 0;
  std::int32_t state_ = 0;
  int versionDigits_ = 0;
  bool contentLengthSeen_ = false;
  bool partMode_ = false;
};

// Splits a multipart/form-data body into the request's parts; false when the content type, a
// part's disposition or the whole body does not fit the form.
bool splitMultipart(request& req);

// Decodes an application/x-www-form-urlencoded body into name and value pairs.
void decodeFormBody(const std::string& body, std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace http::server
