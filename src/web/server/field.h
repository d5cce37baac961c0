// The base of the console's form controls: a named value with presentation attributes, a
// read-only flag and validators, able to render itself as HTML. Every text a control writes into
// its HTML is escaped for its place; only `suffix`, the page's own extra attributes, is raw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/validatable.h"

namespace Velun {

class Field : public Validatable {
 public:
  Field(std::string name, std::string style = {}, std::string cssClass = {});
  ~Field() override = default;

  using Validatable::setValue;
  // Runs the validators in order; the first failure's exception leaves unchanged.
  void validate() override;
  virtual void setValue(std::uint64_t number);
  virtual void setLabel(const std::string& text) { caption = text; }
  virtual std::string getValue() const { return value_; }
  // The value as a signed 32-bit decimal number; throws boost::bad_lexical_cast otherwise.
  virtual std::int32_t getIntValue() const;
  virtual std::string render() = 0;
  // A control whose value is a secret: never written into a page, and an empty post leaves the
  // stored value as it was.
  virtual bool isSecret() const { return false; }

  void setDisabled(bool flag) { disabled = flag; }
  void setSuffix(const std::string& text) { suffix = text; }
  const std::string& getName() const { return name; }

  std::string style;
  std::string cssClass;
  std::string label;
  bool disabled = false;
  std::string title;
  std::string name;
  std::string caption;
  std::string disabledText;
  std::vector<std::shared_ptr<Validatable>> validators;
  std::string suffix;

 protected:
  // ' style="..."', ' class="..."' and ' title="..."' for the attributes that are set, escaped.
  std::string styleAttribute() const;
  std::string classAttribute() const;
  std::string titleAttribute() const;
  // Style, class, maxlength (when not 0), size (when not 0) and title, in that order.
  std::string lengthAttributes(std::uint32_t maxLength, std::uint32_t size) const;
};

// An attribute value escaped for a double-quoted attribute (apostrophes too).
std::string attributeText(const std::string& text);

}  // namespace Velun
