/*
 * Maps each kind of key material to its setting name and a pointer to its built-in text. The
 * entries are function-local statics, built once on the first call, so the returned reference
 * stays valid until the program shuts down.
 */
#include "settings/store/key_material.h"

#include "constants/security_constants.h"

namespace Velun {

const KeyMaterialSetting& keyMaterialSetting(KeyMaterial which) {
  // Only the address of the constant is stored; its text is not read or copied here.
  static const KeyMaterialSetting derivation{"DerivationConstant", &TEXT_KEY_DERIVATION_CONSTANT};
  static const KeyMaterialSetting defaultIV{"DefaultIV", &TEXT_AES_DEFAULT_IV};
  static const KeyMaterialSetting associatedData{"AssociatedData", &TEXT_AES_ASSOCIATED_DATA};
  static const KeyMaterialSetting legacyDestination{"LegacyDestinationKey", &TEXT_TLS_AUTH_LEGACY_KEY};
  static const KeyMaterialSetting legacyConsole{"LegacyConsoleKey", &TEXT_VDQ_AUTH_LEGACY_KEY};
  static const KeyMaterialSetting silentExport{"SilentExportKey", &TEXT_SILENT_EXPORT_KEY_CONSTANT};
  static const KeyMaterialSetting silentInstallation{"SilentInstallationKey", &TEXT_SILENT_INSTALLATION_KEY_CONSTANT};
  switch (which) {
    case KeyMaterial::DerivationConstant: return derivation;
    case KeyMaterial::DefaultIV: return defaultIV;
    case KeyMaterial::AssociatedData: return associatedData;
    case KeyMaterial::LegacyDestinationKey: return legacyDestination;
    case KeyMaterial::LegacyConsoleKey: return legacyConsole;
    case KeyMaterial::SilentExportKey: return silentExport;
    case KeyMaterial::SilentInstallationKey: return silentInstallation;
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return derivation;
}

}  // namespace Velun
