// Random (version 4) UUID texts.
#pragma once

#include <string>

namespace Velun {

// 36 characters: 32 lower-case hex digits in the groups 8-4-4-4-12 joined by "-", from the
// cryptographic random generator. Throws std::runtime_error when the generator fails.
std::string generateUuid();

}  // namespace Velun
