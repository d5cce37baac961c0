// An HTML text with placeholders of the form @@@NAME@@@ (letters, digits, ":" and "_"), filled by
// name in one pass. Values are inserted as they are: whoever sets a value that can hold outside
// text escapes it for its context (htmlEscape, scriptString).
//
// A template is a value: pages keep one master copy and render a copy per request, so no two
// requests fill the same object.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Velun {

class PageTemplate {
 public:
  enum Kind : std::int32_t { ONE_SHOT = 0, PERSISTENT = 1 };

  PageTemplate() = default;
  explicit PageTemplate(std::string text) : text_(std::move(text)) {}
  PageTemplate(const char* text, std::size_t length) : text_(text, length) {}

  // Kind 0 values last for one render and win over kind 1 values; any other kind is ignored.
  void set(const std::string& name, const std::string& value, std::int32_t kind);
  void setNumber(const std::string& name, std::uint32_t number, std::int32_t kind);

  // The filled text. Drops every kind 0 value; a placeholder without a value renders empty (and
  // gains an empty kind 1 entry).
  std::string render();

  const std::string& text() const { return text_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  std::map<std::string, std::string> persistentValues_;
  std::map<std::string, std::string> oneShotValues_;
};

}  // namespace Velun
