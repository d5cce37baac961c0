/*
 * Carries one form through its round trip: render() writes the controls and a new nonce, load()
 * copies a post into the same controls and checks that nonce, and validate() reports the outcome
 * by throwing. The calls must come in that order on one object, because the nonce and the values
 * live in it between requests. load() itself rejects nothing over a bad nonce; it only records the
 * result in nonceValid.
 */
#include "web/server/form.h"

#include <openssl/crypto.h>

#include <boost/property_tree/ptree.hpp>

#include "platform/common/html.h"
#include "web/server/field.h"
#include "web/server/http/request.h"
#include "web/server/input_fields.h"

namespace Velun {

Form::Form(std::string name, std::string action)
    : name(std::move(name)), action(std::move(action)), nonceField(std::make_shared<HiddenField>("nonce")) {}

void Form::setTemplate(const PageTemplate& layout) {
  pageTemplate = layout;
  hasTemplate = true;
}

std::string Form::render() {
  const char* methodText = method == GET ? "GET" : method == POST ? "POST" : "";
  std::string html = "<form name=\"" + attributeText(name) + "\" id =\"" + attributeText(name) + "\" method=\"" +
                     methodText + "\" action=\"" + attributeText(action) + "\">";
  for (const auto& field : fields) {
    if (hasTemplate) {
      // The template receives each control's HTML under the control's name, and the label is left
      // out.
      pageTemplate.set(field->name, field->render(), PageTemplate::ONE_SHOT);
    } else if (!field->label.empty()) {
      html += htmlEscape(field->label) + ":" + field->render();
    } else {
      html += field->render();
    }
  }
  if (hasTemplate) html += pageTemplate.render();
  html += " " + trailer;
  // The nonce must change before the hidden field is rendered, so that the page carries the same
  // value load() will compare.
  nonceField->setRandomValue();
  html += nonceField->render();
  html += "</form>";
  return html;
}

void Form::setPosted(const std::string& fieldName, const std::string& value, bool recordButton) {
  for (const auto& field : fields) {
    if (field->name != fieldName) continue;
    // A secret is never sent to the page, so an empty post means "unchanged".
    if (field->isSecret() && value.empty()) continue;
    field->setValue(value);
    if (recordButton) {
      auto button = std::dynamic_pointer_cast<Button>(field);
      if (button && button->kind == Button::SUBMIT) pressedButton = button;
    }
  }
}

void Form::load(const http::server::request& req) {
  // Browsers send nothing for an unticked box, so each box starts at "0"; otherwise a box ticked
  // earlier could not be cleared by a post.
  for (const auto& field : fields) {
    if (std::dynamic_pointer_cast<CheckBox>(field)) field->setValue(std::string("0"));
  }
  bool noncePosted = false;
  std::string postedNonce;
  if (req.isFormUrlEncoded()) {
    for (const auto& [key, value] : req.postParameters) {
      setPosted(key, value, true);
      if (key == nonceField->name) {
        noncePosted = true;
        postedNonce = value;
      }
    }
  } else if (req.isJson()) {
    boost::property_tree::ptree tree;
    req.getJson(tree);
    for (const auto& [key, child] : tree) {
      // A JSON body sets the controls but records no pressed button.
      setPosted(key, child.data(), false);
      if (key == nonceField->name) {
        noncePosted = true;
        postedNonce = child.data();
      }
    }
  }
  // Only a POST changes state, and only with the nonce of the latest render: a page of another
  // site cannot know it, and a replayed post finds it spent.
  const std::string& expected = nonceField->getValue();
  // CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths are compared first.
  // An empty expected nonce, as left by an earlier load, matches nothing.
  nonceValid = req.method == http::server::request::POST && noncePosted && !expected.empty() &&
               postedNonce.size() == expected.size() &&
               CRYPTO_memcmp(postedNonce.data(), expected.data(), expected.size()) == 0;
  // Cleared even after a mismatch, so another post needs a fresh render().
  nonceField->setValue(std::string());
}

void Form::validate() {
  if (!nonceValid) throw FormValidationException(NONCE_MISMATCH, {}, *this);
  std::map<std::shared_ptr<Field>, std::string> errors;
  for (const auto& field : fields) {
    try {
      field->validate();
    } catch (const ValidationException& error) {
      // Collected rather than passed on at once, so that one exception names all failing controls.
      errors[field] = error.what();
    }
  }
  if (!errors.empty()) throw FormValidationException("", std::move(errors), *this);
}

std::shared_ptr<Field> Form::getField(const std::string& fieldName) const {
  for (const auto& field : fields) {
    if (field->name == fieldName) return field;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Field>> Form::getFieldsByPrefix(const std::string& prefix) const {
  std::vector<std::shared_ptr<Field>> found;
  for (const auto& field : fields) {
    // A name shorter than the prefix compares unequal, and an empty prefix selects every field.
    if (field->name.compare(0, prefix.size(), prefix) == 0) found.push_back(field);
  }
  return found;
}

FormValidationException::FormValidationException(std::string message,
                                                 std::map<std::shared_ptr<Field>, std::string> errors, Form form)
    : ValidationException(message), errors(std::move(errors)), form(std::move(form)) {
  if (!message.empty()) {
    text_ = std::move(message);
    return;
  }
  // The parameter of the same name was moved from, so the member must be read. The map orders its
  // lines by pointer, not by the form's order.
  for (const auto& [field, error] : this->errors) text_ += field->name + ": " + error + "\n";
}

const char* FormValidationException::what() const noexcept { return text_.c_str(); }

}  // namespace Velun
