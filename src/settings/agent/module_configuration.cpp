/*
 * Defines the virtual destructor through which derived configurations are destroyed.
 */
#include "settings/agent/module_configuration.h"

namespace Velun {

Configuration::~Configuration() = default;

}  // namespace Velun
