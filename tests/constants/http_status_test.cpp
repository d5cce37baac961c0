/*
 * Checks the status lines by code: version, code, reason and one closing CRLF. Codes without a
 * line of their own get the 500 line.
 */
#include "constants/http_status.h"

#include <gtest/gtest.h>

#include <string>

namespace Velun {
namespace {

TEST(HttpStatus, LinesByCode) {
  for (const int code : {200, 201, 202, 204, 300, 301, 302, 304, 400, 401, 403, 404, 406, 413, 422, 500, 501, 502, 503}) {
    const std::string_view line = httpStatusLine(code);
    // "HTTP/1.0 " has 9 characters, the code 3 and the blank 1, which makes 13.
    EXPECT_EQ(line.substr(0, 13), "HTTP/1.0 " + std::to_string(code) + " ") << code;
    EXPECT_EQ(line.find('\r'), line.size() - 2) << code;
    EXPECT_EQ(line.back(), '\n') << code;
  }
  EXPECT_EQ(httpStatusLine(413), "HTTP/1.0 413 Request Entity Too Large\r\n");
  // Equal addresses show that the constant's text is returned without a copy.
  EXPECT_EQ(httpStatusLine(200).data(), HTTP_STATUS_OK.data());
  for (const int unknown : {205, 303, 405, -1, 0, 999}) {
    EXPECT_EQ(httpStatusLine(unknown), "HTTP/1.0 500 Internal Server Error\r\n") << unknown;
  }
}

}  // namespace
}  // namespace Velun
