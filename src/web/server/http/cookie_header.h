// The name and value pairs of a Cookie header.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http::server {

// Every "name=value" of the header, left to right: a name is a run of the cookie-name bytes
// (letters, digits and !#$%&'*+-.^_`|~) directly followed by "=", its value runs up to the next
// ";". A later cookie of the same name replaces an earlier one.
void parseCookieHeader(std::string_view value, std::map<std::string, std::string>& cookies);

// url_decode of a request path: "+" becomes a space and "%" must be followed by two hexadecimal
// digits; false (with the output holding what was decoded so far) otherwise.
bool url_decode(const std::string& in, std::string& out);

// The content type served for a file extension (exact, case-sensitive); "text/plain" otherwise.
std::string extension_to_type(const std::string& extension);

}  // namespace http::server
