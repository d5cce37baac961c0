#include "remote/log_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace Velun {

namespace {

bool isSecretName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"token", "key", "password", "secret", "passphrase"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

void mask(boost::json::value& value, int depth) {
  if (depth > 64) return;
  if (value.is_object()) {
    for (auto& member : value.as_object()) {
      if (isSecretName(std::string(member.key())) && !member.value().is_object() && !member.value().is_array()) {
        member.value() = REDACTED;
      } else {
        mask(member.value(), depth + 1);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) mask(element, depth + 1);
  }
}

}  // namespace

std::string redactTokens(std::string text, std::initializer_list<const std::string*> tokens) {
  for (const std::string* token : tokens) {
    if (token == nullptr || token->empty()) continue;
    for (std::size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 4)) {
      text.replace(at, token->size(), REDACTED);
    }
  }
  return text;
}

std::string redactJsonBody(const std::string& body) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(body, error, {}, options);
  if (error) return "<" + std::to_string(body.size()) + " bytes>";
  mask(value, 0);
  return boost::json::serialize(value);
}

std::string quotedText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string boundedText(const std::string& text, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(text.size(), limit);
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace Velun
