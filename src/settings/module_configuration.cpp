/*
 * Gives Configuration's destructor its out-of-line definition, the defaulted one.
 */
#include "settings/module_configuration.h"

namespace Velun {

Configuration::~Configuration() = default;

}  // namespace Velun
