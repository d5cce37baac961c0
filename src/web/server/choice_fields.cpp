/*
 * Turns lists of choices into HTML: a select element, or a run of labelled radio inputs. Both
 * controls walk their choices in order and mark those whose value equals value_, the control's
 * current value; a value that matches no choice leaves nothing marked. Names, values and texts are
 * escaped on the way out, while suffix goes in raw. The choices must be filled in before render(),
 * which changes no state.
 */
#include "web/server/choice_fields.h"

#include "platform/common/html.h"

namespace Velun {

namespace {

// The class of the five alert levels of the criticality scale.
const char* criticalityClass(const std::string& value, const std::string& text) {
  // Both value and text must match, so an ordinary list holding "2" with the text "Two" gets no
  // class.
  if (value == "0" && text == "Clear") return " class=\"criticality-CLEAR\"";
  if (value == "1" && text == "Information") return " class=\"criticality-INFORMATION\"";
  if (value == "2" && text == "Warning") return " class=\"criticality-WARNING\"";
  if (value == "3" && text == "Priority") return " class=\"criticality-PRIORITY\"";
  if (value == "4" && text == "Critical") return " class=\"criticality-CRITICAL\"";
  return "";
}

}  // namespace

ComboBox::ComboBox(const std::string& name) : Field(name) {}

std::string ComboBox::render() {
  std::string html = "<select   name=\"" + attributeText(name) + "\"  id=\"" + attributeText(name) + "\"";
  html += styleAttribute() + classAttribute() + titleAttribute();
  if (disabled) html += " disabled=\"disabled\"";
  html += " " + suffix + " >\n";
  for (const auto& [value, text] : options) {
    html += "<option value=\"" + htmlEscape(value) + "\"";
    html += criticalityClass(value, text);
    // In a disabled box the current option stays enabled and the others are disabled, so the value
    // shown cannot be changed.
    if (value == value_) {
      html += " selected";
    } else if (disabled) {
      html += " disabled=\"disabled\"";
    }
    html += ">" + htmlEscape(text) + "</option>\n";
  }
  html += " </select>\n";
  return html;
}

RadioButton::RadioButton(const std::string& value, const std::string& label, const std::string& style,
                         const std::string& cssClass)
    : Field(value, style, cssClass) {
  this->label = label;
  // The value also serves as the field's name; the group compares value_ with its own to find the
  // checked button.
  value_ = value;
}

RadioGroup::RadioGroup(const std::string& name) : Field(name) {}

std::string RadioGroup::render() {
  // Browsers leave disabled inputs out of a post, so a read-only group blocks clicks instead and
  // its checked value is still sent.
  const std::string guard = disabled ? " onclick=\"return false\"" : "";
  const std::string group = attributeText(name);
  std::string html;
  if (!options.empty()) {
    for (const auto& [value, text] : options) {
      const std::string escaped = htmlEscape(value);
      html += "<label class='label_" + group + "_" + escaped + "'>";
      html += "<input type=\"radio\" " + styleAttribute() + titleAttribute();
      html += " name=\"" + group + "\" id=\"" + group + "_" + escaped + "\" value=\"" + escaped + "\"";
      if (value == value_) html += " checked ";
      html += guard;
      html += " " + suffix + "> " + htmlEscape(text) + "</label>";
      if (lineBreaks) html += "<br>";
    }
    return html;
  }
  for (const RadioButton& button : buttons) {
    html += "<label";
    if (!button.cssClass.empty()) html += " class=\"" + attributeText(button.cssClass) + "\"";
    html += ">";
    html += "<input type=\"radio\" ";
    if (!button.style.empty()) html += " style=\"" + attributeText(button.style) + "\"";
    html += titleAttribute();
    // The id ends in the label here, not in the value as above: group "mode" with value "1" and
    // label "Fast" gives "mode_Fast".
    html += " name=\"" + group + "\" id=\"" + group + "_" + attributeText(button.label) + "\" value=\"" +
            attributeText(button.getValue()) + "\"";
    if (button.getValue() == value_) html += " checked ";
    html += guard;
    html += " " + suffix + "> " + htmlEscape(button.label) + "</label>";
    if (lineBreaks) html += "<br>";
  }
  return html;
}

}  // namespace Velun
