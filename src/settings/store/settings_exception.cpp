#include "settings/store/settings_exception.h"

namespace Velun {

SettingsException::SettingsException(const std::string& section, const std::string& key,
                                     const std::string& message)
    : std::runtime_error(message), section_(section), key_(key) {
  text_ = section_ + "," + key_ + ":" + (message.empty() ? std::string("Unknown exception") : message);
}

SettingsSectionNotFoundException::SettingsSectionNotFoundException(const std::string& section)
    : SettingsException(section, "", "Section does not exist") {}

SettingsKeyNotFoundException::SettingsKeyNotFoundException(const std::string& section, const std::string& key,
                                                           const std::string& message)
    : SettingsException(section, key, message) {}

SettingsBadDataException::SettingsBadDataException(const std::string& section, const std::string& key,
                                                   const std::string& message)
    : SettingsException(section, key, message) {}

SettingsPermissionDeniedException::SettingsPermissionDeniedException(const std::string& section,
                                                                     const std::string& key)
    : SettingsException(section, key, "Insufficient permissions to read/write to this key") {}

}  // namespace Velun
