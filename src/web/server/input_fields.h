// The input controls of the console's forms: buttons, text fields, text areas, password fields,
// hidden fields and check boxes.
#pragma once

#include <cstdint>
#include <string>

#include "web/server/field.h"

namespace Velun {

class Button : public Field {
 public:
  enum Kind : std::int32_t { BUTTON = 0, SUBMIT = 1, RESET = 2 };
  Button(std::int32_t kind, const std::string& name);
  std::string render() override;
  std::int32_t kind;
};

class TextField : public Field {
 public:
  TextField(const std::string& name, std::uint32_t size = 0, std::uint32_t maxLength = 0);
  void validate() override;
  std::string render() override;
  bool isSecret() const override { return masked; }
  void setSize(std::uint32_t n) { size = n; }
  void setMaxLength(std::uint32_t n) { maxLength = n; }
  void setMasked() { masked = true; }

  std::uint32_t size;
  std::uint32_t maxLength;
  bool masked = false;
};

class TextArea : public Field {
 public:
  TextArea(const std::string& name, std::uint32_t cols = 0, std::uint32_t rows = 0);
  std::string render() override;
  std::uint32_t rows;
  std::uint32_t cols;
  std::uint32_t maxLength = 0;
};

class PasswordField : public Field {
 public:
  explicit PasswordField(const std::string& name);
  void validate() override;
  std::string render() override;
  bool isSecret() const override { return true; }
  std::uint32_t size = 0;
  std::uint32_t maxLength = 128;
};

class HiddenField : public Field {
 public:
  explicit HiddenField(const std::string& name);
  std::string render() override;
  // A fresh random UUID text.
  void setRandomValue();
};

class CheckBox : public Field {
 public:
  explicit CheckBox(const std::string& name);
  std::string render() override;
  std::string getValue() const override { return {}; }
  // 1 when ticked (a value other than empty and "0"), else 0.
  std::int32_t getIntValue() const override;
};

// "Number of characters not in bound..." when the value has more bytes than maxLength (0: none).
void checkLength(const std::string& value, std::uint32_t maxLength);

}  // namespace Velun
