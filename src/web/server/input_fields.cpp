/*
 * Turns the state of each form control into its HTML and checks posted values for length. The
 * controls take their name, value and shared attributes from Field, and render() joins them into
 * one element. Names and values pass through an escaping helper on the way, while suffix is
 * written as it stands, so it must be ready-made attribute text and never a user's input.
 */
#include "web/server/input_fields.h"

#include "platform/common/html.h"
#include "platform/common/uuid.h"
#include "platform/common/validation_exception.h"

namespace Velun {

// The limit itself still passes: with maxLength 128, a value of 128 bytes is taken and one of 129
// throws. Bytes are counted, so a character that UTF-8 stores in two bytes counts twice.
void checkLength(const std::string& value, std::uint32_t maxLength) {
  if (maxLength != 0 && value.size() > maxLength) {
    throw ValidationException("Number of characters not in bound. Must be less than '" + std::to_string(maxLength) +
                              "' characters");
  }
}

Button::Button(std::int32_t kind, const std::string& name) : Field(name), kind(kind) {
  switch (kind) {
    case BUTTON: value_ = "Click"; break;
    case SUBMIT: value_ = "Submit"; break;
    case RESET: value_ = "Reset"; break;
    // Another number leaves value_ as Field set it up, and render() then writes an empty type.
    default: break;
  }
}

std::string Button::render() {
  const char* type = kind == BUTTON ? "BUTTON" : kind == SUBMIT ? "SUBMIT" : kind == RESET ? "RESET" : "";
  std::string html = std::string("<input type=\"") + type + "\"";
  html += " name=\"" + attributeText(name) + "\" id=\"" + attributeText(name) + "\"";
  html += " value=\"" + attributeText(value_) + "\"";
  html += styleAttribute() + classAttribute() + titleAttribute();
  if (disabled) html += " disabled";
  html += " " + suffix + "/>";
  return html;
}

TextField::TextField(const std::string& name, std::uint32_t size, std::uint32_t maxLength)
    : Field(name), size(size), maxLength(maxLength) {}

void TextField::validate() {
  // Runs before Field's own checks, so an overlong value throws without reaching them.
  checkLength(value_, maxLength);
  Field::validate();
}

std::string TextField::render() {
  std::string html = masked ? "<input type=\"password\" " : "<input type=\"text\" ";
  html += "  name=\"" + attributeText(name) + "\"  id=\"" + attributeText(name) + "\"";
  // A masked field holds a secret: the page never carries it, an empty post keeps it.
  html += "  value=\"" + (masked ? std::string() : htmlEscapeText(value_, false)) + "\"";
  html += lengthAttributes(maxLength, size);
  if (disabled) html += " disabled ";
  html += " " + suffix + ">";
  return html;
}

TextArea::TextArea(const std::string& name, std::uint32_t cols, std::uint32_t rows)
    : Field(name), rows(rows), cols(cols) {}

std::string TextArea::render() {
  std::string html = "<textarea ";
  html += "  name=\"" + attributeText(name) + "\"  id=\"" + attributeText(name) + "\"";
  html += styleAttribute() + classAttribute();
  if (maxLength != 0) html += " maxlength=\"" + std::to_string(maxLength) + "\"";
  if (rows != 0) html += " rows=\"" + std::to_string(rows) + "\"";
  if (cols != 0) html += " cols=\"" + std::to_string(cols) + "\"";
  html += titleAttribute();
  if (disabled) html += " disabled";
  html += " " + suffix + ">";
  // Escaped like every other value: a text area's content is text, not markup.
  html += htmlEscapeText(value_, false);
  html += "</textarea>";
  return html;
}

PasswordField::PasswordField(const std::string& name) : Field(name) {}

void PasswordField::validate() {
  checkLength(value_, maxLength);
  Field::validate();
}

std::string PasswordField::render() {
  std::string html = "<input type=\"password\" ";
  html += "  name=\"" + attributeText(name) + "\"  id=\"" + attributeText(name) + "\"";
  html += lengthAttributes(maxLength, size);
  if (disabled) html += " disabled";
  html += " " + suffix + ">";
  return html;
}

HiddenField::HiddenField(const std::string& name) : Field(name) {}

std::string HiddenField::render() {
  return "<input type=\"hidden\"   name=\"" + attributeText(name) + "\"  id=\"" + attributeText(name) +
         "\"  value=\"" + htmlEscapeText(value_, false) + "\">";
}

// Replaces the value held so far, so it must run before render() for the page to carry the new
// one.
void HiddenField::setRandomValue() { value_ = generateUuid(); }

CheckBox::CheckBox(const std::string& name) : Field(name) {}

// Empty and "0" give 0, while "1", "on" or other text gives 1; render() ticks the box by the same
// test.
std::int32_t CheckBox::getIntValue() const { return !value_.empty() && value_ != "0" ? 1 : 0; }

std::string CheckBox::render() {
  std::string html = "<input type=\"checkbox\"";
  html += " name=\"" + attributeText(name) + "\" id=\"" + attributeText(name) + "\"";
  // Fixed, because value_ only decides the tick: a browser posts this "1" for a ticked box and
  // sends nothing for an unticked one.
  html += " value=\"1\"";
  html += styleAttribute() + classAttribute();
  if (getIntValue() == 1) html += " checked ";
  // Keeps a click from changing the tick but leaves the box in the post, which the HTML disabled
  // attribute would take it out of.
  if (disabled) html += " onclick=\"return false\"";
  html += titleAttribute();
  // A browser disables the box because the attribute is there, whatever its text says.
  if (!disabledText.empty()) html += " disabled=\"" + attributeText(disabledText) + "\"";
  html += " " + suffix + ">";
  return html;
}

}  // namespace Velun
