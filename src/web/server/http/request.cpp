#include "web/server/http/request.h"

#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace http::server {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Whether the comma-separated list holds the token, in any letter case.
bool listHasToken(const std::string& list, const char* token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && (list[first] == ' ' || list[first] == '\t')) ++first;
    while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t')) --last;
    if (boost::algorithm::iequals(list.substr(first, last - first), token)) return true;
    start = end + 1;
  }
  return false;
}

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

bool request::wantsKeepAlive() const {
  const std::string connection = headerValue("Connection");
  if (httpVersionMajor == 1 && httpVersionMinor >= 1) return !listHasToken(connection, "close");
  return listHasToken(connection, "keep-alive");
}

}  // namespace http::server
