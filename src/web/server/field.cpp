/*
 * Holds what the form controls share: running validators over the value, converting numbers to and
 * from its text, and building attribute fragments. Each fragment is empty or starts with a space,
 * so controls can append them without separators.
 */
#include "web/server/field.h"

#include <boost/lexical_cast.hpp>

#include "platform/common/html.h"

namespace Velun {

std::string attributeText(const std::string& text) { return htmlEscape(text); }

Field::Field(std::string name, std::string style, std::string cssClass)
    : style(std::move(style)), cssClass(std::move(cssClass)), name(std::move(name)) {}

void Field::validate() {
  for (const auto& validator : validators) {
    // The validator is given the value just before it checks, so a change made since the last run
    // is seen.
    validator->setValue(value_);
    validator->validate();
  }
}

void Field::setValue(std::uint64_t number) { value_ = std::to_string(number); }

// Empty text throws, and so does "2147483648", one past the largest value.
std::int32_t Field::getIntValue() const { return boost::lexical_cast<std::int32_t>(value_); }

std::string Field::styleAttribute() const { return style.empty() ? "" : " style=\"" + attributeText(style) + "\""; }
std::string Field::classAttribute() const {
  return cssClass.empty() ? "" : " class=\"" + attributeText(cssClass) + "\"";
}
std::string Field::lengthAttributes(std::uint32_t maxLength, std::uint32_t size) const {
  std::string html = styleAttribute() + classAttribute();
  if (maxLength != 0) html += " maxlength=\"" + std::to_string(maxLength) + "\"";
  if (size != 0) html += " size=\"" + std::to_string(size) + "\"";
  return html + titleAttribute();
}

std::string Field::titleAttribute() const { return title.empty() ? "" : " title=\"" + attributeText(title) + "\""; }

}  // namespace Velun
