// The key pairs of the token exchange with a TLS_AUTH collector. Both groups use the largest
// value of their integer type as modulus and 5 as generator: the collector speaks exactly
// these, so they are part of the protocol and cannot change. Private keys come from the
// cryptographic random generator.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velun {

// Arithmetic wraps modulo 2^1024.
using UInt1024 = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    1024, 1024, boost::multiprecision::unsigned_magnitude, boost::multiprecision::unchecked, void>>;

// One key pair of the group whose integer type is T: UInt1024 (the 1024-bit group) or
// std::uint64_t (the legacy group).
template <typename T>
class DiffieHellman {
 public:
  static constexpr unsigned GENERATOR = 5;

  // Draws a fresh key pair.
  DiffieHellman() { generateKeys(); }
  // A key pair of a known private key (tests, and the same arithmetic for a collector).
  explicit DiffieHellman(const T& privateKey) { setPrivateKey(privateKey); }

  // Draws a new private key, uniform in [1, P], and computes its public key. Throws
  // std::runtime_error when the random generator fails.
  void generateKeys();
  T getPublicKey() const { return publicKey_; }
  // Stores and returns the peer's public value to the power of the private key.
  T computeSharedSecret(const T& peerPublicKey) {
    sharedSecret_ = modPow(peerPublicKey, privateKey_);
    return sharedSecret_;
  }
  T getSharedSecret() const { return sharedSecret_; }

  // The group's modulus P, every bit of T set.
  static T modulus();
  // base to the power exponent, modulo P.
  static T modPow(const T& base, const T& exponent);

 private:
  void setPrivateKey(const T& privateKey);

  T privateKey_{};
  T publicKey_{};
  T sharedSecret_{};
};

using DiffieHellman1024 = DiffieHellman<UInt1024>;
using DiffieHellmanLegacy = DiffieHellman<std::uint64_t>;

// The decimal text of a value of either group: digits only, "0" for zero.
std::string toDecimal(const UInt1024& value);
std::string toDecimal(std::uint64_t value);

// A public value as the collector sends it: an optional "+" or "-" and one or more decimal
// digits. "-" takes the two's complement in the width of T; the legacy group refuses a value
// wider than 64 bits, the 1024-bit group keeps its low 1024 bits. Nothing for any other text.
template <typename T>
std::optional<T> parsePublicValue(std::string_view text);

// Whether a collector's public value can take part in the exchange: 0, 1, P - 1 and P (and
// anything above) give a shared secret that an eavesdropper knows without any private key.
template <typename T>
bool isUsablePeerValue(const T& value);

// The arithmetic of each group.
template <>
UInt1024 DiffieHellman<UInt1024>::modulus();
template <>
std::uint64_t DiffieHellman<std::uint64_t>::modulus();
template <>
UInt1024 DiffieHellman<UInt1024>::modPow(const UInt1024& base, const UInt1024& exponent);
template <>
std::uint64_t DiffieHellman<std::uint64_t>::modPow(const std::uint64_t& base, const std::uint64_t& exponent);
template <>
void DiffieHellman<UInt1024>::setPrivateKey(const UInt1024& privateKey);
template <>
void DiffieHellman<std::uint64_t>::setPrivateKey(const std::uint64_t& privateKey);
template <>
void DiffieHellman<UInt1024>::generateKeys();
template <>
void DiffieHellman<std::uint64_t>::generateKeys();

extern template class DiffieHellman<UInt1024>;
extern template class DiffieHellman<std::uint64_t>;
extern template std::optional<UInt1024> parsePublicValue<UInt1024>(std::string_view);
extern template std::optional<std::uint64_t> parsePublicValue<std::uint64_t>(std::string_view);
extern template bool isUsablePeerValue<UInt1024>(const UInt1024&);
extern template bool isUsablePeerValue<std::uint64_t>(const std::uint64_t&);

}  // namespace Velun
