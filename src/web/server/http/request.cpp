/*
 * Answers questions about an already parsed request: the body's kind from its content type, the
 * body as JSON, and cookie and header lookups. These methods read fields filled earlier and leave
 * the request unchanged.
 */
#include "web/server/http/request.h"

#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace http::server {

namespace {

// With position 0, rfind can match only at the start. Letter case counts, and whatever follows the
// prefix is ignored, so "application/json; charset=utf-8" is JSON.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool request::isFormUrlEncoded() const { return startsWith(contentType, "application/x-www-form-urlencoded"); }
bool request::isJson() const { return startsWith(contentType, "application/json"); }
bool request::isMultipart() const { return startsWith(contentType, "multipart/form-data"); }

void request::getJson(boost::property_tree::ptree& tree) const {
  std::istringstream in(content);
  boost::property_tree::read_json(in, tree);
}

bool request::getCookie(const std::string& name, std::string& value) const {
  const auto it = cookies.find(name);
  if (it == cookies.end()) return false;
  value = it->second;
  return true;
}

std::string request::headerValue(const std::string& name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (boost::algorithm::iequals(it->name, name)) return it->value;
  }
  return {};
}

}  // namespace http::server
