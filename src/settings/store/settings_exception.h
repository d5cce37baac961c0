// The settings errors: each carries the section and key it concerns and a message; what() gives
// "section,key:message".
#pragma once

#include <stdexcept>
#include <string>

namespace Velun {

// The runtime_error base holds the bare message and text_ the composed one, so message() has to
// call the base's what() by name: the overridden what() would give the composed text. A handler
// for this type also catches the four kinds below.
class SettingsException : public std::runtime_error {
 public:
  SettingsException(const std::string& section, const std::string& key, const std::string& message);
  ~SettingsException() override = default;

  // The pointer leads into text_, so it must not be used once the exception object is gone.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& section() const { return section_; }
  const std::string& key() const { return key_; }
  // The message alone, without section and key.
  std::string message() const { return std::runtime_error::what(); }

 private:
  std::string section_;
  std::string key_;
  std::string text_;
};

// Takes a section and no key, as the whole section is what is missing.
class SettingsSectionNotFoundException : public SettingsException {
 public:
  explicit SettingsSectionNotFoundException(const std::string& section);
};

class SettingsKeyNotFoundException : public SettingsException {
 public:
  SettingsKeyNotFoundException(const std::string& section, const std::string& key,
                               const std::string& message = "Key not found");
};

class SettingsBadDataException : public SettingsException {
 public:
  SettingsBadDataException(const std::string& section, const std::string& key, const std::string& message);
};

class SettingsPermissionDeniedException : public SettingsException {
 public:
  SettingsPermissionDeniedException(const std::string& section, const std::string& key);
};

}  // namespace Velun
