// Built-in key material and the password-hashing schemes of the console's password record.
//
// The key texts below are the only copies of these built-in values in the program; the settings
// register them as the defaults of their settings. Never log, show or store them in clear.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velun {

// Fixed keys of the older stored form of the console servers' authentication keys (VDQ<n>AuthKey)
// and of the destinations' token-authentication keys (Destination<n>TLSAuthKey): 64 hexadecimal
// digits each. The empty initialisation vectors select the AES functions' built-in default.
inline const std::string TEXT_VDQ_AUTH_LEGACY_KEY = "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F";
inline const std::string TEXT_VDQ_AUTH_LEGACY_IV = "";
inline const std::string TEXT_TLS_AUTH_LEGACY_KEY = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
inline const std::string TEXT_TLS_AUTH_LEGACY_IV = "";
// Added byte by byte to the agent key to derive the key of the stored authentication keys.
inline const std::string TEXT_KEY_DERIVATION_CONSTANT =
    "E7D6C5B4A3928170E7D6C5B4A3928170E7D6C5B4A3928170E7D6C5B4A3928170";
// The AES string functions' default initialisation vector (16 bytes as 32 lower-case hexadecimal
// digits), used whenever a caller passes an empty one, and the 5 bytes of associated data fed to
// every AES-256-GCM encryption and decryption of secret settings and token messages. A collector
// of the token exchange must use the same two.
inline const std::string TEXT_AES_DEFAULT_IV = "3b9f1c7e5a2d4086b1e3c5a7092f4d6e";
inline const std::string TEXT_AES_ASSOCIATED_DATA = "VELUN";
// The silent-install file's constants, shared with the installer that reads it: the export key
// constant (64 hexadecimal digits) from which the key of the file's service secrets is derived
// with the operator's encryption password, and the installation key constant (22 bytes as 44
// hexadecimal digits) under which the printed installation key carries that password. The export
// key constant is also the key-derivation constant of the TLS_AUTH token exchange.
inline const std::string TEXT_SILENT_EXPORT_KEY_CONSTANT =
    "5C3A9E17D2B84F60A1C7E3592B6D8F04E9A27C51B3D6F80E42A9C7153E8B6D20";
inline const std::string TEXT_SILENT_INSTALLATION_KEY_CONSTANT = "6B1F93D7A52C48E0B7193FA5D26C84E1097B3D5FA2C8";

// What an authentication key holds until someone sets it: the console key (VDQ<n>AuthKey) and the
// destinations' token-authentication keys (Destination<n>TLSAuthKey). The settings store them
// encrypted as the keys' defaults; everyone knows them, so no connection authenticates with them.
inline const std::string TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER = "PLACEHOLDER_PASSPHRASE_NOT_GIVEN";
inline const std::string TEXT_TLS_AUTH_KEY_PLACEHOLDER = "PLACEHOLDER_SECURE_PASSPHRASE_NOTSET";

// Whether the key, in clear, is one of the placeholder passphrases.
inline bool isPlaceholderPassphrase(std::string_view key) {
  return key == TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER || key == TEXT_TLS_AUTH_KEY_PLACEHOLDER;
}

// PBKDF2 over the scheme's digest with the password's bytes and the salt text's own characters
// (not decoded from hexadecimal); the derived key as upper-case hexadecimal, or the empty text
// when the derivation fails or a length does not fit a 32-bit signed integer.
std::string hashPasswordSha3_512(std::int32_t iterations, std::string_view salt, std::string_view password);
std::string hashPasswordSha3_256(std::int32_t iterations, std::string_view salt, std::string_view password);

// One password-hashing scheme; schemeIndex is its position in TABLE_PASSWORD_HASH_ALGORITHMS and
// the number a stored password record carries.
struct PasswordHashAlgorithm {
  using DeriveHash = std::string (*)(std::int32_t iterations, std::string_view salt, std::string_view password);

  std::int32_t schemeIndex;
  std::string_view schemeName;
  std::uint64_t hashLength;  // bytes of the derived key
  DeriveHash deriveHash;
};

// New records use entry 0.
inline constexpr std::array<PasswordHashAlgorithm, 2> TABLE_PASSWORD_HASH_ALGORITHMS = {{
    {0, "PBKDF2_SHA3_512", 64, &hashPasswordSha3_512},
    {1, "PBKDF2_SHA3_256", 32, &hashPasswordSha3_256},
}};

}  // namespace Velun
