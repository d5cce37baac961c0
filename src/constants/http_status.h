// The status lines that begin the web server's replies. Every line names HTTP/1.0, whatever
// version the request used, and ends with CR LF.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

inline const std::string HTTP_STATUS_OK = "HTTP/1.0 200 OK\r\n";
inline const std::string HTTP_STATUS_CREATED = "HTTP/1.0 201 Created\r\n";
inline const std::string HTTP_STATUS_ACCEPTED = "HTTP/1.0 202 Accepted\r\n";
inline const std::string HTTP_STATUS_NO_CONTENT = "HTTP/1.0 204 No Content\r\n";
inline const std::string HTTP_STATUS_MULTIPLE_CHOICES = "HTTP/1.0 300 Multiple Choices\r\n";
inline const std::string HTTP_STATUS_MOVED_PERMANENTLY = "HTTP/1.0 301 Moved Permanently\r\n";
inline const std::string HTTP_STATUS_MOVED_TEMPORARILY = "HTTP/1.0 302 Moved Temporarily\r\n";
inline const std::string HTTP_STATUS_NOT_MODIFIED = "HTTP/1.0 304 Not Modified\r\n";
inline const std::string HTTP_STATUS_BAD_REQUEST = "HTTP/1.0 400 Bad Request\r\n";
inline const std::string HTTP_STATUS_UNAUTHORIZED = "HTTP/1.0 401 Unauthorized\r\n";
inline const std::string HTTP_STATUS_FORBIDDEN = "HTTP/1.0 403 Forbidden\r\n";
inline const std::string HTTP_STATUS_NOT_FOUND = "HTTP/1.0 404 Not Found\r\n";
inline const std::string HTTP_STATUS_NOT_ACCEPTABLE = "HTTP/1.0 406 Not Acceptable\r\n";
inline const std::string HTTP_STATUS_REQUEST_ENTITY_TOO_LARGE = "HTTP/1.0 413 Request Entity Too Large\r\n";
inline const std::string HTTP_STATUS_UNPROCESSABLE_ENTITY = "HTTP/1.0 422 Unprocessable Entity\r\n";
inline const std::string HTTP_STATUS_INTERNAL_SERVER_ERROR = "HTTP/1.0 500 Internal Server Error\r\n";
inline const std::string HTTP_STATUS_NOT_IMPLEMENTED = "HTTP/1.0 501 Not Implemented\r\n";
inline const std::string HTTP_STATUS_BAD_GATEWAY = "HTTP/1.0 502 Bad Gateway\r\n";
inline const std::string HTTP_STATUS_SERVICE_UNAVAILABLE = "HTTP/1.0 503 Service Unavailable\r\n";

// The status line of a status code, viewing the constant itself (valid for the whole run); any
// code without a line, the "not set" status -1 included, gives the 500 line.
std::string_view httpStatusLine(int status);

}  // namespace Velun
