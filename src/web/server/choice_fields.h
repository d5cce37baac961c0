// The choice controls: a drop-down list and a group of radio buttons.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/server/field.h"

namespace Velun {

class ComboBox : public Field {
 public:
  explicit ComboBox(const std::string& name);
  std::string render() override;
  std::vector<std::pair<std::string, std::string>> options;  // value, display text
};

// One choice described for a RadioGroup; rendered only by its group.
class RadioButton : public Field {
 public:
  RadioButton(const std::string& value, const std::string& label, const std::string& style = {},
              const std::string& cssClass = {});
  // The label (Field::label) is shown after the radio input and forms its id.
  std::string render() override { return {}; }
};

class RadioGroup : public Field {
 public:
  explicit RadioGroup(const std::string& name);
  std::string render() override;
  std::vector<std::pair<std::string, std::string>> options;  // value, display text
  std::vector<RadioButton> buttons;                          // used while options is empty
  bool lineBreaks = false;
};

}  // namespace Velun
