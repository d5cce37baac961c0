/*
 * Maps each KeyMaterial value to a fixed record that pairs a setting name with the address of a
 * built-in constant.
 */
#include "settings/key_material.h"

#include "constants/release_constants.h"
#include "constants/security_constants.h"

namespace Velun {

const KeyMaterialSetting& keyMaterialSetting(KeyMaterial which) {
  // All the records are built on the first call, whichever one is asked for, and live until the
  // program ends, so callers may keep the reference.
  static const KeyMaterialSetting derivation{"DerivationConstant", &TEXT_KEY_DERIVATION_CONSTANT};
  static const KeyMaterialSetting defaultIV{"DefaultIV", &TEXT_AES_DEFAULT_IV};
  static const KeyMaterialSetting associatedData{"AssociatedData", &TEXT_AES_ASSOCIATED_DATA};
  static const KeyMaterialSetting legacyDestination{"LegacyDestinationKey", &TEXT_TLS_AUTH_LEGACY_KEY};
  static const KeyMaterialSetting legacyConsole{"LegacyConsoleKey", &TEXT_VDQ_AUTH_LEGACY_KEY};
  // The two release constants are dereferenced first, so their records point at the object they
  // lead to.
  static const KeyMaterialSetting releaseKey{"ReleasePublicKey", &*TEXT_RELEASE_PUBLIC_KEY};
  static const KeyMaterialSetting releaseSalt{"ReleaseSalt", &*TEXT_VERIFICATION_PREFIX};
  switch (which) {
    case KeyMaterial::DerivationConstant: return derivation;
    case KeyMaterial::DefaultIV: return defaultIV;
    case KeyMaterial::AssociatedData: return associatedData;
    case KeyMaterial::LegacyDestinationKey: return legacyDestination;
    case KeyMaterial::LegacyConsoleKey: return legacyConsole;
    case KeyMaterial::ReleasePublicKey: return releaseKey;
    case KeyMaterial::ReleaseSalt: return releaseSalt;
  }
  // Reached only by a value outside the listed cases.
  return derivation;
}

}  // namespace Velun
