// One parsed HTTP request as every page of the console sees it: method, target, query and body
// parameters, headers, cookies, uploaded parts and the caller's address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace http::server {

struct header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct request_part {
  std::string contentType;
  std::string contentDisposition;
  std::string contentTransferEncoding;
  std::string data;
  std::string name;
  std::string filename;
};

struct request {
  // Method bits; any other method name leaves 0.
  static constexpr std::int32_t GET = 1;
  static constexpr std::int32_t POST = 2;
  static constexpr std::int32_t PUT = 4;
  static constexpr std::int32_t DELETE = 8;

  std::int32_t method = 0;
  std::string path;   // the target before the first "?", as received (not decoded)
  std::string uri;    // the whole target as received
  std::string query;  // after the first "?", as received
  std::map<std::string, std::string> queryParameters;
  std::int32_t httpVersionMajor = 0;
  std::int32_t httpVersionMinor = 0;
  std::vector<header> headers;
  std::string contentType;
  std::string content;
  std::vector<std::pair<std::string, std::string>> postParameters;
  std::map<std::string, std::string> cookies;
  std::vector<request_part> parts;
  std::string remoteAddress;
  std::string authorization;

  bool isFormUrlEncoded() const;
  bool isJson() const;
  bool isMultipart() const;

  // The body read as JSON; throws the reader's parse error on malformed text.
  void getJson(boost::property_tree::ptree& tree) const;

  // Copies the cookie's value into `value` when the request carries it.
  bool getCookie(const std::string& name, std::string& value) const;

  // The value of the last header of that name in any letter case; empty when there is none.
  std::string headerValue(const std::string& name) const;
};

}  // namespace http::server
