// platform/common/: small helpers every folder shares: digests, base64, random hexadecimal, the
// secrets' cipher, the console password record, version numbers, wildcards, HTML escaping, sizes,
// text conversion, and the root of every value check (Validatable, ValidationException). It may
// use base/, constants/ and win/.
//
// Hexadecimal digests: lower-case, two digits per byte, no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/common/expected.h"

namespace Velun {

std::string toHex(const void* data, std::size_t size);
inline std::string toHex(std::span<const std::uint8_t> bytes) { return toHex(bytes.data(), bytes.size()); }
inline std::string toHex(std::string_view bytes) { return toHex(bytes.data(), bytes.size()); }

std::string sha1Hex(std::string_view text);
std::string sha256Hex(std::string_view text);
std::string sha512Hex(std::string_view text);

// Over the UTF-16 code units as little-endian bytes, two per unit.
std::string sha1HexW(std::u16string_view text);
std::string sha512HexW(std::u16string_view text);

// The event checksum: 128 hex digits, or the digest library's first queued error code when a step
// of the digest fails (never throws for that; value() then raises bad_expected_access).
backports::expected<std::string, std::uint64_t> sha3_512Hex(std::string_view text);

}  // namespace Velun
