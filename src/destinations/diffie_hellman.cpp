/*
 * Computes key pairs and shared secrets for a 1024-bit and a 64-bit group, and converts public
 * values from and to decimal text. generateKeys draws a private key and hands it to setPrivateKey,
 * the only place that changes it, so the public key always matches. A peer's text goes through
 * parsePublicValue and must then pass isUsablePeerValue, because computeSharedSecret does no
 * checking of its own.
 */
#include "destinations/diffie_hellman.h"

#include <openssl/rand.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace Velun {

namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
void randomBytes(std::array<unsigned char, N>& bytes) {
  // RAND_bytes returns 1 only on success. Anything else throws, so the zero-filled buffer never
  // becomes a key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("The random generator failed to make a private key");
  }
}

// A draw uniform in [1, 2^bits - 1]: every non-zero value of the width, which is [1, P].
UInt1024 drawPrivate1024() {
  std::array<unsigned char, 128> bytes{};
  UInt1024 value;
  do {
    randomBytes(bytes);
    // Most significant byte first, 8 bits from each element; 128 bytes fill the 1024 bits exactly.
    boost::multiprecision::import_bits(value, bytes.begin(), bytes.end(), 8, true);
  } while (value == 0);
  return value;
}

std::uint64_t drawPrivate64() {
  std::array<unsigned char, 8> bytes{};
  std::uint64_t value = 0;
  do {
    randomBytes(bytes);
    value = 0;
    for (unsigned char byte : bytes) value = (value << 8) | byte;
  } while (value == 0);
  return value;
}

std::uint64_t mulMod64(std::uint64_t a, std::uint64_t b) {
  // The largest product, (2^64 - 1) squared, still fits in 128 bits.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) % max64);
}

}  // namespace

template <>
UInt1024 DiffieHellman<UInt1024>::modulus() {
  return ~UInt1024(0);
}

template <>
std::uint64_t DiffieHellman<std::uint64_t>::modulus() {
  return max64;
}

template <>
UInt1024 DiffieHellman<UInt1024>::modPow(const UInt1024& base, const UInt1024& exponent) {
  // powm works in double width, so the products do not wrap.
  return boost::multiprecision::powm(base, exponent, modulus());
}

template <>
std::uint64_t DiffieHellman<std::uint64_t>::modPow(const std::uint64_t& base, const std::uint64_t& exponent) {
  // Right to left, each product formed exactly in 128 bits before it is reduced.
  std::uint64_t result = 1;
  std::uint64_t square = base;
  // One exponent bit per round. For 5 to the power 6, binary 110: the first round only squares to
  // 25, the second sets result to 25 and squares to 625, the third gives 25 * 625 = 15625.
  for (std::uint64_t bits = exponent; bits != 0; bits >>= 1) {
    if ((bits & 1) != 0) result = mulMod64(result, square);
    square = mulMod64(square, square);
  }
  return result % max64;
}

template <>
void DiffieHellman<UInt1024>::setPrivateKey(const UInt1024& privateKey) {
  privateKey_ = privateKey;
  // Every private key of this group lies above the legacy group's range.
  if (privateKey_ <= max64) privateKey_ += max64;
  // A secret computed with the previous private key no longer belongs to this pair.
  sharedSecret_ = 0;
  publicKey_ = modPow(GENERATOR, privateKey_);
}

template <>
void DiffieHellman<std::uint64_t>::setPrivateKey(const std::uint64_t& privateKey) {
  privateKey_ = privateKey;
  sharedSecret_ = 0;
  publicKey_ = modPow(GENERATOR, privateKey_);
}

template <>
void DiffieHellman<UInt1024>::generateKeys() {
  setPrivateKey(drawPrivate1024());
}

template <>
void DiffieHellman<std::uint64_t>::generateKeys() {
  setPrivateKey(drawPrivate64());
}

std::string toDecimal(const UInt1024& value) { return value.str(); }

std::string toDecimal(std::uint64_t value) { return std::to_string(value); }

namespace {

// Digits accumulated in T; false when T is the legacy type and the value does not fit.
bool accumulate(std::string_view digits, UInt1024& value) {
  value = 0;
  for (char digit : digits) value = value * 10 + static_cast<unsigned>(digit - '0');  // wraps at 2^1024
  return true;
}

bool accumulate(std::string_view digits, std::uint64_t& value) {
  value = 0;
  for (char digit : digits) {
    const auto d = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, since the product itself would wrap. With value
    // 1844674407370955161 a next digit 5 gives exactly 2^64 - 1 and passes; a 6 is refused.
    if (value > (max64 - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

}  // namespace

template <typename T>
std::optional<T> parsePublicValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text. A second sign fails the digit check below.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  if (!accumulate(text, value)) return std::nullopt;
  // For example "-1" becomes the value with every bit set, which is P.
  if (negative) value = T(0) - value;  // two's complement in the width of T
  return value;
}

template <typename T>
bool isUsablePeerValue(const T& value) {
  // For the legacy group this accepts 2 to 2^64 - 3.
  return value > 1 && value < DiffieHellman<T>::modulus() - 1;
}

// The template bodies above are visible only here, so these instantiations supply what the header
// declares extern. Another type for T would need its own specialisations and a line here.
template class DiffieHellman<UInt1024>;
template class DiffieHellman<std::uint64_t>;
template std::optional<UInt1024> parsePublicValue<UInt1024>(std::string_view);
template std::optional<std::uint64_t> parsePublicValue<std::uint64_t>(std::string_view);
template bool isUsablePeerValue<UInt1024>(const UInt1024&);
template bool isUsablePeerValue<std::uint64_t>(const std::uint64_t&);

}  // namespace Velun
