// The built-in key material as settings: each of them is read from the section "KeyMaterial" when a
// source supplies it and is otherwise the built-in value (the release verification key and salt
// excepted: they are the program's own). The built-in values are not part of the
// defaults tree, so a save never writes them and a configuration document never carries them;
// the section is machine-specific and its values are masked in every listing.
#pragma once

#include <string>

namespace Velun {

enum class KeyMaterial {
  DerivationConstant,    // added to the agent key to make the cipher key of stored secrets (only)
  DefaultIV,             // IV of values encrypted without one
  AssociatedData,        // authenticated data of every encryption
  LegacyDestinationKey,  // key of destination secrets stored by older agents
  LegacyConsoleKey,      // key of console secrets stored by older agents
  SilentExportKey,       // constant of the silent-install file's key and of the token exchange's
  SilentInstallationKey,  // constant under which the printed installation key is made
};

inline const std::string SECTION_KEY_MATERIAL = "KeyMaterial";

// The release verification key and salt are the program's own, never settings: one writable key
// would otherwise decide which releases the agent installs. These names of the section are
// ignored, with a WARNING.
inline const std::string KEY_RELEASE_PUBLIC_KEY = "ReleasePublicKey";
inline const std::string KEY_RELEASE_SALT = "ReleaseSalt";

struct KeyMaterialSetting {
  std::string key;
  const std::string* builtIn;
};

const KeyMaterialSetting& keyMaterialSetting(KeyMaterial which);

}  // namespace Velun
