// The server-side model of one HTML form: named controls, name, action, method, an optional
// layout template and a hidden nonce. A page renders the form, keeps it in the session and, when
// the browser posts it back, loads the post into the same object and validates it before any
// setting changes. A post counts only when it is a POST carrying the nonce of the form's latest
// render; each nonce counts once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/validatable.h"
#include "platform/common/validation_exception.h"
#include "web/server/page_template.h"

namespace http::server {
struct request;
}

namespace Velun {

class Field;
class HiddenField;
class Button;

class Form : public Validatable {
 public:
  enum Method : std::int32_t { GET = 0, POST = 1 };
  static constexpr const char* NONCE_MISMATCH =
      "The posted form does not verify with the generated form, please try again";

  Form(std::string name, std::string action);

  void setTemplate(const PageTemplate& layout);
  // The form's HTML with a fresh nonce.
  std::string render();
  // Copies the posted values into the controls and checks the nonce; throws the JSON reader's
  // error for a malformed JSON body.
  void load(const http::server::request& req);
  // Throws FormValidationException when the nonce did not verify or a control fails.
  void validate() override;
  void setValue(const std::string&) override {}
  using Validatable::setValue;

  std::shared_ptr<Field> getField(const std::string& fieldName) const;
  std::vector<std::shared_ptr<Field>> getFieldsByPrefix(const std::string& prefix) const;

  std::string name;
  std::string action;
  std::int32_t method = POST;
  std::vector<std::shared_ptr<Field>> fields;
  std::shared_ptr<Button> pressedButton;
  PageTemplate pageTemplate;
  bool hasTemplate = false;
  std::shared_ptr<HiddenField> nonceField;
  // Whether the latest loaded post carried this form's nonce; false until one did.
  bool nonceValid = false;
  std::string trailer;

 private:
  void setPosted(const std::string& fieldName, const std::string& value, bool recordButton);
};

class FormValidationException : public ValidationException {
 public:
  FormValidationException(std::string message, std::map<std::shared_ptr<Field>, std::string> errors, Form form);
  // The message, or one line per failing control: its name, ": ", its message.
  const char* what() const noexcept override;

  std::map<std::shared_ptr<Field>, std::string> errors;
  Form form;

 private:
  std::string text_;
};

}  // namespace Velun
